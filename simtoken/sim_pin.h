// The simulated token's PINs: VERIFY and CHANGE REFERENCE DATA with the PIN
// wrapped under the transport key, the try counters and the security state
// that private-key operations need. Counters live in the state file.
#ifndef VO_SIMTOKEN_SIM_PIN_H
#define VO_SIMTOKEN_SIM_PIN_H

#include <string>
#include <vector>

#include "sim_application.h"
#include "sim_button.h"
#include "sim_token.h"

class CSimPins {
 public:
  using Bytes = CSimToken::Bytes;

  static constexpr uint8_t kMaxTries = 6;
  static constexpr size_t kMinPinLength = 4;
  static constexpr size_t kMaxPinLength = 20;

  CSimPins(CSimToken& token, CSimApplication& application, CSimButton& button);

  // Whether the user PIN was verified since the last power-up.
  bool UserVerified() const { return userVerified_; }

  // Control lines: "pin confirm on|off" (VERIFY and CHANGE wait for the
  // button), "pin expire" (the user PIN must be changed), "pin tries".
  bool Control(const std::vector<std::string>& words, std::string* reply);

 private:
  uint16_t Verify(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Change(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Counter(const CSimToken::Apdu& apdu, Bytes* answer);
  // Compares a PIN with the stored one and keeps the counter.
  uint16_t Check(uint8_t reference, const Bytes& pin);
  uint8_t TriesLeft(uint8_t reference) const;
  bool SetTriesLeft(uint8_t reference, uint8_t tries);
  void Reset();

  CSimToken& token_;
  CSimButton& button_;
  bool confirm_ = false;
  bool userVerified_ = false;
};

#endif
