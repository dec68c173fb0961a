/*
 * Turns panel messages into length-prefixed frames and back, and moves them over a socket.
 * SendPanelMessage encodes a message, sends it with SendAll and wipes the frame. On the receiving
 * side PanelFrameReader gathers bytes through Append, and Next cuts out one frame at a time and
 * has DecodePanelBody check it. Because one Append may bring several frames, Next has to be called
 * until it stops answering kMessage.
 */
#include "panel_protocol.h"

#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "byte_helpers.h"

namespace {

void PutNumber(unsigned char* at, int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  // The low half goes first: 15 is stored as the words 15 and 0, and -1 as two words with all bits
  // set.
  StoreUInt32(at, static_cast<uint32_t>(bits));
  StoreUInt32(at + 4, static_cast<uint32_t>(bits >> 32));
}

int64_t GetNumber(const unsigned char* at) {
  // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  const uint64_t bits = static_cast<uint64_t>(LoadUInt32(at)) |
                        (static_cast<uint64_t>(LoadUInt32(at + 4)) << 32);
  return static_cast<int64_t>(bits);
}

// Accepts 1 to 10 and 64 to 66. A type added outside these ends is refused by the decoder until
// the ranges here are widened.
bool IsKnownType(uint8_t type) {
  return (type >= static_cast<uint8_t>(PanelMessageType::kOpenVerify) &&
          type <= static_cast<uint8_t>(PanelMessageType::kFront)) ||
         (type >= static_cast<uint8_t>(PanelMessageType::kReady) &&
          type <= static_cast<uint8_t>(PanelMessageType::kEnded));
}

}  // namespace

PanelMessage::PanelMessage(PanelMessage&& other) noexcept
    : type(other.type),
      window(other.window),
      first(other.first),
      second(other.second),
      firstText(std::move(other.firstText)),
      secondText(std::move(other.secondText)) {
  // Moving a short string can copy its characters instead of handing over a buffer, so the source
  // is wiped as well.
  other.WipeTexts();
}

PanelMessage& PanelMessage::operator=(const PanelMessage& other) {
  // TakeNumbers wipes this message's texts first, so assigning a message to itself would otherwise
  // lose them.
  if (this == &other) return *this;
  TakeNumbers(other);
  firstText = other.firstText;
  secondText = other.secondText;
  return *this;
}

PanelMessage& PanelMessage::operator=(PanelMessage&& other) noexcept {
  if (this == &other) return *this;
  TakeNumbers(other);
  firstText = std::move(other.firstText);
  secondText = std::move(other.secondText);
  other.WipeTexts();
  return *this;
}

PanelMessage::~PanelMessage() { WipeTexts(); }

void PanelMessage::TakeNumbers(const PanelMessage& other) {
  // The texts about to be replaced go first: a longer new one would free
  // their buffer unwiped.
  WipeTexts();
  type = other.type;
  window = other.window;
  first = other.first;
  second = other.second;
}

void PanelMessage::WipeTexts() {
  WipeString(&firstText);
  WipeString(&secondText);
}

PanelMessage MakePanelMessage(PanelMessageType type, uint32_t window, int64_t first,
                              int64_t second, const std::string& firstText,
                              const std::string& secondText) {
  PanelMessage message;
  message.type = type;
  message.window = window;
  message.first = first;
  message.second = second;
  message.firstText = firstText;
  message.secondText = secondText;
  return message;
}

