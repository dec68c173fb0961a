/*
 * Checks and changes the user and SO PINs kept in the token state, each with its own try counter.
 * Verify and Change unwrap the PIN block at once and put the rest into a closure, which runs
 * immediately or, with confirm_ on, at the button press. Both go through Check, the one place that
 * spends a try. A right user PIN sets userVerified_, which the key commands ask for; power-up, a
 * reset or a new user Verify clears it.
 */
#include "sim_pin.h"

#include <algorithm>
#include <memory>

#include "secret_memory.h"

namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwPinExpired = 0x6400;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwPinBlocked = 0x6983;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwNoReferenceData = 0x6A88;
constexpr uint16_t kSwClassNotSupported = 0x6E00;
constexpr uint16_t kSwMemoryFailure = 0x6581;

constexpr uint8_t kUserReference = 0x11;
constexpr uint8_t kSoReference = 0x12;
// Only the presence of this entry counts; its value is not read.
constexpr const char kExpiredEntry[] = "user-pin-expired";

// Any reference other than 11 maps to the SO PIN, here and in TriesEntry, so references from a
// command must pass KnownReference first.
const char* PinEntry(uint8_t reference) {
  return reference == kUserReference ? "user-pin" : "so-pin";
}

const char* TriesEntry(uint8_t reference) {
  return reference == kUserReference ? "user-pin-tries" : "so-pin-tries";
}

bool KnownReference(uint8_t reference) {
  return reference == kUserReference || reference == kSoReference;
}

// A PIN a command holds until it runs, perhaps after a press: wiped when
// the command and its wait are done with it.
struct CWipedPin {
  CSimToken::Bytes bytes;
  CWipedPin() = default;
  // With copying forbidden there is one buffer to wipe. The closures share it through a
  // shared_ptr, as std::function needs a copyable target, and the last owner to go wipes it.
  CWipedPin(const CWipedPin&) = delete;
  CWipedPin& operator=(const CWipedPin&) = delete;
  ~CWipedPin() { WipeBytes(&bytes); }
};

}  // namespace

CSimPins::CSimPins(CSimToken& token, CSimApplication& application, CSimButton& button)
    : token_(token), button_(button) {
  using Apdu = CSimToken::Apdu;
  token_.RegisterInstruction(0x20, [this](const Apdu& a, Bytes* r) { return Verify(a, r); });
  token_.RegisterInstruction(0x24, [this](const Apdu& a, Bytes* r) { return Change(a, r); });
  // 80 FC 04 00 is the counter command; the other forms of FC stay with
  // the part that registered them.
  CSimToken::Instruction vendor = token_.InstructionFor(0xFC);
  token_.RegisterInstruction(0xFC, [this, vendor](const Apdu& a, Bytes* r) -> uint16_t {
    if (a.cla == 0x80 && a.p1 == 0x04) return Counter(a, r);
    return vendor ? vendor(a, r) : 0x6D00;
  });
  token_.AddPowerUpHook([this] { userVerified_ = false; });
  application.AddResetHook([this] { Reset(); });
}

// Erasing a counter refills it, because TriesLeft reads a missing entry as the full number of
// tries.
void CSimPins::Reset() {
  CTokenState& state = token_.State();
  state.Erase(TriesEntry(kUserReference));
  state.Erase(TriesEntry(kSoReference));
  state.Erase(kExpiredEntry);
  userVerified_ = false;
}

uint8_t CSimPins::TriesLeft(uint8_t reference) const {
  Bytes tries = token_.State().Get(TriesEntry(reference));
  // An entry of the wrong size also counts as full, and a stored value above the maximum is cut
  // down to it.
  return tries.size() == 1 ? std::min(tries[0], kMaxTries) : kMaxTries;
}

bool CSimPins::SetTriesLeft(uint8_t reference, uint8_t tries) {
  return token_.State().Set(TriesEntry(reference), {tries});
}

// A blocked PIN is refused before the comparison, so even the right one no longer helps. With 3
// tries left a wrong PIN gives 63C2; with 1 left it gives 63C0, and the next attempt 6983. A right
// PIN restores the full count.
uint16_t CSimPins::Check(uint8_t reference, const Bytes& pin) {
  uint8_t left = TriesLeft(reference);
  if (left == 0) return kSwPinBlocked;
  Bytes stored = token_.State().Get(PinEntry(reference));
  const CBytesWiper wipeStored{&stored};
  if (pin != stored) {
    --left;
    // The lowered count is stored before the answer goes out; if that fails, the caller gets 6581
    // instead of a count that was not kept.
    if (!SetTriesLeft(reference, left)) return kSwMemoryFailure;
    return static_cast<uint16_t>(0x63C0 | left);
  }
  if (!SetTriesLeft(reference, kMaxTries)) return kSwMemoryFailure;
  return kSwOk;
}

