// The simulated token: the USB mass-storage bulk-only framing, the
// enciphered command channel, secure-messaging MAC checks and the command
// set, driven by the frames of the simulated bus. It knows nothing of
// sockets; the program around it (main.cpp) carries the frames.
#ifndef VO_SIMTOKEN_SIM_TOKEN_H
#define VO_SIMTOKEN_SIM_TOKEN_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim_wire.h"
#include "token_state.h"

// Faults a real token or bus shows, switched on from outside. Counts say how
// many times the fault strikes before it is gone again.
struct SimFaults {
  int stall = 0;             // answer data reads stall (the answer is lost)
  int timeoutSend = 0;       // command wrappers time out (command not taken)
  int timeoutAnswer = 0;     // answer data reads time out (command executed)
  int exclusive = 0;         // device and interface claims meet another holder
  int badStatus = 0;         // the status wrapper after a command reports failure
  bool unplugAfterCommand = false;  // pulled out once a whole command arrived
  // Counts UPDATE BINARY commands down: the one that reaches 0 pulls the
  // token out before it writes anything.
  int unplugAtWrite = 0;
  // Commands with this INS answer this status word, without data and
  // without being executed.
  uint8_t answerInstruction = 0;
  uint16_t answerStatus = 0;
  int answerCount = 0;
};

class CSimToken {
 public:
  using Bytes = std::vector<unsigned char>;

  struct Options {
    uint32_t locationId = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool knowsChannelSetup = true;  // false: the set-up command is unknown (6D00)
  };

  // One command as the token reads it (after the channel and any MAC).
  struct Apdu {
    uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    size_t le = 0;  // 0: none
  };
  // Writes the answer data and answers the status word.
  using Instruction = std::function<uint16_t(const Apdu& apdu, Bytes* answer)>;

  enum class Action { kReply, kUnplug };

  CSimToken(const Options& options, CTokenState* state);

  // A power-up: new channel key, transport and claims reset, then the hooks
  // of the parts that keep power-up state of their own.
  void PowerUp();
  void AddPowerUpHook(std::function<void()> hook);
  // One bus request of one connection. kUnplug: pull the token out, no reply.
  SimFrame HandleRequest(int connection, const SimFrame& request, Action* action);
  void ConnectionClosed(int connection);

  // One whole command as it arrives in the data phase, and the answer bytes
  // that go back (channel applied both ways).
  Bytes ExecuteCommand(const Bytes& received);

  // Instructions are looked up by INS; one that nobody registered answers 6D00.
  void RegisterInstruction(uint8_t ins, Instruction instruction);
  // The instruction registered for INS (empty when none), so that a part
  // can take over some forms of a command and hand the others on.
  Instruction InstructionFor(uint8_t ins) const;
  // Commands with this INS and CLA bit 0x04 carry a 4-byte MAC (8-byte key:
  // DES CBC-MAC, 16-byte key: retail MAC) over the last challenge.
  void RequireMac(uint8_t ins, const Bytes& key);

  SimFaults& Faults() { return faults_; }
  CTokenState& State() { return *state_; }
  // The number of this plugging, new at every plug: hosts tell a token
  // plugged in again from the one they knew by it.
  void SetPluggingInstance(uint64_t instance) { instance_ = instance; }
  const Options& GetOptions() const { return options_; }
  bool ChannelOn() const { return channelOn_; }
  const Bytes& LastChallenge() const { return challenge_; }
  // The last challenge, for one use only (empty when there is none).
  Bytes TakeChallenge();
  // Unwraps a PIN block: the transport key's private operation, the
  // 00 01 FF.. 00 padding removed, the data unmasked with the last
  // challenge (which is used up). False when any of that fails.
  bool UnwrapPinBlock(const Bytes& cryptogram, Bytes* data);

  struct Stats {
    uint64_t executed = 0;
    uint64_t macsAccepted = 0;
    uint64_t macsRejected = 0;
    Bytes lastCommand;  // plain
    // CLA INS P1 P2 P3 of the commands executed since it was last taken.
    std::vector<Bytes> journal;
  };
  const Stats& GetStats() const { return stats_; }
  std::vector<Bytes> TakeJournal();

 private:
  enum class Phase { kIdle, kCommandData, kCommandStatus, kAwaitAnswerWrapper, kAnswerData,
                     kAnswerStatus };

  SimFrame Claim(int* holder, int connection);
  SimFrame Write(const SimFrame& request, Action* action);
  SimFrame Read(const SimFrame& request);
  SimFrame StatusWrapper(uint8_t status);
  void ResetTransport();

  uint16_t Dispatch(const Bytes& plain, Bytes* answer);
  bool CheckMac(const Bytes& plain, const Bytes& key);
  uint16_t SetupChannel(const Apdu& apdu, Bytes* answer);
  uint16_t GetChallenge(const Apdu& apdu, Bytes* answer);

  Options options_;
  uint64_t instance_ = 0;
  CTokenState* state_;
  SimFaults faults_;
  bool unplugRequested_ = false;
  Stats stats_;
  std::map<uint8_t, Instruction> instructions_;
  std::map<uint8_t, Bytes> macKeys_;
  std::vector<std::function<void()>> powerUpHooks_;

  // Power-up state.
  bool channelOn_ = false;
  unsigned char channelKey_[8] = {};
  Bytes challenge_;  // empty: none since the last protected command
  int deviceHolder_ = -1;
  int interfaceHolder_ = -1;

  // Bulk-only transport.
  Phase phase_ = Phase::kIdle;
  bool stalled_ = false;
  uint32_t tag_ = 0;
  uint32_t expected_ = 0;
  uint8_t pendingStatus_ = 0;
  Bytes command_;
  Bytes answer_;
  size_t answerRoom_ = 0;
  size_t answerSent_ = 0;
};

// Random bytes from the system.
void SimRandomBytes(unsigned char* out, size_t length);

#endif
