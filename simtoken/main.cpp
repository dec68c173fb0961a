// The simulated token program: starting it plugs one token into the
// simulated bus, stopping it pulls the token out. It reads control lines on
// its standard input (see README.md) and answers each with one line.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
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
#include "ipc_names.h"
#include "module_config.h"
#include "sim_application.h"
#include "sim_button.h"
#include "sim_cipher.h"
#include "sim_keys.h"
#include "sim_pin.h"
#include "sim_token.h"
#include "sim_wire.h"
#include "token_state.h"
#include "vo_cryptoki.h"

namespace {

volatile sig_atomic_t g_stopSignal = 0;

void OnStopSignal(int) { g_stopSignal = 1; }

// What a missing state file becomes.
enum class Fresh { kBlank, kInitialised, kFactory };

struct Settings {
  std::string busDirectory;
  uint32_t locationId = 0x14100000;
  std::string statePath;
  bool knowsChannelSetup = true;
  bool control = true;
  uint8_t versionByte = 0x21;
  Fresh fresh = Fresh::kBlank;
  std::string freshArgument;  // as given, empty when not
  CSimButton::Options button;
  bool standInCipher = false;
};

// The PINs and token flags of the two formatted fresh tokens: one ready for
// use, and one as it leaves the factory, whose user must replace the
// initial user PIN first.
const char kInitialisedUserPin[] = "12345678";
const char kFactoryUserPin[] = "46190735";
const char kSoPin[] = "88888888";
constexpr uint32_t kTokenReady = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                                 CKF_LOGIN_REQUIRED;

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

const char kUsage[] =
    "usage: vo_simtoken [--bus DIR] [--location HEX8] [--state FILE]\n"
    "                   [--no-channel] [--no-control] [--app-version M.m]\n"
    "                   [--fresh blank|initialised|factory] [--press-at-once]\n"
    "                   [--button-timeout SECONDS] [--stand-in-cipher] [--help]\n"
    "                   [--version]\n"
    "\n"
    "Plugs one simulated Vostrelle USB Key into the simulated bus until it ends.\n"
    "\n"
    "  --bus DIR               the bus directory (default: $VO_SIMBUS_DIR, else\n"
    "                          vostrelle-simbus in ~/.skavlon)\n"
    "  --location HEX8         the USB location id, eight hexadecimal digits\n"
    "                          (default 14100000)\n"
    "  --state FILE            the state file (default <bus>/<location>.state)\n"
    "  --no-channel            no encrypted command channel\n"
    "  --no-control            read no control lines; run until SIGTERM or SIGINT\n"
    "  --app-version M.m       the application version (default 2.1)\n"
    "  --fresh KIND            what a missing state file becomes: blank (no\n"
    "                          application), initialised (formatted, user PIN\n"
    "                          12345678, SO PIN 88888888) or factory (formatted,\n"
    "                          initial user PIN 46190735 that must be changed)\n"
    "  --press-at-once         every wait for the button ends pressed at once\n"
    "  --button-timeout SECONDS  how long the token waits for its button (1-3600)\n"
    "  --stand-in-cipher       test mode for the module's vendor-cipher path\n"
    "  --help                  this text\n"
    "  --version               the program's version\n";

// Says what is wrong with an argument, then how the program is called.
bool Refuse(const std::string& what) {
  fprintf(stderr, "vo_simtoken: %s\n%s", what.c_str(), kUsage);
  return false;
}

// Exit status 0 after --help or --version, 2 after a bad argument; -1 to go on.
int ParseArguments(int argc, char** argv, Settings* settings) {
  enum {
    kBus = 256, kLocation, kState, kNoChannel, kNoControl, kAppVersion, kFresh, kPressAtOnce,
    kButtonTimeout, kStandInCipher, kHelp, kVersion
  };
  static const struct option kOptions[] = {
      {"bus", required_argument, nullptr, kBus},
      {"location", required_argument, nullptr, kLocation},
      {"state", required_argument, nullptr, kState},
      {"no-channel", no_argument, nullptr, kNoChannel},
      {"no-control", no_argument, nullptr, kNoControl},
      {"app-version", required_argument, nullptr, kAppVersion},
      {"fresh", required_argument, nullptr, kFresh},
      {"press-at-once", no_argument, nullptr, kPressAtOnce},
      {"button-timeout", required_argument, nullptr, kButtonTimeout},
      {"stand-in-cipher", no_argument, nullptr, kStandInCipher},
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  // Our own messages only, naming the argument.
  opterr = 0;
  int option;
  while ((option = getopt_long(argc, argv, ":", kOptions, nullptr)) != -1) {
    const std::string value = optarg != nullptr ? optarg : "";
    switch (option) {
      case kBus:
        if (value.empty()) return Refuse("--bus: the directory is empty"), 2;
        settings->busDirectory = value;
        break;
      case kLocation: {
        uint32_t id = 0;
        if (value.size() != 8 || !SimLocationIdFromName(value + kSimSocketSuffix, &id))
          return Refuse("--location: '" + value + "' is not eight hexadecimal digits"), 2;
        settings->locationId = id;
        break;
      }
      case kState:
        if (value.empty()) return Refuse("--state: the file name is empty"), 2;
        settings->statePath = value;
        break;
      case kNoChannel:
        settings->knowsChannelSetup = false;
        break;
      case kNoControl:
        settings->control = false;
        break;
      case kAppVersion:
        if (!ParseVersion(value, &settings->versionByte))
          return Refuse("--app-version: '" + value + "' is not M.m with both parts 0 to 15"), 2;
        break;
      case kFresh:
        settings->freshArgument = value;
        if (value == "blank")
          settings->fresh = Fresh::kBlank;
        else if (value == "initialised")
          settings->fresh = Fresh::kInitialised;
        else if (value == "factory")
          settings->fresh = Fresh::kFactory;
        else
          return Refuse("--fresh: '" + value + "' is none of blank, initialised, factory"), 2;
        break;
      case kPressAtOnce:
        settings->button.pressAtOnce = true;
        break;
      case kButtonTimeout: {
        char* end = nullptr;
        errno = 0;
        const long seconds = strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || seconds < 1 || seconds > 3600)
          return Refuse("--button-timeout: '" + value + "' is not a number of seconds from 1 to 3600"),
                 2;
        settings->button.timeoutSeconds = static_cast<int>(seconds);
        break;
      }
      case kStandInCipher:
        settings->standInCipher = true;
        break;
      case kHelp:
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        printf("vo_simtoken %s\n", VO_VERSION);
        return 0;
      case ':':
        return Refuse(std::string(argv[optind - 1]) + ": the option needs a value"), 2;
      default:
        if (optopt >= kBus)
          return Refuse(std::string(argv[optind - 1]) + ": the option takes no value"), 2;
        return Refuse("unknown option " + std::string(argv[optind - 1])), 2;
    }
  }
  if (optind < argc) return Refuse("unexpected argument '" + std::string(argv[optind]) + "'"), 2;
  // The default is looked for only when it is needed: it may make the
  // user's own directory.
  if (settings->busDirectory.empty()) settings->busDirectory = SimBusDirectory();
  if (settings->busDirectory.empty()) return Refuse("no bus directory of this user's own"), 2;
  // The module refuses a relative one, which each program would take from
  // its own working directory.
  if (settings->busDirectory[0] != '/')
    return Refuse("the bus directory " + settings->busDirectory +
                  " is a relative path; name it by its absolute path"),
           2;
  if (settings->statePath.empty()) {
    char name[32];
    snprintf(name, sizeof name, "/%08lx.state", static_cast<unsigned long>(settings->locationId));
    settings->statePath = settings->busDirectory + name;
  }
  return -1;
}

// A fresh token made formatted: the application with its PINs, and the
// store's header as the module's formatting leaves it, flags included.
bool MakeFormatted(CSimApplication& application, const char* userPin, uint32_t flags) {
  const CSimToken::Bytes user(userPin, userPin + strlen(userPin));
  const CSimToken::Bytes so(kSoPin, kSoPin + strlen(kSoPin));
  return application.Create(user, so) &&
         application.FormatStore(ModuleConfig.DefaultTokenLabel, flags);
}

// A random number, never 0, that names one plugging of the token.
uint64_t NewPluggingInstance() {
  uint64_t instance = 0;
  while (instance == 0)
    if (getrandom(&instance, sizeof instance, 0) != static_cast<ssize_t>(sizeof instance))
      instance = 0;
  return instance;
}

// Another token answers at the socket (one left behind by a token that
// was killed answers nobody): named on standard error.
bool AlreadyPlugged(const std::string& socketPath) {
  const int probe = ConnectSimSocket(socketPath);
  if (probe < 0) return false;
  close(probe);
  fprintf(stderr, "vo_simtoken: %s is already plugged in\n", socketPath.c_str());
  return true;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory a file's path names it in.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Why the token's socket cannot be put into the bus directory, and what to
// do about it: what is wrong with a directory that is the user's alone is
// never its making.
std::string PlugFailure(const std::string& directory, int error) {
  std::string why = strerror(error);
  if (error == EROFS) return why + "; name a bus directory on a file system that can be written";
  if (!IsPrivateDirectory(directory))
    return why + "; it must be a directory of this user's alone, made with mkdir -m 700";
  if (error == EACCES) return why + "; let this user write in it with chmod 700 " + directory;
  return why;
}

// A state file that holds no whole state: the program leaves it alone
// and says how to start over.
void RefuseState(const Settings& settings, const std::string& notWhole) {
  std::string message = notWhole + " (a program stopped while writing it, or it was cut short)";
  if (!settings.freshArgument.empty())
    message += "; --fresh " + settings.freshArgument +
               " makes a token only where there is no state file and will not overwrite it";
  else
    message += "; it was left as it is";
  message += ". To start over with a new token, remove the file (its PINs and keys go with it) "
             "and start vo_simtoken again";
  fprintf(stderr, "vo_simtoken: %s\n", message.c_str());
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
    if (AlreadyPlugged(socketPath_)) return false;
    unlink(socketPath_.c_str());
    std::string hidden = settings_.busDirectory + "/.plugging-" + std::to_string(getpid());
    unlink(hidden.c_str());
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof address.sun_path ||
        hidden.size() >= sizeof address.sun_path) {
      CannotPlug("its path is too long for a socket; name a shorter one");
      return false;
    }
    memcpy(address.sun_path, hidden.c_str(), hidden.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        listen(fd, 16) != 0 || rename(hidden.c_str(), socketPath_.c_str()) != 0) {
      CannotPlug(PlugFailure(settings_.busDirectory, errno));
      close(fd);
      unlink(hidden.c_str());
      return false;
    }
    listenFd_ = fd;
    token_->SetPluggingInstance(NewPluggingInstance());
    token_->PowerUp();
    return true;
  }