uint16_t CSimPins::Verify(const CSimToken::Apdu& apdu, Bytes*) {
  if (apdu.cla != 0x84 && apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 != 0x0B || !KnownReference(apdu.p2)) return kSwWrongParameters;
  const uint8_t reference = apdu.p2;
  if (!token_.State().Has(PinEntry(reference))) return kSwNoReferenceData;
  // Cleared before the unwrapping, so the user counts as unverified after a bad block and during a
  // wait. Verifying the SO PIN leaves the flag alone.
  if (reference == kUserReference) userVerified_ = false;
  // The challenge is used up now; the PIN is checked when the command runs,
  // which may be after a press.
  auto pin = std::make_shared<CWipedPin>();
  if (!token_.UnwrapPinBlock(apdu.data, &pin->bytes)) return kSwWrongData;
  auto verify = [this, reference, pin] {
    uint16_t sw = Check(reference, pin->bytes);
    if (sw == kSwOk && reference == kUserReference) {
      // An expired PIN still has to be right to get here, and its tries are refilled, but the user
      // stays unverified until Change sets a new PIN.
      if (token_.State().Has(kExpiredEntry)) return kSwPinExpired;
      userVerified_ = true;
    }
    return sw;
  };
  return confirm_ ? button_.Wait(verify) : verify();
}

uint16_t CSimPins::Change(const CSimToken::Apdu& apdu, Bytes*) {
  if (apdu.cla != 0x84 && apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 != 0x0B || !KnownReference(apdu.p2)) return kSwWrongParameters;
  const uint8_t reference = apdu.p2;
  if (!token_.State().Has(PinEntry(reference))) return kSwNoReferenceData;
  Bytes data;
  if (!token_.UnwrapPinBlock(apdu.data, &data)) return kSwWrongData;
  // [old length][old PIN][new length][new PIN], nothing after it.
  if (data.empty() || data.size() < 2u + data[0]) return kSwWrongData;
  // The size test above guarantees the byte read next: an old length of 6 needs at least 8 bytes,
  // and index 7 holds the new length. With a new PIN of 6 as well, the total must be exactly 14.
  const size_t oldLength = data[0];
  const size_t newLength = data[1 + oldLength];
  if (data.size() != 2 + oldLength + newLength || newLength < kMinPinLength ||
      newLength > kMaxPinLength)
    return kSwWrongData;
  auto oldPin = std::make_shared<CWipedPin>();
  auto newPin = std::make_shared<CWipedPin>();
  oldPin->bytes.assign(data.begin() + 1, data.begin() + 1 + static_cast<long>(oldLength));
  newPin->bytes.assign(data.end() - static_cast<long>(newLength), data.end());
  WipeBytes(&data);
  auto change = [this, reference, oldPin, newPin] {
    // A wrong old PIN costs a try here just as in Verify, and a blocked PIN cannot be changed.
    uint16_t sw = Check(reference, oldPin->bytes);
    if (sw != kSwOk) return sw;
    if (!token_.State().Set(PinEntry(reference), newPin->bytes)) return kSwMemoryFailure;
    if (reference == kUserReference) {
      // Expiry is lifted only after the new PIN is stored. The change also counts as a
      // verification, so no separate Verify is needed.
      token_.State().Erase(kExpiredEntry);
      userVerified_ = true;
    }
    return kSwOk;
  };
  return confirm_ ? button_.Wait(change) : change();
}

uint16_t CSimPins::Counter(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.p2 != 0x00) return kSwWrongParameters;
  if (apdu.data.size() != 2 || apdu.data[1] != 0x0B) return kSwWrongLength;
  // The data 11 0B asks about the user PIN. The answer is one byte, the maximum in the high half
  // and the tries left in the low half: a maximum of 8 with 3 left would read 83.
  const uint8_t reference = apdu.data[0];
  if (!KnownReference(reference)) return kSwWrongParameters;
  if (!token_.State().Has(PinEntry(reference))) return kSwNoReferenceData;
  *answer = {static_cast<unsigned char>(kMaxTries << 4 | TriesLeft(reference))};
  return kSwOk;
}

bool CSimPins::Control(const std::vector<std::string>& words, std::string* reply) {
  if (words.empty() || words[0] != "pin") return false;
  const std::string action = words.size() > 1 ? words[1] : "";
  if (action == "confirm" && words.size() > 2 && (words[2] == "on" || words[2] == "off")) {
    // Decides how later commands run; an operation already waiting for its press is not affected.
    confirm_ = words[2] == "on";
    *reply = "ok";
  } else if (action == "expire") {
    if (!token_.State().Has(PinEntry(kUserReference)))
      *reply = "err no user PIN";
    else
      *reply = token_.State().Set(kExpiredEntry, {1}) ? "ok" : "err not saved";
  } else if (action == "tries") {
    *reply = "ok user=" + std::to_string(TriesLeft(kUserReference)) +
             " so=" + std::to_string(TriesLeft(kSoReference));
  } else {
    *reply = "err bad pin line";
  }
  return true;
}
