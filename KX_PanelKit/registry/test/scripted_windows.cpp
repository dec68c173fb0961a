// A window program with no windows, scripted by the test: it connects to the
// test's control socket (VO_SCRIPTED_WINDOWS_CONTROL), reports every request
// of the library as one line, and sends what the test tells it to.
//
// Reports: open-verify|open-change|open-set|open-press|open-wait <w> <lang>,
// open-trans <w> <lang> <hex text>, alert <w> <flag> <tries>, close <w>,
// resume <w>, front <0|1>, eof.
// Commands: ready, pin <w> <hex> [<hex>], ended <w> <result>, raw <hex>,
// exit.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "line_channel.h"
#include "panel_protocol.h"

namespace {

// An empty text becomes "-" so that it still fills its place in a line split at spaces. The bytes
// are read as unsigned because a negative char would index before the digits.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  if (bytes.empty()) return "-";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

// Reverses Hex, "-" included. A last digit without a partner is dropped: "abc" gives the single
// byte 0xab.
std::string Unhex(const std::string& text) {
  std::string bytes;
  if (text == "-") return bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  return bytes;
}

// The tests compare these lines literally, so wording and field order are fixed. The transaction
// text goes out in hex because a line break or space in it would spoil the line; front carries no
// window number.
std::string Describe(const PanelMessage& message) {
  const std::string window = std::to_string(message.window);
  const std::string first = std::to_string(message.first);
  switch (message.type) {
    case PanelMessageType::kOpenVerify: return "open-verify " + window + " " + first;
    case PanelMessageType::kOpenChange: return "open-change " + window + " " + first;
    case PanelMessageType::kOpenSet: return "open-set " + window + " " + first;
    case PanelMessageType::kOpenPress: return "open-press " + window + " " + first;
    case PanelMessageType::kOpenWait: return "open-wait " + window + " " + first;
    case PanelMessageType::kOpenTrans:
      return "open-trans " + window + " " + first + " " + Hex(message.firstText);
    case PanelMessageType::kAlert:
      return "alert " + window + " " + first + " " + std::to_string(message.second);
    case PanelMessageType::kClose: return "close " + window;
    case PanelMessageType::kResume: return "resume " + window;
    case PanelMessageType::kFront: return "front " + first;
    default: return "unexpected " + std::to_string(static_cast<int>(message.type));
  }
}

// The message's second number is fixed at 0 here, as no command sets it.
void SendMessage(PanelMessageType type, uint32_t window, int64_t first = 0,
                 const std::string& firstText = std::string(),
                 const std::string& secondText = std::string()) {
  SendAll(kPanelChannelFd,
          EncodePanelMessage(MakePanelMessage(type, window, first, 0, firstText, secondText)));
}

// Carries out one command line; an unknown command is ignored.
void Obey(const std::string& line) {
  std::istringstream words(line);
  std::string command;
  words >> command;
  if (command == "ready") {
    SendMessage(PanelMessageType::kReady, 0);
  } else if (command == "pin") {
    uint32_t window = 0;
    // A pin command with one text leaves this "-" in place, which Unhex turns into an empty second
    // text.
    std::string first, second = "-";
    words >> window >> first >> second;
    SendMessage(PanelMessageType::kPin, window, 0, Unhex(first), Unhex(second));
  } else if (command == "ended") {
    uint32_t window = 0;
    int64_t result = 0;
    words >> window >> result;
    SendMessage(PanelMessageType::kEnded, window, result);
  } else if (command == "raw") {
    std::string hex;
    words >> hex;
    const std::string bytes = Unhex(hex);
    // Bypasses the encoder, so a test can send bytes that form no valid frame.
    SendAll(kPanelChannelFd, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  } else if (command == "exit") {
    // Leaves at once without reporting any window as ended, so the library has only the closed
    // channel to go by.
    _exit(0);
  }
}

}  // namespace

// Relays between two descriptors on one thread. The panel channel is never opened here: it must
// already be open when the program starts.
int main() {
  const char* path = getenv("VO_SCRIPTED_WINDOWS_CONTROL");
  LineChannel control = LineChannel::Connect(path != nullptr ? path : "");
  if (!control.IsOpen()) return 5;
  // Lives outside the loop because one recv may end in the middle of a frame, whose start must be
  // kept for the next round.
  PanelFrameReader reader;
  for (;;) {
    pollfd watch[2] = {{kPanelChannelFd, POLLIN, 0}, {control.Fd(), POLLIN, 0}};
    if (poll(watch, 2, -1) < 0) continue;
    // Any event counts, a hangup too, so that recv gets to see the end of the channel.
    if (watch[0].revents != 0) {
      unsigned char buffer[4096];
      const ssize_t n = recv(kPanelChannelFd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        control.Send("eof");
        return 0;
      }
      reader.Append(buffer, static_cast<size_t>(n));
      PanelMessage message;
      while (reader.Next(&message) == PanelFrameReader::kMessage) control.Send(Describe(message));
    }
    if (watch[1].revents != 0) {
      std::string line;
      // With no time to wait, a line that is only partly there sends the loop back to poll,
      // keeping the library's requests served. The end of the control socket ends the program
      // along with its test.
      if (!control.ReadLine(&line, 0)) {
        if (control.AtEnd()) return 0;
        continue;
      }
      // Lines that arrived together are already in the channel's buffer, where poll cannot see
      // them; left there, they would wait until the test sent something more.
      do {
        Obey(line);
      } while (control.TakeBufferedLine(&line));
    }
  }
}
