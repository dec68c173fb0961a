// The simulated token program: starting it plugs one token into the
// simulated bus, stopping it pulls the token out. It reads control lines on
// its standard input (see README.md) and answers each with one line.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "device_config.h"
#include "sim_application.h"
#include "sim_button.h"
#include "sim_cipher.h"
#include "sim_keys.h"
#include "sim_pin.h"
#include "sim_token.h"
#include "sim_wire.h"
#include "token_state.h"

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int) { g_stopSignal = 1; }

struct Settings {
  std::string busDirectory;
  uint32_t locationId = 0x14100000;
  std::string statePath;
  bool knowsChannelSetup = true;
  bool control = true;
  uint8_t versionByte = 0x21;
  bool freshInitialised = false;
  CSimButton::Options button;
  bool standInCipher = false;
};

// The PINs of a token that leaves the factory initialised.
const char kFactoryUserPin[] = "12345678";
const char kFactorySoPin[] = "88888888";

// "M.m" with both parts 0 to 15.
bool ParseVersion(const std::string& text, uint8_t* versionByte) {
  unsigned major = 0, minor = 0;
  char dot = 0, extra = 0;
  if (sscanf(text.c_str(), "%u%c%u%c", &major, &dot, &minor, &extra) != 3 || dot != '.' ||
      major > 15 || minor > 15)
    return false;
  *versionByte = static_cast<uint8_t>(major << 4 | minor);
  return true;
}

void Usage() {
  fprintf(stderr,
          "usage: vo_simtoken [--bus DIR] [--location HEX8] [--state FILE]\n"
          "                   [--no-channel] [--no-control] [--app-version M.m]\n"
          "                   [--fresh blank|initialised] [--press-at-once]\n"
          "                   [--button-timeout SECONDS] [--stand-in-cipher]\n");
}

bool ParseArguments(int argc, char** argv, Settings* settings) {
  settings->busDirectory = SimBusDirectory();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--bus") {
      if (!value(&settings->busDirectory)) return false;
    } else if (arg == "--location") {
      uint32_t id = 0;
      if (!value(&text) || !SimLocationIdFromName(text + kSimSocketSuffix, &id)) return false;
      settings->locationId = id;
    } else if (arg == "--state") {
      if (!value(&settings->statePath)) return false;
    } else if (arg == "--no-channel") {
      settings->knowsChannelSetup = false;
    } else if (arg == "--no-control") {
      settings->control = false;
    } else if (arg == "--app-version") {
      if (!value(&text) || !ParseVersion(text, &settings->versionByte)) return false;
    } else if (arg == "--press-at-once") {
      settings->button.pressAtOnce = true;
    } else if (arg == "--button-timeout") {
      char* end = nullptr;
      if (!value(&text)) return false;
      long seconds = strtol(text.c_str(), &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 3600) return false;
      settings->button.timeoutSeconds = static_cast<int>(seconds);
    } else if (arg == "--stand-in-cipher") {
      settings->standInCipher = true;
    } else if (arg == "--fresh") {
      if (!value(&text) || (text != "blank" && text != "initialised")) return false;
      settings->freshInitialised = text == "initialised";
    } else {
      return false;
    }
  }
  if (settings->statePath.empty()) {
    char name[32];
    snprintf(name, sizeof name, "/%08lx.state", static_cast<unsigned long>(settings->locationId));
    settings->statePath = settings->busDirectory + name;
  }
  return true;
}

class Program {
 public:
  // A part of the token that takes control lines of its own: true when the
  // line was its, with the reply set.
  using ControlPart = std::function<bool(const std::vector<std::string>&, std::string*)>;

  Program(const Settings& settings, CSimToken* token, std::vector<ControlPart> parts)
      : settings_(settings), token_(token), parts_(std::move(parts)),
        socketPath_(SimSocketPath(settings.busDirectory, settings.locationId)) {}

  ~Program() { Unplug(); }

