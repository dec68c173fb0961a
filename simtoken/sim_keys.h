// The simulated token's key places: RSA key pairs generated on the token
// (kept in the state file), public keys read back, signing a hash or a
// SignData document that waits for the button, and deciphering with the
// ways the module fetches a result (at once, after 6982, or chained 61xx).
#ifndef VO_SIMTOKEN_SIM_KEYS_H
#define VO_SIMTOKEN_SIM_KEYS_H

#include <string>
#include <vector>

#include "rsa.h"
#include "sim_application.h"
#include "sim_button.h"
#include "sim_pin.h"
#include "sim_token.h"

class CSimKeys {
 public:
  using Bytes = CSimToken::Bytes;

  // Key ids 02 to 09.
  static constexpr uint8_t kFirstKeyId = 0x02;
  static constexpr uint8_t kKeyPlaces = 8;
  // The largest SignData document the token takes.
  static constexpr size_t kMaxDocument = 65536;

  enum class DecipherReply { kDirect, kFetch, kChained };

  CSimKeys(CSimToken& token, CSimApplication& application, CSimPins& pins, CSimButton& button);

  // Control lines: "decipher direct|fetch|chain", "decipher confirm on|off",
  // "display" (the text of the last SignData document).
  bool Control(const std::vector<std::string>& words, std::string* reply);

  // A key of a state read from the file that lacks one of its parts, or
  // the application, with its line; empty when every key is whole.
  static std::string WhatIsNotWhole(const CTokenState& state);

 private:
  enum class Use { kNone, kSign, kDecipher, kGenerate };

  uint16_t SetEnvironment(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Generate(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Operation(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Hash(const CSimToken::Apdu& apdu);
  uint16_t DocumentPiece(const CSimToken::Apdu& apdu);
  uint16_t ComputeSignature(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t Decipher(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t FetchSignature(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t FetchDeciphered(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t GetResponse(const CSimToken::Apdu& apdu, Bytes* answer);
  uint16_t ReadKey(const CSimToken::Apdu& apdu, Bytes* answer);

  // Hands out the result of a deciphering the way the token is set to.
  uint16_t Deliver(const Bytes& result, Bytes* answer);
  bool LoadKey(uint8_t keyId, RsaPrivateKeyBytes* key) const;
  // All parts of the key in one save.
  bool StoreKey(uint8_t keyId, const RsaPrivateKeyBytes& key);
  void ClearSession();
  void Reset();

  CSimToken& token_;
  CSimPins& pins_;
  CSimButton& button_;
  DecipherReply decipherReply_ = DecipherReply::kDirect;
  bool confirmDecipher_ = false;
  std::string displayText_;

  // Power-up state: the security environment and what waits to be fetched.
  Use use_ = Use::kNone;
  uint8_t algorithm_ = 0;
  uint8_t keyId_ = 0;
  Bytes hash_;
  Bytes document_;
  bool documentComplete_ = false;
  Bytes confirmedSignature_;
  Bytes deciphered_;
  Bytes response_;
};

#endif
