/*
 * Executes commands that arrive as bus frames. HandleRequest checks who holds the interface, then
 * Write and Read step phase_ through command wrapper, command data, status, answer wrapper, answer
 * data and final status. The write that completes the command data runs ExecuteCommand, which
 * removes the channel encipherment; Dispatch then checks any MAC, parses the command and calls the
 * handler registered for its INS. The answer waits in answer_ until the host asks for it. Channel
 * key, challenge and claims last until PowerUp at the latest, while a transport reset leaves
 * channel and challenge alone.
 */
#include "sim_token.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "channel_key.h"
#include "des.h"
#include "device_config.h"
#include "rsa.h"
#include "sim_transport_key.h"

namespace {

constexpr uint8_t kPipeIn = 1;
constexpr uint8_t kPipeOut = 2;
constexpr size_t kWrapperSize = 31;
constexpr size_t kStatusWrapperSize = 13;
constexpr uint32_t kWrapperSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
// ExecuteCommand compares whole commands with these bytes to let the set-up through in clear, even
// while the channel is on. The last byte is parsed as Le: 0x80 asks for 128 answer bytes.
constexpr unsigned char kSetupCommand[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwSecureMessaging = 0x6988;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwUnknownInstruction = 0x6D00;
// Once the journal holds this many entries, new ones are dropped and the old ones kept, until
// TakeJournal empties it.
constexpr size_t kJournalLimit = 1024;
constexpr uint8_t kInsUpdateBinary = 0xD6;
constexpr size_t kPinBlockSize = 128;

SimFrame Reply(UsbStatus status) {
  SimFrame frame;
  frame.code = static_cast<uint8_t>(status);
  return frame;
}

// Chained-key DES: every block's key is the cipher block before it XOR the
// channel key.
void ChainCrypt(unsigned char* data, size_t length, const unsigned char key[8], bool encrypt) {
  // The first block has no predecessor and uses the channel key itself. Bytes after the last full
  // block stay as they are, so callers pass a multiple of 8.
  unsigned char blockKey[8];
  memcpy(blockKey, key, 8);
  for (size_t at = 0; at + 8 <= length; at += 8) {
    unsigned char in[8];
    // The result overwrites the input in place, yet deciphering still needs the old cipher block
    // to derive the next key.
    memcpy(in, data + at, 8);
    LibDesEcbBlock(blockKey, in, data + at, encrypt);
    // Both directions must chain on the cipher block: the output when enciphering, the saved input
    // when deciphering.
    const unsigned char* cipher = encrypt ? data + at : in;
    for (int i = 0; i < 8; ++i) blockKey[i] = cipher[i] ^ key[i];
  }
}

// Strips 80 00.. padding; false when there is none.
bool Unpad(CSimToken::Bytes* data) {
  size_t end = data->size();
  while (end > 0 && (*data)[end - 1] == 0x00) --end;
  // Data that is empty or all zero has no marker and is refused. 90 00 80 00 00 00 00 00 shrinks
  // to 90 00.
  if (end == 0 || (*data)[end - 1] != 0x80) return false;
  data->resize(end - 1);
  return true;
}

// At least one byte is added, so 8 bytes grow to 16 with block 8. Without that, Unpad could not
// tell padding from data.
void Pad(CSimToken::Bytes* data, size_t block) {
  data->push_back(0x80);
  while (data->size() % block != 0) data->push_back(0x00);
}

// MAC over padded data with the challenge as initial value; the library's
// DES, not the module's key objects, so that those are checked against it.
bool ComputeMac(const CSimToken::Bytes& key, const unsigned char iv[8],
                CSimToken::Bytes data, unsigned char mac[4]) {
  if (key.size() != 8 && key.size() != 16) return false;
  Pad(&data, 8);
  unsigned char chain[8];
  memcpy(chain, iv, 8);
  // With a 16-byte key the last block is held back for the triple-DES step. A 5-byte input pads to
  // 8 and leaves nothing leading, so that one block is combined directly with the initial value.
  size_t leading = key.size() == 8 ? data.size() : data.size() - 8;
  CSimToken::Bytes out(data.size());
  if (leading > 0) {
    if (!LibDesCbcEncrypt(key.data(), chain, data.data(), out.data(), leading)) return false;
  }
  // Here chain holds the last cipher block of the leading part, or still the initial value when
  // there was none.
  if (key.size() == 16) {
    unsigned char block[8];
    for (int i = 0; i < 8; ++i) block[i] = chain[i] ^ data[leading + i];
    LibDes3EcbBlock(key.data(), block, chain, true);
  }
  memcpy(mac, chain, 4);
  return true;
}

// Reads a plain command: header, then short or extended Lc with data, then
// a short or three-byte Le. Five bytes with a zero fifth byte carry neither.
bool ParseApdu(const CSimToken::Bytes& plain, CSimToken::Apdu* apdu) {
  if (plain.size() < 4) return false;
  apdu->cla = plain[0];
  apdu->ins = plain[1];
  apdu->p1 = plain[2];
  apdu->p2 = plain[3];
  apdu->data.clear();
  apdu->le = 0;
  size_t body = plain.size() - 4;
  const unsigned char* b = plain.data() + 4;
  if (body == 0) return true;
  if (body == 1) {
    apdu->le = b[0];
    return true;
  }
  if (body == 3 && b[0] == 0) {
    apdu->le = static_cast<size_t>(b[1]) << 8 | b[2];
    return true;
  }
  size_t lc, at;
  if (b[0] != 0) {
    lc = b[0];
    at = 1;
  } else {
    lc = static_cast<size_t>(b[1]) << 8 | b[2];
    at = 3;
  }
  // A zero length or one that runs past the end is malformed. With a body of 02 AA BB 08, lc is 2,
  // at is 1 and one byte remains as Le.
  if (lc == 0 || at + lc > body) return false;
  apdu->data.assign(b + at, b + at + lc);
  size_t rest = body - at - lc;
  if (rest == 1)
    apdu->le = b[at + lc];
  else if (rest == 3)
    apdu->le = static_cast<size_t>(b[at + lc + 1]) << 8 | b[at + lc + 2];
  else if (rest != 0)
    return false;
  return true;
}

}  // namespace

void SimRandomBytes(unsigned char* out, size_t length) {
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full.
  while (length > 0) {
    ssize_t n = getrandom(out, length, 0);
    if (n <= 0) continue;
    out += n;
    length -= static_cast<size_t>(n);
  }
}

CSimToken::CSimToken(const Options& options, CTokenState* state)
    : options_(options), state_(state) {
  RegisterInstruction(0x47, [this](const Apdu& a, Bytes* r) { return SetupChannel(a, r); });
  RegisterInstruction(0x84, [this](const Apdu& a, Bytes* r) { return GetChallenge(a, r); });
  RequireMac(0xEE, Bytes(kEraseMacKey, kEraseMacKey + 8));
  // No hook can be registered yet, so this first power-up runs none; a part that adds one later
  // has to start out in its own power-up state.
  PowerUp();
}

void CSimToken::PowerUp() {
  channelOn_ = false;
  memset(channelKey_, 0, sizeof channelKey_);
  challenge_.clear();
  deviceHolder_ = -1;
  interfaceHolder_ = -1;
  ResetTransport();
  // Hooks run last, so they find the channel off, the challenge gone and the transport idle.
  // Instructions, MAC keys, faults and statistics outlive a power-up.
  for (auto& hook : powerUpHooks_) hook();
}

void CSimToken::AddPowerUpHook(std::function<void()> hook) {
  powerUpHooks_.push_back(std::move(hook));
}

CSimToken::Bytes CSimToken::TakeChallenge() {
  Bytes challenge;
  challenge.swap(challenge_);
  return challenge;
}

std::vector<CSimToken::Bytes> CSimToken::TakeJournal() {
  std::vector<Bytes> journal;
  journal.swap(stats_.journal);
  return journal;
}

bool CSimToken::UnwrapPinBlock(const Bytes& cryptogram, Bytes* data) {
  // Taken before the first check, so a failed attempt uses the challenge up as well and the host
  // must fetch a new one.
  Bytes challenge = TakeChallenge();
  if (challenge.empty() || cryptogram.size() != kPinBlockSize) return false;
  Bytes block(kPinBlockSize);
  if (RsaPrivateOperation(TransportPrivateKey(), cryptogram.data(), cryptogram.size(),
                          block.data()) != kRsaOk)
    return false;
  if (block[0] != 0x00 || block[1] != 0x01) return false;
  size_t at = 2;
  while (at < block.size() && block[at] == 0xFF) ++at;
  // At least one FF is required, which limits the data to 124 bytes. For 8 data bytes, 117 bytes
  // of FF follow 00 01, the separator sits at index 119 and the data starts at 120.
  if (at == 2 || at >= block.size() || block[at] != 0x00) return false;
  data->assign(block.begin() + static_cast<long>(at + 1), block.end());
  // The challenge repeats over data longer than itself: with 8 bytes, data byte 8 is masked with
  // challenge byte 0 again.
  for (size_t i = 0; i < data->size(); ++i) (*data)[i] ^= challenge[i % challenge.size()];
  return true;
}

void CSimToken::ResetTransport() {
  phase_ = Phase::kIdle;
  stalled_ = false;
  expected_ = 0;
  pendingStatus_ = 0;
  command_.clear();
  answer_.clear();
  answerRoom_ = answerSent_ = 0;
}

void CSimToken::RegisterInstruction(uint8_t ins, Instruction instruction) {
  // A second registration replaces the first. A part that wants to hand some forms on must fetch
  // the old handler with InstructionFor beforehand; it gets a copy, which stays usable.
  instructions_[ins] = std::move(instruction);
}

CSimToken::Instruction CSimToken::InstructionFor(uint8_t ins) const {
  auto found = instructions_.find(ins);
  return found == instructions_.end() ? Instruction() : found->second;
}

void CSimToken::RequireMac(uint8_t ins, const Bytes& key) { macKeys_[ins] = key; }

void CSimToken::ConnectionClosed(int connection) {
  // A connection that holds nothing changes nothing. Losing the interface holder also drops a
  // half-sent command, so the next holder does not continue it.
  if (deviceHolder_ == connection) deviceHolder_ = -1;
  if (interfaceHolder_ == connection) {
    interfaceHolder_ = -1;
    ResetTransport();
  }
}

SimFrame CSimToken::Claim(int* holder, int connection) {
  // The fault comes before the ownership test, so it also strikes a holder that claims again.
  // Otherwise a repeated claim by the same connection succeeds.
  if (faults_.exclusive > 0) {
    --faults_.exclusive;
    return Reply(UsbStatus::kExclusiveAccess);
  }
  if (*holder != -1 && *holder != connection) return Reply(UsbStatus::kExclusiveAccess);
  *holder = connection;
  return Reply(UsbStatus::kOk);
}

SimFrame CSimToken::HandleRequest(int connection, const SimFrame& request, Action* action) {
  *action = Action::kReply;
  switch (static_cast<SimRequest>(request.code)) {
    case SimRequest::kInfo: {
      SimFrame reply = Reply(UsbStatus::kOk);
      // Layout: vendor at 0, product at 2, location at 4, then the 64-bit instance as two halves,
      // the low one at 8 and the high one at 12.
      reply.payload.assign(16, 0);
      StoreUInt16(&reply.payload[0], options_.vendorId);
      StoreUInt16(&reply.payload[2], options_.productId);
      StoreUInt32(&reply.payload[4], options_.locationId);
      StoreUInt32(&reply.payload[8], static_cast<uint32_t>(instance_));
      StoreUInt32(&reply.payload[12], static_cast<uint32_t>(instance_ >> 32));
      return reply;
    }
    case SimRequest::kWatch:
      return Reply(UsbStatus::kOk);
    case SimRequest::kDeviceOpen:
      return Claim(&deviceHolder_, connection);
    case SimRequest::kDeviceClose:
      if (deviceHolder_ == connection) deviceHolder_ = -1;
      return Reply(UsbStatus::kOk);
    case SimRequest::kInterfaceOpen: {
      SimFrame reply = Claim(&interfaceHolder_, connection);
      // Each claim starts with a clean transport, as after a bus reset.
      if (reply.code == static_cast<uint8_t>(UsbStatus::kOk)) ResetTransport();
      return reply;
    }
    case SimRequest::kInterfaceClose:
      if (interfaceHolder_ == connection) {
        interfaceHolder_ = -1;
        ResetTransport();
      }
      return Reply(UsbStatus::kOk);
    case SimRequest::kReenumerate:
      // Enumerated anew, the token belongs to nobody.
      deviceHolder_ = -1;
      interfaceHolder_ = -1;
      ResetTransport();
      return Reply(UsbStatus::kOk);
    case SimRequest::kWrite:
    case SimRequest::kRead:
    case SimRequest::kClearStall:
      // Bulk traffic needs the interface claim; holding the device alone is not enough.
      if (interfaceHolder_ != connection) return Reply(UsbStatus::kError);
      if (request.code == static_cast<uint8_t>(SimRequest::kWrite)) return Write(request, action);
      if (request.code == static_cast<uint8_t>(SimRequest::kRead)) return Read(request);
      // The phase is kept: after a stalled answer read it is kAnswerStatus, so the next read
      // fetches the status wrapper.
      stalled_ = false;
      return Reply(UsbStatus::kOk);
  }
  return Reply(UsbStatus::kError);
}

SimFrame CSimToken::Write(const SimFrame& request, Action* action) {
  if (request.pipe != kPipeOut || stalled_) return Reply(UsbStatus::kStall);
  const Bytes& data = request.payload;
  if (phase_ == Phase::kCommandData) {
    // The data may come in several writes, but together they must not exceed the length announced
    // in the wrapper.
    if (command_.size() + data.size() > expected_) {
      stalled_ = true;
      return Reply(UsbStatus::kStall);
    }
    command_.insert(command_.end(), data.begin(), data.end());
    if (command_.size() < expected_) return Reply(UsbStatus::kOk);
    // Struck before execution: the command has arrived in full but has no effect.
    if (faults_.unplugAfterCommand) {
      faults_.unplugAfterCommand = false;
      *action = Action::kUnplug;
      return Reply(UsbStatus::kNoDevice);
    }
    if (faults_.badStatus > 0) {
      // The token refuses the command: nothing is executed.
      --faults_.badStatus;
      pendingStatus_ = 1;
      answer_.clear();
    } else {
      pendingStatus_ = 0;
      // The command takes effect here, before the host reads any status. A later time-out or stall
      // on the answer therefore does not undo it.
      answer_ = ExecuteCommand(command_);
      if (unplugRequested_) {
        unplugRequested_ = false;
        *action = Action::kUnplug;
        return Reply(UsbStatus::kNoDevice);
      }
    }
    phase_ = Phase::kCommandStatus;
    return Reply(UsbStatus::kOk);
  }

  // Anything else must be a command block wrapper.
  if (data.size() != kWrapperSize || LoadUInt32(data.data()) != kWrapperSignature) {
    stalled_ = true;
    return Reply(UsbStatus::kStall);
  }
  uint32_t length = LoadUInt32(data.data() + 8);
  uint8_t flags = data[12];
  if (flags == 0x00) {
    // Nothing has changed yet at this point, so the host can send the same wrapper again.
    if (faults_.timeoutSend > 0) {
      --faults_.timeoutSend;
      return Reply(UsbStatus::kTimeout);
    }
    if (length == 0 || length > kSimMaxPayload) {
      stalled_ = true;
      return Reply(UsbStatus::kStall);
    }
    tag_ = LoadUInt32(data.data() + 4);
    expected_ = length;
    command_.clear();
    phase_ = Phase::kCommandData;
    return Reply(UsbStatus::kOk);
  }
  // An answer can be fetched only after a command status of 0 was read; in any other phase this
  // wrapper stalls the pipe.
  if (flags == 0x80 && phase_ == Phase::kAwaitAnswerWrapper) {
    tag_ = LoadUInt32(data.data() + 4);
    answerRoom_ = length;
    answerSent_ = 0;
    phase_ = Phase::kAnswerData;
    return Reply(UsbStatus::kOk);
  }
  stalled_ = true;
  return Reply(UsbStatus::kStall);
}

SimFrame CSimToken::StatusWrapper(uint8_t status) {
  SimFrame reply = Reply(UsbStatus::kOk);
  reply.payload.assign(kStatusWrapperSize, 0);
  StoreUInt32(&reply.payload[0], kStatusSignature);
  StoreUInt32(&reply.payload[4], tag_);
  reply.payload[12] = status;  // residue (bytes 8 to 11) stays 0
  return reply;
}

SimFrame CSimToken::Read(const SimFrame& request) {
  if (request.pipe != kPipeIn || stalled_) return Reply(UsbStatus::kStall);
  size_t room = request.value;
  switch (phase_) {
    case Phase::kCommandStatus: {
      if (room < kStatusWrapperSize) return Reply(UsbStatus::kError);
      uint8_t status = pendingStatus_;
      // A refused command has no answer to fetch, so the transport is ready for a new command at
      // once.
      phase_ = status == 0 ? Phase::kAwaitAnswerWrapper : Phase::kIdle;
      return StatusWrapper(status);
    }
    case Phase::kAnswerData: {
      if (faults_.stall > 0) {
        --faults_.stall;
        stalled_ = true;
        phase_ = Phase::kAnswerStatus;  // the answer is lost
        return Reply(UsbStatus::kStall);
      }
      // Unlike the stall above, the phase and the answer stay, so a repeated read still gets the
      // data.
      if (faults_.timeoutAnswer > 0) {
        --faults_.timeoutAnswer;
        return Reply(UsbStatus::kTimeout);
      }
      // What remains is bounded by both the answer and the host's room: an answer of 258 bytes
      // with room for 256, of which 64 are sent, leaves 192.
      size_t left = std::min(answer_.size(), answerRoom_) - std::min(answerSent_, answer_.size());
      if (answerSent_ >= answerRoom_ || left == 0) {
        phase_ = Phase::kIdle;
        return StatusWrapper(0);
      }
      size_t n = std::min(left, room);
      SimFrame reply = Reply(UsbStatus::kOk);
      reply.payload.assign(answer_.begin() + static_cast<long>(answerSent_),
                           answer_.begin() + static_cast<long>(answerSent_ + n));
      answerSent_ += n;
      if (answerSent_ >= answer_.size() || answerSent_ >= answerRoom_)
        phase_ = Phase::kAnswerStatus;
      return reply;
    }
    case Phase::kAnswerStatus:
      if (room < kStatusWrapperSize) return Reply(UsbStatus::kError);
      phase_ = Phase::kIdle;
      return StatusWrapper(0);
    default:
      // Nothing to send: the host's read runs into its time-out.
      return Reply(UsbStatus::kTimeout);
  }
}

CSimToken::Bytes CSimToken::ExecuteCommand(const Bytes& received) {
  bool setup = received.size() == sizeof kSetupCommand &&
               memcmp(received.data(), kSetupCommand, sizeof kSetupCommand) == 0;
  // Once the channel is on, everything but the set-up travels enciphered,
  // both ways: every process that opens the token sets the channel up first.
  bool enciphered = channelOn_ && !setup;
  Bytes plain = received;
  Bytes answer;
  uint16_t sw;
  // DES works on whole blocks, so any other length cannot have come through the channel. The
  // refusal itself is still enciphered below.
  if (enciphered && (plain.empty() || plain.size() % 8 != 0)) {
    sw = kSwSecureMessaging;
  } else {
    if (enciphered) ChainCrypt(plain.data(), plain.size(), channelKey_, false);
    if (enciphered && !Unpad(&plain)) {
      sw = kSwSecureMessaging;
    } else {
      // Counts commands that got through the channel layer, including those Dispatch then refuses.
      ++stats_.executed;
      stats_.lastCommand = plain;
      if (stats_.journal.size() < kJournalLimit)
        stats_.journal.emplace_back(plain.begin(),
                                    plain.begin() + static_cast<long>(std::min<size_t>(plain.size(), 5)));
      sw = Dispatch(plain, &answer);
    }
  }
  answer.push_back(static_cast<unsigned char>(sw >> 8));
  answer.push_back(static_cast<unsigned char>(sw & 0xFF));
  // Decided before Dispatch ran, so the set-up that switches the channel on is still answered in
  // clear. A bare 90 00 is padded to one 8-byte block.
  if (enciphered) {
    Pad(&answer, 8);
    ChainCrypt(answer.data(), answer.size(), channelKey_, true);
  }
  return answer;
}

bool CSimToken::CheckMac(const Bytes& plain, const Bytes& key) {
  // The challenge serves one protected command only.
  Bytes challenge = challenge_;
  challenge_.clear();
  // Protected commands have a one-byte Lc that counts the MAC too, and no Le.
  if (challenge.empty() || plain.size() < 9 || plain[4] < 4 ||
      plain.size() != 5 + static_cast<size_t>(plain[4]))
    return false;
  unsigned char iv[8] = {};
  // A challenge shorter than 8 bytes is filled up with zeros to make the initial value.
  memcpy(iv, challenge.data(), std::min<size_t>(challenge.size(), 8));
  unsigned char mac[4];
  // The MAC covers the header with Lc as sent. For Lc 0x0C the command has 17 bytes: 13 are
  // covered, and 8 of those are data.
  Bytes covered(plain.begin(), plain.end() - 4);
  return ComputeMac(key, iv, covered, mac) && memcmp(mac, &plain[plain.size() - 4], 4) == 0;
}

uint16_t CSimToken::Dispatch(const Bytes& plain, Bytes* answer) {
  if (plain.size() < 4) return kSwWrongLength;
  // The forced answer comes before the MAC check, so a pending challenge is not used up.
  if (faults_.answerCount > 0 && plain[1] == faults_.answerInstruction) {
    --faults_.answerCount;
    return faults_.answerStatus;
  }
  Apdu apdu;
  auto macKey = macKeys_.find(plain[1]);
  if ((plain[0] & 0x04) != 0 && macKey != macKeys_.end()) {
    if (!CheckMac(plain, macKey->second)) {
      ++stats_.macsRejected;
      return kSwSecureMessaging;
    }
    ++stats_.macsAccepted;
    apdu.cla = plain[0];
    apdu.ins = plain[1];
    apdu.p1 = plain[2];
    apdu.p2 = plain[3];
    // The handler gets the data without the MAC and le stays 0, while CLA keeps its 0x04 bit.
    apdu.data.assign(plain.begin() + 5, plain.end() - 4);
  } else if (!ParseApdu(plain, &apdu)) {
    return kSwWrongLength;
  }
  // A counter at 0 means the fault is off. Updates with a bad MAC or a malformed body returned
  // earlier and do not count.
  if (apdu.ins == kInsUpdateBinary && faults_.unplugAtWrite > 0 && --faults_.unplugAtWrite == 0) {
    unplugRequested_ = true;
    return kSwOk;
  }
  auto found = instructions_.find(apdu.ins);
  if (found == instructions_.end()) return kSwUnknownInstruction;
  return found->second(apdu, answer);
}

uint16_t CSimToken::SetupChannel(const Apdu& apdu, Bytes* answer) {
  if (!options_.knowsChannelSetup) return kSwUnknownInstruction;
  if (apdu.cla != 0x00 || apdu.p1 != 0x47 || apdu.p2 != 0x4B || !apdu.data.empty())
    return kSwWrongParameters;
  if (apdu.le != kChannelModulusSize) return kSwWrongLength;
  // One key for the whole power-up: every process opens its own channel.
  if (!channelOn_) {
    SimRandomBytes(channelKey_, sizeof channelKey_);
    // RSA needs the block to be numerically below the modulus; a small leading byte keeps it there
    // when the modulus starts with a larger one.
    channelKey_[0] = 0x01;
  }
  unsigned char block[kChannelModulusSize];
  memcpy(block, channelKey_, 8);
  // Fresh filler makes the answers differ although they carry the same key.
  SimRandomBytes(block + 8, sizeof block - 8);
  answer->assign(kChannelModulusSize, 0);
  if (RsaPrivateOperation(ChannelPrivateKey(), block, sizeof block, answer->data()) != kRsaOk) {
    answer->clear();
    return 0x6F00;
  }
  // Set only after the answer is complete, so a failed first set-up leaves the channel off and the
  // next one draws a new key.
  channelOn_ = true;
  return kSwOk;
}

uint16_t CSimToken::GetChallenge(const Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00 || apdu.p1 != 0 || apdu.p2 != 0 || !apdu.data.empty())
    return kSwWrongParameters;
  if (apdu.le == 0 || apdu.le > 8) return kSwWrongLength;
  answer->assign(apdu.le, 0);
  SimRandomBytes(answer->data(), answer->size());
  // Replaces an earlier unused challenge, so only the latest one counts for a MAC or a PIN block.
  challenge_ = *answer;
  return kSwOk;
}
