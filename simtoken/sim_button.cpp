/*
 * Holds one pending button press for the whole token. A command hands its remaining work to Wait
 * and answers 9001; the work runs later inside End, when a control line or a poll of 80 36 ends
 * the wait. No timer runs here: elapsed time is compared only while a poll is being answered. The
 * outcome stays readable by later polls until the next Wait or a power-up.
 */
#include "sim_button.h"

namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwClassNotSupported = 0x6E00;
constexpr uint16_t kSwWrongParameters = 0x6A86;

// Flags of the button-status answer.
constexpr unsigned char kFlagConfirmed = 0x01;
constexpr unsigned char kFlagTimedOut = 0x04;
constexpr unsigned char kFlagCancelled = 0x08;

const char* OutcomeName(CSimButton::Outcome outcome) {
  switch (outcome) {
    case CSimButton::Outcome::kIdle: return "idle";
    case CSimButton::Outcome::kWaiting: return "waiting";
    case CSimButton::Outcome::kConfirmed: return "confirmed";
    case CSimButton::Outcome::kTimedOut: return "timed-out";
    case CSimButton::Outcome::kCancelled: return "cancelled";
  }
  return "?";
}

}  // namespace

CSimButton::CSimButton(CSimToken& token, const Options& options) : options_(options) {
  token.RegisterInstruction(0x36, [this](const CSimToken::Apdu& a, Bytes* r) {
    return Status(a, r);
  });
  // A power-up drops a waiting operation without running it, so a press that comes afterwards
  // finds nothing to end.
  token.AddPowerUpHook([this] {
    outcome_ = Outcome::kIdle;
    onPress_ = nullptr;
  });
}

// A new wait replaces one that is still running; the earlier operation is then destroyed without
// having run.
uint16_t CSimButton::Wait(Operation onPress) {
  onPress_ = std::move(onPress);
  outcome_ = Outcome::kWaiting;
  confirmedStatus_ = 0;
  started_ = std::chrono::steady_clock::now();
  return kSwWaiting;
}

// Ends a wait once: a cancel after a press finds outcome_ changed already and gets false. The
// operation runs on a press only, and before outcome_ leaves kWaiting.
bool CSimButton::End(Outcome outcome) {
  if (outcome_ != Outcome::kWaiting) return false;
  if (outcome == Outcome::kConfirmed) confirmedStatus_ = onPress_ ? onPress_() : kSwOk;
  // Releases the closure on cancel and timeout too, so what it captured, such as a PIN, does not
  // outlive the wait.
  onPress_ = nullptr;
  outcome_ = outcome;
  return true;
}

uint16_t CSimButton::Status(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  if (outcome_ == Outcome::kWaiting) {
    if (options_.pressAtOnce) {
      End(Outcome::kConfirmed);
    } else if (std::chrono::steady_clock::now() - started_ >=
               std::chrono::seconds(options_.timeoutSeconds)) {
      End(Outcome::kTimedOut);
    }
  }
  unsigned char flags = 0;
  // A press whose operation gave 9000 is answered 01 90 00, a timeout 04 00 00, and a running wait
  // 00 00 00.
  uint16_t status = 0;
  switch (outcome_) {
    case Outcome::kConfirmed:
      flags = kFlagConfirmed;
      status = confirmedStatus_;
      break;
    case Outcome::kTimedOut: flags = kFlagTimedOut; break;
    case Outcome::kCancelled: flags = kFlagCancelled; break;
    default: break;
  }
  *answer = {flags, static_cast<unsigned char>(status >> 8),
             static_cast<unsigned char>(status & 0xFF)};
  return kSwOk;
}

bool CSimButton::Control(const std::vector<std::string>& words, std::string* reply) {
  if (words.empty() || words[0] != "button") return false;
  const std::string action = words.size() > 1 ? words[1] : "";
  if (action == "press" || action == "cancel" || action == "timeout") {
    Outcome outcome = action == "press"    ? Outcome::kConfirmed
                      : action == "cancel" ? Outcome::kCancelled
                                           : Outcome::kTimedOut;
    *reply = End(outcome) ? "ok" : "err not waiting";
  } else if (action == "auto" && words.size() > 2 && (words[2] == "on" || words[2] == "off")) {
    options_.pressAtOnce = words[2] == "on";
    *reply = "ok";
  } else if (action == "state") {
    *reply = std::string("ok ") + OutcomeName(outcome_);
  } else {
    *reply = "err bad button line";
  }
  return true;
}
