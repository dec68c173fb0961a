// The simulated token's OK button. A command that needs the user's consent
// answers 9001 and starts a wait; the button-status command (80 36) reports
// how the wait stands. Whoever runs the token presses, cancels or lets the
// wait time out through the control input; in the press-at-once mode the
// first poll finds the button pressed.
#ifndef VO_SIMTOKEN_SIM_BUTTON_H
#define VO_SIMTOKEN_SIM_BUTTON_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim_token.h"

class CSimButton {
 public:
  using Bytes = CSimToken::Bytes;
  // Runs on the press; its status word is the one the button status reports.
  using Operation = std::function<uint16_t()>;

  enum class Outcome { kIdle, kWaiting, kConfirmed, kTimedOut, kCancelled };

  struct Options {
    bool pressAtOnce = false;
    // The token gives up waiting after this long.
    int timeoutSeconds = 60;
  };

  // The status word a command answers when it starts a wait.
  static constexpr uint16_t kSwWaiting = 0x9001;

  CSimButton(CSimToken& token, const Options& options);

  // Starts a wait for onPress; answers kSwWaiting for the command.
  uint16_t Wait(Operation onPress);
  Outcome GetOutcome() const { return outcome_; }

  // Control lines: "button press|cancel|timeout", "button auto on|off",
  // "button state". False when the words are not for the button.
  bool Control(const std::vector<std::string>& words, std::string* reply);

 private:
  uint16_t Status(const CSimToken::Apdu& apdu, Bytes* answer);
  bool End(Outcome outcome);

  Options options_;
  Outcome outcome_ = Outcome::kIdle;
  Operation onPress_;
  uint16_t confirmedStatus_ = 0;
  std::chrono::steady_clock::time_point started_;
};

#endif