  void CannotPlug(const std::string& why) const {
    fprintf(stderr, "vo_simtoken: cannot plug into the bus directory %s: %s\n",
            settings_.busDirectory.c_str(), why.c_str());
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
      std::string hex = LowerHex(stats.lastCommand);
      Say("ok executed=" + std::to_string(stats.executed) +
          " macs-accepted=" + std::to_string(stats.macsAccepted) +
          " macs-rejected=" + std::to_string(stats.macsRejected) +
          " connections=" + std::to_string(connectionsAccepted_) +
          " requests=" + std::to_string(requestsServed_) +
          " channel=" + (token_->ChannelOn() ? "on" : "off") + " last=" + hex);
    } else if (command == "journal") {
      std::string line = "ok";
      for (const CSimToken::Bytes& entry : token_->TakeJournal()) line += " " + LowerHex(entry);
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
  const int parsed = ParseArguments(argc, argv, &settings);
  if (parsed >= 0) return parsed;
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnStopSignal;  // no SA_RESTART: poll returns at once
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The bus directory first: by default it holds the state file too.
  mkdir(settings.busDirectory.c_str(), 0700);
  // The token there uses this state file, most likely: its saves are left
  // alone.
  if (AlreadyPlugged(SimSocketPath(settings.busDirectory, settings.locationId))) return 1;
  CTokenState state;
  if (WithoutTrailingSlashes(ParentOf(settings.statePath)) ==
      WithoutTrailingSlashes(settings.busDirectory))
    state.NameDirectory("the bus directory");
  std::string notWhole;
  if (!state.Load(settings.statePath)) {
    if (!state.IsDamaged()) {
      fprintf(stderr, "vo_simtoken: %s\n", state.Error().c_str());
      return 1;
    }
    notWhole = state.Error();
  } else if (!state.IsFresh()) {
    std::string what = CSimApplication::WhatIsNotWhole(state);
    if (what.empty()) what = CSimKeys::WhatIsNotWhole(state);
    if (!what.empty()) notWhole = "the state file " + settings.statePath + " is not whole: " + what;
  }
  if (!notWhole.empty()) {
    RefuseState(settings, notWhole);
    return 1;
  }
  // A new token reaches its file in one save, formatted or not: a crash
  // leaves all of it or no file.
  const bool fresh = state.IsFresh();
  std::unique_ptr<CTokenState::Change> firstStart;
  if (fresh) {
    firstStart.reset(new CTokenState::Change(state));
    // Flash of a new token: only the hardware serial is set at the factory.
    CTokenState::Bytes serial(8);
    SimRandomBytes(serial.data(), serial.size());
    state.Set("hardware-serial", serial);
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
  if (fresh && settings.fresh != Fresh::kBlank) {
    const bool made =
        settings.fresh == Fresh::kInitialised
            ? MakeFormatted(application, kInitialisedUserPin, kTokenReady)
            : MakeFormatted(application, kFactoryUserPin, kTokenReady | CKF_USER_PIN_TO_BE_CHANGED);
    if (!made) {
      fprintf(stderr, "vo_simtoken: cannot make the formatted token\n");
      return 1;
    }
  }
  if (firstStart && !firstStart->Commit()) {
    fprintf(stderr, "vo_simtoken: %s\n", state.Error().c_str());
    return 1;
  }
  // From here on a change that cannot be saved is refused to the host
  // (6581); the user learns why here.
  state.OnSaveFailure([](const std::string& error) {
    fprintf(stderr, "vo_simtoken: could not save the token's state: %s\n",
            error.c_str());
  });
  using namespace std::placeholders;
  Program program(settings, &token,
                  {std::bind(&CSimButton::Control, &button, _1, _2),
                   std::bind(&CSimPins::Control, &pins, _1, _2),
                   std::bind(&CSimKeys::Control, &keys, _1, _2)});
  return program.Run();
}