std::vector<unsigned char> EncodePanelMessage(const PanelMessage& message) {
  const size_t textBytes = message.firstText.size() + message.secondText.size();
  if (textBytes > kMaxFrameBytes - kFrameFixedBytes) return {};
  // An 8-byte first text and an empty second one give a body of 29 + 8 = 37 bytes and a frame of
  // 41.
  const size_t body = kFrameFixedBytes + textBytes;
  std::vector<unsigned char> frame(kFrameLengthBytes + body);
  unsigned char* at = frame.data();
  StoreUInt32(at, static_cast<uint32_t>(body));
  at += kFrameLengthBytes;
  at[0] = static_cast<unsigned char>(message.type);
  StoreUInt32(at + 1, message.window);
  PutNumber(at + 5, message.first);
  PutNumber(at + 13, message.second);
  StoreUInt32(at + 21, static_cast<uint32_t>(message.firstText.size()));
  memcpy(at + 25, message.firstText.data(), message.firstText.size());
  at += 25 + message.firstText.size();
  StoreUInt32(at, static_cast<uint32_t>(message.secondText.size()));
  memcpy(at + 4, message.secondText.data(), message.secondText.size());
  return frame;
}

bool DecodePanelBody(const unsigned char* body, size_t length, PanelMessage* message) {
  if (length < kFrameFixedBytes || length > kMaxFrameBytes || !IsKnownType(body[0])) return false;
  PanelMessage decoded;
  decoded.type = static_cast<PanelMessageType>(body[0]);
  decoded.window = LoadUInt32(body + 1);
  decoded.first = GetNumber(body + 5);
  decoded.second = GetNumber(body + 13);
  const size_t firstLength = LoadUInt32(body + 21);
  // Compared with what is left, not added up, so a huge length cannot wrap around. In a 37-byte
  // body a first length of 9 is refused, and 8 forces the second length to be 0.
  if (firstLength > length - kFrameFixedBytes) return false;
  decoded.firstText.assign(reinterpret_cast<const char*>(body + 25), firstLength);
  const size_t secondAt = 25 + firstLength;
  const size_t secondLength = LoadUInt32(body + secondAt);
  if (secondLength != length - kFrameFixedBytes - firstLength) return false;
  decoded.secondText.assign(reinterpret_cast<const char*>(body + secondAt + 4), secondLength);
  *message = std::move(decoded);
  return true;
}

void PanelFrameReader::Append(const unsigned char* bytes, size_t length) {
  if (m_broken) return;
  if (m_start > 0 && m_start == m_pending.size()) {
    SecureZero(m_pending.data(), m_pending.size());
    m_pending.clear();
    m_start = 0;
  }
  m_pending.insert(m_pending.end(), bytes, bytes + length);
}

PanelFrameReader::Result PanelFrameReader::Next(PanelMessage* message) {
  if (m_broken) return kBroken;
  const size_t available = m_pending.size() - m_start;
  if (available < kFrameLengthBytes) return kNeedMore;
  const size_t body = LoadUInt32(m_pending.data() + m_start);
  // Checked before waiting for the body, so an impossible length breaks the connection at once and
  // does not keep the reader collecting bytes.
  if (body < kFrameFixedBytes || body > kMaxFrameBytes) {
    m_broken = true;
    return kBroken;
  }
  // For a 37-byte body, 40 bytes received are one short of the 41 needed; nothing is consumed, and
  // the next call reads the length again.
  if (available - kFrameLengthBytes < body) return kNeedMore;
  if (!DecodePanelBody(m_pending.data() + m_start + kFrameLengthBytes, body, message)) {
    m_broken = true;
    return kBroken;
  }
  // The message has its own copies of the texts by now, so the frame's bytes can go.
  SecureZero(m_pending.data() + m_start, kFrameLengthBytes + body);
  m_start += kFrameLengthBytes + body;
  if (m_start == m_pending.size()) {
    m_pending.clear();
    m_start = 0;
  }
  return kMessage;
}

bool SendPanelMessage(int fd, const PanelMessage& message) {
  std::vector<unsigned char> frame = EncodePanelMessage(message);
  const bool sent = SendAll(fd, frame);
  SecureZero(frame.data(), frame.size());
  return sent;
}

bool SendAll(int fd, const std::vector<unsigned char>& bytes) {
  // EncodePanelMessage answers an empty frame for texts that are too large, so such a message is
  // reported as not sent.
  if (bytes.empty()) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Part of the buffer may already be out by now, so after a false answer the peer may hold an
    // incomplete frame.
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}