  // Listens under a hidden name and renames the socket into place, so that
  // a watcher that sees the name can connect at once.
  bool Plug() {
    if (listenFd_ >= 0) return true;
    mkdir(settings_.busDirectory.c_str(), 0700);
    // A socket left behind by a token that was killed answers nobody.
    int probe = ConnectSimSocket(socketPath_);
    if (probe >= 0) {
      close(probe);
      fprintf(stderr, "vo_simtoken: %s is already plugged in\n", socketPath_.c_str());
      return false;
    }
    unlink(socketPath_.c_str());
    std::string hidden = settings_.busDirectory + "/.plugging-" + std::to_string(getpid());
    unlink(hidden.c_str());
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path || hidden.size() >= sizeof address.sun_path)
      return false;
    memcpy(address.sun_path, hidden.c_str(), hidden.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 || rename(hidden.c_str(), socketPath_.c_str()) != 0) {
      close(fd);
      unlink(hidden.c_str());
      return false;
    }
    listenFd_ = fd;
    token_->PowerUp();
    return true;
  }

  void Unplug() {
    if (listenFd_ < 0) return;
    unlink(socketPath_.c_str());
    close(listenFd_);
    listenFd_ = -1;
    for (auto& client : clients_) close(client.first);
    clients_.clear();
    token_->PowerUp();
  }

  int Run() {
    if (!Plug()) return 1;
    Say("ready " + LocationText());
    std::string controlBuffer;
    bool controlOpen = settings_.control;
    while (g_stopSignal == 0) {
      std::vector<struct pollfd> fds;
      if (controlOpen) fds.push_back({STDIN_FILENO, POLLIN, 0});
      size_t listenAt = fds.size();
      if (listenFd_ >= 0) fds.push_back({listenFd_, POLLIN, 0});
      size_t clientsAt = fds.size();
      for (auto& client : clients_) fds.push_back({client.first, POLLIN, 0});
      int ready = poll(fds.data(), fds.size(), -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return 1;
      }
      if (controlOpen && fds[0].revents != 0) {
        char buffer[1024];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;  // whoever started us is gone: pull the token out
        controlBuffer.append(buffer, static_cast<size_t>(n));
        size_t end;
        bool exit = false;
        while ((end = controlBuffer.find('\n')) != std::string::npos) {
          std::string line = controlBuffer.substr(0, end);
          controlBuffer.erase(0, end + 1);
          if (!Control(line)) exit = true;
        }
        if (exit) break;
      }
      if (listenFd_ >= 0 && listenAt < fds.size() && fds[listenAt].revents != 0) Accept();
      for (size_t i = clientsAt; i < fds.size(); ++i)
        if (fds[i].revents != 0) Serve(fds[i].fd);
    }
    Unplug();
    return 0;
  }

 private:
  std::string LocationText() const {
    char text[16];
    snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(settings_.locationId));
    return text;
  }

  static void Say(const std::string& line) {
    std::cout << line << std::endl;
  }

  void Accept() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd];
    ++connectionsAccepted_;
  }

  void Drop(int fd) {
    token_->ConnectionClosed(fd);
    close(fd);
    clients_.erase(fd);
  }

  void Serve(int fd) {
    auto found = clients_.find(fd);
    if (found == clients_.end()) return;
    unsigned char buffer[8192];
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      Drop(fd);
      return;
    }
    std::vector<unsigned char>& pending = found->second;
    pending.insert(pending.end(), buffer, buffer + n);
    for (;;) {
      SimFrame request;
      int decoded = DecodeSimRequest(&pending, &request);
      if (decoded == 0) return;
      if (decoded < 0) {
        Drop(fd);
        return;
      }
      ++requestsServed_;
      CSimToken::Action action;
      SimFrame reply = token_->HandleRequest(fd, request, &action);
      if (action == CSimToken::Action::kUnplug) {
        Unplug();
        Say("event unplugged");
        return;
      }
      std::vector<unsigned char> bytes = EncodeSimReply(reply);
      if (!WriteAllBytes(fd, bytes.data(), bytes.size())) {
        Drop(fd);
        return;
      }
    }
  }

  static std::string Hex(const CSimToken::Bytes& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }

  static int Count(std::istringstream& args) {
    int count = 1;
    args >> count;
    return count;
  }

  // One control line; false to end the program.
  bool Control(const std::string& line) {
    std::istringstream args(line);
    std::string command;
    args >> command;
    SimFaults& faults = token_->Faults();
    if (command == "fault") {
      std::string name;
      args >> name;
      if (name == "stall") faults.stall = Count(args);
      else if (name == "timeout-send") faults.timeoutSend = Count(args);
      else if (name == "timeout-answer") faults.timeoutAnswer = Count(args);
      else if (name == "exclusive") faults.exclusive = Count(args);
      else if (name == "bad-status") faults.badStatus = Count(args);
      else if (name == "unplug-after-command") faults.unplugAfterCommand = true;
      else if (name == "unplug-at-write") faults.unplugAtWrite = Count(args);
      else if (name == "answer") {
        unsigned instruction = 0, status = 0;
        args >> std::hex >> instruction >> status >> std::dec;
        if (!args || instruction > 0xFF || status > 0xFFFF) return Say("err bad answer"), true;
        faults.answerInstruction = static_cast<uint8_t>(instruction);
        faults.answerStatus = static_cast<uint16_t>(status);
        faults.answerCount = Count(args);
      }
      else if (name == "clear") faults = SimFaults();
      else return Say("err unknown fault"), true;
      Say("ok");
    } else if (command == "unplug") {
      Unplug();
      Say("ok");
    } else if (command == "plug") {
      Say(Plug() ? "ok" : "err cannot plug");
    } else if (command == "stats") {
      const CSimToken::Stats& stats = token_->GetStats();
      std::string hex = Hex(stats.lastCommand);
      Say("ok executed=" + std::to_string(stats.executed) +
          " macs-accepted=" + std::to_string(stats.macsAccepted) +
          " macs-rejected=" + std::to_string(stats.macsRejected) +
          " connections=" + std::to_string(connectionsAccepted_) +
          " requests=" + std::to_string(requestsServed_) +
          " channel=" + (token_->ChannelOn() ? "on" : "off") + " last=" + hex);
    } else if (command == "journal") {
      std::string line = "ok";
      for (const CSimToken::Bytes& entry : token_->TakeJournal()) line += " " + Hex(entry);
      Say(line);
    } else if (command == "exit") {
      Say("ok");
      return false;
    } else if (command == "pid") {
      Say("ok " + std::to_string(getpid()));
    } else if (!command.empty()) {
      std::vector<std::string> words = {command};
      for (std::string word; args >> word;) words.push_back(word);
      std::string reply = "err unknown command";
      for (const ControlPart& part : parts_)
        if (part(words, &reply)) break;
      Say(reply);
    }
    return true;
  }

  const Settings settings_;
  CSimToken* token_;
  std::vector<ControlPart> parts_;
  const std::string socketPath_;
  int listenFd_ = -1;
  std::map<int, std::vector<unsigned char>> clients_;  // fd -> unread bytes
  // Bus traffic since the start, for the stats line.
  unsigned long long connectionsAccepted_ = 0;
  unsigned long long requestsServed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArguments(argc, argv, &settings)) {
    Usage();
    return 2;
  }
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;  // no SA_RESTART: poll returns at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  CTokenState state;
  if (!state.Load(settings.statePath)) {
    fprintf(stderr, "vo_simtoken: cannot read the state file %s\n", settings.statePath.c_str());
    return 1;
  }
  // Flash of a new token: only the hardware serial is set at the factory.
  const bool fresh = state.IsFresh();
  if (fresh) {
    CTokenState::Bytes serial(8);
    SimRandomBytes(serial.data(), serial.size());
    if (!state.Set("hardware-serial", serial)) {
      fprintf(stderr, "vo_simtoken: cannot write the state file %s\n", settings.statePath.c_str());
      return 1;
    }
  }
  CSimToken::Options options;
  options.locationId = settings.locationId;
  options.vendorId = kTokenUsbVendorId;
  options.productId = kTokenUsbProductId;
  options.knowsChannelSetup = settings.knowsChannelSetup;
  CSimToken token(options, &state);
  CSimApplication::Options applicationOptions;
  applicationOptions.versionByte = settings.versionByte;
  CSimApplication application(token, applicationOptions);
  CSimButton button(token, settings.button);
  CSimPins pins(token, application, button);
  CSimKeys keys(token, application, pins, button);
  std::unique_ptr<CSimStandInCipher> standInCipher;
  if (settings.standInCipher) standInCipher.reset(new CSimStandInCipher(token));
  if (fresh && settings.freshInitialised) {
    const CSimToken::Bytes userPin(kFactoryUserPin, kFactoryUserPin + strlen(kFactoryUserPin));
    const CSimToken::Bytes soPin(kFactorySoPin, kFactorySoPin + strlen(kFactorySoPin));
    if (!application.Create(userPin, soPin)) {
      fprintf(stderr, "vo_simtoken: cannot write the state file %s\n", settings.statePath.c_str());
      return 1;
    }
  }
  using namespace std::placeholders;
  Program program(settings, &token,
                  {std::bind(&CSimButton::Control, &button, _1, _2),
                   std::bind(&CSimPins::Control, &pins, _1, _2),
                   std::bind(&CSimKeys::Control, &keys, _1, _2)});
  return program.Run();
}
