// The private protocol between the dialog library (in the host process) and
// its window program, over one socket pair.
//
// The library starts the window program with its end of the pair as file
// descriptor 3 and speaks first only after the program's kReady. Every frame
// is a 32-bit length N (1 to kMaxFrameBytes), then N bytes of body. Every
// body has the same layout, so one reader checks them all:
//
//   offset  size  field
//   0       1     type (PanelMessageType)
//   1       4     window: the id the library gave the window's request
//   5       8     first number (signed)
//   13      8     second number (signed)
//   21      4     length A of the first text, then A bytes
//   25+A    4     length B of the second text, then B bytes
//
// Numbers are in host order (both ends run on one machine). Unused fields
// are zero or empty. A body that does not add up exactly is a broken peer:
// the reader drops the connection.
//
// Library to window program:
//   kOpenVerify, kOpenChange, kOpenSet   window, first number = language id
//   kOpenTrans                           window, language id, first text =
//                                        the transaction text
//   kOpenPress, kOpenWait                window, language id
//   kAlert                               window, flag, tries
//   kClose                               window
//   kResume                              window: the caller's PIN callback has
//                                        returned; the dialog takes input again
//   kFront                               first number 1 when no window of the
//                                        library is open any more: the front
//                                        application may be brought back
// Window program to library:
//   kReady                               the program has its display
//   kPin                                 window, first text = the PIN (verify,
//                                        set) or the old PIN (change), second
//                                        text = the new PIN (change); a verify
//                                        or change dialog then waits for kResume
//   kEnded                               window, first number = the dialog's
//                                        result (0 done, 15 cancelled)
#ifndef VO_PANELKIT_PANEL_PROTOCOL_H
#define VO_PANELKIT_PANEL_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "secret_memory.h"

enum class PanelMessageType : uint8_t {
  kOpenVerify = 1,
  kOpenChange = 2,
  kOpenSet = 3,
  kOpenTrans = 4,
  kOpenPress = 5,
  kOpenWait = 6,
  kAlert = 7,
  kClose = 8,
  kResume = 9,
  kFront = 10,
  kReady = 64,
  kPin = 65,
  kEnded = 66,
};

// The texts of a kPin message are PINs: every message wipes its texts when
// it goes, when it is assigned over and when they are moved out of it.
struct PanelMessage {
  PanelMessageType type = PanelMessageType::kReady;
  uint32_t window = 0;
  int64_t first = 0;
  int64_t second = 0;
  std::string firstText;
  std::string secondText;

  PanelMessage() = default;
  PanelMessage(const PanelMessage& other) = default;
  PanelMessage(PanelMessage&& other) noexcept;
  PanelMessage& operator=(const PanelMessage& other);
  PanelMessage& operator=(PanelMessage&& other) noexcept;
  ~PanelMessage();
  void WipeTexts();

 private:
  void TakeNumbers(const PanelMessage& other);
};

PanelMessage MakePanelMessage(PanelMessageType type, uint32_t window, int64_t first = 0,
                              int64_t second = 0, const std::string& firstText = std::string(),
                              const std::string& secondText = std::string());

// The descriptor on which the window program finds its end of the pair.
constexpr int kPanelChannelFd = 3;
constexpr size_t kFrameLengthBytes = 4;
constexpr size_t kFrameFixedBytes = 29;
constexpr size_t kMaxFrameBytes = 1 << 20;
// A PIN reaches the caller as at most this many bytes.
constexpr size_t kMaxPinBytes = 20;

// The whole frame, length word included; empty when the texts make the body
// larger than kMaxFrameBytes.
std::vector<unsigned char> EncodePanelMessage(const PanelMessage& message);

// Collects bytes as they arrive and hands out whole messages.
class PanelFrameReader {
 public:
  void Append(const unsigned char* bytes, size_t length);
  enum Result { kMessage, kNeedMore, kBroken };
  // kBroken stays: once a peer sent a bad frame nothing after it is trusted.
  Result Next(PanelMessage* message);

 private:
  // Frames may carry PINs: kept in secret memory, read bytes wiped.
  SecretBytes m_pending;
  size_t m_start = 0;
  bool m_broken = false;
};

bool DecodePanelBody(const unsigned char* body, size_t length, PanelMessage* message);

// Writes the whole buffer to a socket without raising SIGPIPE; false when
// the peer is gone.
bool SendAll(int fd, const std::vector<unsigned char>& bytes);
// Encodes and sends one message; the frame, which may carry a PIN, is wiped
// once it is sent.
bool SendPanelMessage(int fd, const PanelMessage& message);

#endif
