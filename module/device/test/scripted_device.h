// A device whose token is a script: every command the device builds is
// recorded as it would be sent, and answered with the next scripted
// status word and data (6D00 once the script is used up).
#ifndef VO_DEVICE_TEST_SCRIPTED_DEVICE_H
#define VO_DEVICE_TEST_SCRIPTED_DEVICE_H

#include <deque>
#include <string>
#include <vector>

#include "test_bytes.h"
#include "test_device.h"

class CScriptedDevice : public CTestDevice {
 public:
  struct Sent {
    ApduCommand command;
    Bytes key;
    uint8_t mode;
    uint32_t timeoutMs;
    CK_ULONG room;  // 0 when the caller gave no answer buffer
    // Header, Lc and Le as the command goes out in plain mode.
    std::string Header() const {
      char text[64];
      snprintf(text, sizeof text, "%02X%02X%02X%02X Lc%u Le%u", unsigned(command.CLA & 0xFF),
               unsigned(command.INS & 0xFF), unsigned(command.P1 & 0xFF),
               unsigned(command.P2 & 0xFF), unsigned(command.Lc), unsigned(command.Le));
      return text;
    }
  };
  struct Reply {
    uint16_t sw;
    Bytes data;
  };

  explicit CScriptedDevice(CTokenOwner* owner = nullptr) : CTestDevice(owner, "00000001") {}

  void Answer(uint16_t sw, const Bytes& data = {}) { replies.push_back({sw, data}); }

  std::vector<std::string> Headers() const {
    std::vector<std::string> headers;
    for (const Sent& s : sent) headers.push_back(s.Header());
    return headers;
  }

  uint16_t Transmit(const ApduCommand& command, unsigned char* answer, CK_ULONG* answerLength,
                    const unsigned char* key, CK_ULONG keyLength, uint8_t mode,
                    uint32_t timeoutMs) override {
    Sent record{command, key != nullptr ? Bytes(key, key + keyLength) : Bytes(), mode, timeoutMs,
                answer != nullptr && answerLength != nullptr ? *answerLength : 0};
    sent.push_back(record);
    if (replies.empty()) return 0x6D00;
    Reply reply = replies.front();
    replies.pop_front();
    // As the transport hands an answer over: the data only when they fit.
    if (answerLength != nullptr) {
      if (answer != nullptr && reply.data.size() > *answerLength) {
        *answerLength = reply.data.size();
        return kSwAnswerTooLong;
      }
      if (answer != nullptr) std::copy(reply.data.begin(), reply.data.end(), answer);
      *answerLength = reply.data.size();
    }
    return reply.sw;
  }

  std::deque<Reply> replies;
  std::vector<Sent> sent;
};

#endif
