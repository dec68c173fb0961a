/*
 * Runs the RSA commands as a session: 22 selects a use, an algorithm and a key, and the
 * generating, signing and deciphering commands refuse to run under another use. Key parts live in
 * the token state, while the session lives in members that ClearSession empties. Signing takes a
 * hash or a whole document first, then a verified user PIN. A result that cannot leave with its
 * own command is parked in confirmedSignature_, deciphered_ or response_, and 38, 5E or C0 hands
 * it out once.
 */
#include "sim_keys.h"

#include <algorithm>

#include "digest.h"
#include "digest_info.h"
#include "sign_data.h"
#include "sim_transport_key.h"

namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;
constexpr uint16_t kSwConditionsNotSatisfied = 0x6985;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwNotEnoughMemory = 0x6A84;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwNoReferenceData = 0x6A88;
constexpr uint16_t kSwClassNotSupported = 0x6E00;
constexpr uint16_t kSwMemoryFailure = 0x6581;
constexpr uint16_t kSwConfirmTimedOut = 0x6F87;
// Has the same value as kSwSecurityNotSatisfied, so a caller can tell the two apart only by
// whether 80 5E then returns data.
constexpr uint16_t kSwFetchDeciphered = 0x6982;

constexpr uint8_t kRawAlgorithm = 0x72;  // 36 bytes of MD5 and SHA-1, no DigestInfo
constexpr uint8_t kDecipherAlgorithm = 0x80;
constexpr size_t kRawHashLength = 36;

// The hash algorithms the token signs with: algorithm reference, the
// mechanism whose DigestInfo goes in front, the hash.
struct SignAlgorithm {
  uint8_t reference;
  CK_MECHANISM_TYPE mechanism;
  HashAlgorithm hash;
};
const SignAlgorithm kSignAlgorithms[] = {
    {0x32, CKM_MD5_RSA_PKCS, HashAlgorithm::kMd5},
    {0x12, CKM_SHA1_RSA_PKCS, HashAlgorithm::kSha1},
    {0xF2, CKM_SHA256_RSA_PKCS, HashAlgorithm::kSha256},
    {0xC2, CKM_SHA384_RSA_PKCS, HashAlgorithm::kSha384},
    {0xE2, CKM_SHA512_RSA_PKCS, HashAlgorithm::kSha512},
};

const SignAlgorithm* FindSignAlgorithm(uint8_t reference) {
  for (const SignAlgorithm& row : kSignAlgorithms)
    if (row.reference == reference) return &row;
  return nullptr;
}

// Zero means an unknown algorithm. SetEnvironment refuses such a reference, so Hash compares
// against a real length: 36 for 72, 32 for F2.
size_t HashLength(uint8_t reference) {
  if (reference == kRawAlgorithm) return kRawHashLength;
  const SignAlgorithm* row = FindSignAlgorithm(reference);
  return row == nullptr ? 0 : CHashFunction(row->hash).Size();
}

// Key 02 gives names such as "key-02-modulus". The longest one, with "private-exponent", has 23
// characters and fits the buffer.
std::string KeyEntry(uint8_t keyId, const char* part) {
  char name[32];
  snprintf(name, sizeof name, "key-%02x-%s", keyId, part);
  return name;
}

// Reset and WhatIsNotWhole walk this list, while LoadKey and StoreKey spell the names out. A part
// added there but not here would survive a reset and go unnoticed when missing.
const char* const kKeyParts[] = {"modulus", "public-exponent", "private-exponent", "prime1",
                                 "prime2"};

bool ValidKeyId(uint8_t keyId) {
  return keyId >= CSimKeys::kFirstKeyId && keyId < CSimKeys::kFirstKeyId + CSimKeys::kKeyPlaces;
}

// PKCS#1 v1.5 signature: 00 01 FF.. 00 and the DigestInfo with the hash.
bool SignBlock(const RsaPrivateKeyBytes& key, uint8_t algorithm, const CSimToken::Bytes& hash,
               CSimToken::Bytes* signature) {
  CSimToken::Bytes info;
  if (algorithm == kRawAlgorithm) {
    info = hash;
  } else {
    const SignAlgorithm* row = FindSignAlgorithm(algorithm);
    if (row == nullptr ||
        BuildDigestInfo(row->mechanism, hash.data(), hash.size(), false, &info) != CKR_OK)
      return false;
  }
  const size_t k = key.modulus.size();
  // The 11 bytes are the three fixed ones and at least eight of FF padding. With a 128-byte
  // modulus and the 36 raw bytes, 47 fit easily: the separator lands at index 91 and 89 bytes of
  // FF remain between.
  if (info.size() + 11 > k) return false;
  CSimToken::Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[k - info.size() - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<long>(info.size()));
  signature->assign(k, 0);
  return RsaPrivateOperation(key, block.data(), k, signature->data()) == kRsaOk;
}

}  // namespace

CSimKeys::CSimKeys(CSimToken& token, CSimApplication& application, CSimPins& pins,
                   CSimButton& button)
    : token_(token), pins_(pins), button_(button) {
  using Apdu = CSimToken::Apdu;
  token_.RegisterInstruction(0x22, [this](const Apdu& a, Bytes* r) { return SetEnvironment(a, r); });
  token_.RegisterInstruction(0x46, [this](const Apdu& a, Bytes* r) { return Generate(a, r); });
  token_.RegisterInstruction(0x2A, [this](const Apdu& a, Bytes* r) { return Operation(a, r); });
  token_.RegisterInstruction(0x38, [this](const Apdu& a, Bytes* r) { return FetchSignature(a, r); });
  token_.RegisterInstruction(0x5E, [this](const Apdu& a, Bytes* r) { return FetchDeciphered(a, r); });
  token_.RegisterInstruction(0xC0, [this](const Apdu& a, Bytes* r) { return GetResponse(a, r); });
  // 80 E6 2B, 1B and 2A read keys; the other forms of E6 stay where they are.
  CSimToken::Instruction keyData = token_.InstructionFor(0xE6);
  // keyData was read before this registration, so the other forms of E6 reach only a handler that
  // was registered before this object was constructed. With none, they get 6D00.
  token_.RegisterInstruction(0xE6, [this, keyData](const Apdu& a, Bytes* r) -> uint16_t {
    if (a.cla == 0x80 && (a.p1 == 0x2B || a.p1 == 0x1B || a.p1 == 0x2A)) return ReadKey(a, r);
    return keyData ? keyData(a, r) : 0x6D00;
  });
  token_.AddPowerUpHook([this] { ClearSession(); });
  application.AddResetHook([this] { Reset(); });
}

// Leaves displayText_, decipherReply_ and confirmDecipher_ alone: the display text and the two
// settings made by control lines last through power-ups and resets.
void CSimKeys::ClearSession() {
  use_ = Use::kNone;
  algorithm_ = keyId_ = 0;
  hash_.clear();
  document_.clear();
  documentComplete_ = false;
  confirmedSignature_.clear();
  deciphered_.clear();
  response_.clear();
}

void CSimKeys::Reset() {
  for (uint8_t keyId = kFirstKeyId; keyId < kFirstKeyId + kKeyPlaces; ++keyId)
    for (const char* part : kKeyParts) token_.State().Erase(KeyEntry(keyId, part));
  ClearSession();
}

// The modulus alone decides whether a key place is occupied; the other parts are read without a
// check, which relies on keys being stored whole.
bool CSimKeys::LoadKey(uint8_t keyId, RsaPrivateKeyBytes* key) const {
  const CTokenState& state = token_.State();
  if (!ValidKeyId(keyId) || !state.Has(KeyEntry(keyId, "modulus"))) return false;
  key->modulus = state.Get(KeyEntry(keyId, "modulus"));
  key->publicExponent = state.Get(KeyEntry(keyId, "public-exponent"));
  key->privateExponent = state.Get(KeyEntry(keyId, "private-exponent"));
  key->prime1 = state.Get(KeyEntry(keyId, "prime1"));
  key->prime2 = state.Get(KeyEntry(keyId, "prime2"));
  return true;
}

// The chain stops at the first entry that cannot be set, and Commit is reached only when all five
// were. Storing into an occupied place overwrites the key there.
bool CSimKeys::StoreKey(uint8_t keyId, const RsaPrivateKeyBytes& key) {
  CTokenState& state = token_.State();
  CTokenState::Change change(state);
  return state.Set(KeyEntry(keyId, "public-exponent"), key.publicExponent) &&
         state.Set(KeyEntry(keyId, "private-exponent"), key.privateExponent) &&
         state.Set(KeyEntry(keyId, "prime1"), key.prime1) &&
         state.Set(KeyEntry(keyId, "prime2"), key.prime2) &&
         state.Set(KeyEntry(keyId, "modulus"), key.modulus) && change.Commit();
}

std::string CSimKeys::WhatIsNotWhole(const CTokenState& state) {
  for (uint8_t keyId = kFirstKeyId; keyId < kFirstKeyId + kKeyPlaces; ++keyId) {
    std::string there, missing;
    for (const char* part : kKeyParts) {
      const std::string entry = KeyEntry(keyId, part);
      if (!state.Has(entry))
        missing = entry;
      else if (there.empty() || state.LineOf(entry) < state.LineOf(there))
        there = entry;
    }
    // A place with no parts at all is simply free, not damaged.
    if (there.empty()) continue;
    const std::string at = "line " + std::to_string(state.LineOf(there)) + " '" + there + "'";
    if (!missing.empty()) return at + " is there but not '" + missing + "'";
    if (!state.Has("application")) return at + " is there but not 'application'";
  }
  return "";
}

uint16_t CSimKeys::SetEnvironment(const CSimToken::Apdu& apdu, Bytes*) {
  if (apdu.cla != 0x00) return kSwClassNotSupported;
  const Bytes& d = apdu.data;
  Use use;
  uint8_t algorithm = 0, keyId = 0;
  if (apdu.p1 == 0x41 && apdu.p2 == 0xB6) {
    // 80 01 alg 84 02 kid 23: RSA keys only, no SM2 on this token.
    if (d.size() != 7 || d[0] != 0x80 || d[1] != 0x01 || d[3] != 0x84 || d[4] != 0x02 ||
        d[6] != 0x23 || HashLength(d[2]) == 0)
      return kSwWrongData;
    // The data 80 01 F2 84 02 03 23 selects SHA-256 signing with key 03.
    use = Use::kSign;
    algorithm = d[2];
    keyId = d[5];
  } else if (apdu.p1 == 0x81 && apdu.p2 == 0xB8) {
    if (d.size() != 7 || d[0] != 0x80 || d[1] != 0x01 || d[2] != kDecipherAlgorithm ||
        d[3] != 0x84 || d[4] != 0x02 || d[6] != 0x23)
      return kSwWrongData;
    use = Use::kDecipher;
    algorithm = d[2];
    keyId = d[5];
  } else if (apdu.p1 == 0x01 && apdu.p2 == 0xB8) {
    // Only the key place of a generation; keys are not imported.
    if (d.size() != 4 || d[0] != 0x84 || d[1] != 0x02 || d[3] != 0x23) return kSwWrongData;
    use = Use::kGenerate;
    keyId = d[2];
  } else {
    return kSwWrongParameters;
  }
  // Only the range is checked, because a generation needs to name a free place. Signing or
  // deciphering with an empty place fails later with 6A88, when LoadKey finds nothing.
  if (!ValidKeyId(keyId)) return kSwWrongData;
  // The members change only from here on, so a refused command leaves the previous environment and
  // its unfetched results usable. An accepted one drops them, even if it selects the same key
  // again.
  ClearSession();
  use_ = use;
  algorithm_ = algorithm;
  keyId_ = keyId;
  return kSwOk;
}

uint16_t CSimKeys::Generate(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  if (apdu.data.size() != 2) return kSwWrongLength;
  // The key place comes from the environment, not from this command. The environment stays
  // selected after success, so repeating the command replaces the key just generated.
  if (use_ != Use::kGenerate) return kSwConditionsNotSatisfied;
  if (!pins_.UserVerified()) return kSwSecurityNotSatisfied;
  // The length is big-endian: 08 00 asks for 2048 bits. Steps of 256 allow 1024, 1280, 1536, 1792
  // and 2048.
  const unsigned bits = static_cast<unsigned>(apdu.data[0] << 8 | apdu.data[1]);
  if (bits < 1024 || bits > 2048 || bits % 256 != 0) return kSwWrongData;
  RsaPrivateKeyBytes key;
  if (!RsaGenerateKey(bits, &key)) return kSwMemoryFailure;
  if (!StoreKey(keyId_, key)) return kSwMemoryFailure;
  *answer = PublicKeyAnswer(key.publicExponent, key.modulus);
  return kSwOk;
}

// Only a document piece may come with CLA 10, which announces more pieces, so its test stands
// before the general class check. The other operations get 6E00 with that class.
uint16_t CSimKeys::Operation(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.p1 == 0x90 && apdu.p2 == 0x81 && apdu.cla == 0x00) return Hash(apdu);
  if (apdu.p1 == 0x90 && apdu.p2 == 0x80 && (apdu.cla == 0x00 || apdu.cla == 0x10))
    return DocumentPiece(apdu);
  if (apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 == 0x9E && apdu.p2 == 0x00) return ComputeSignature(apdu, answer);
  if (apdu.p1 == 0x80 && apdu.p2 == 0x86) return Decipher(apdu, answer);
  return kSwWrongParameters;
}

// A ready-made hash discards any document collected so far. With documentComplete_ false,
// ComputeSignature signs it at once instead of waiting for the button.
uint16_t CSimKeys::Hash(const CSimToken::Apdu& apdu) {
  if (use_ != Use::kSign) return kSwConditionsNotSatisfied;
  if (apdu.data.size() != HashLength(algorithm_)) return kSwWrongLength;
  hash_ = apdu.data;
  document_.clear();
  documentComplete_ = false;
  return kSwOk;
}

uint16_t CSimKeys::DocumentPiece(const CSimToken::Apdu& apdu) {
  // The raw algorithm has no row in kSignAlgorithms. Refusing it here, after SetEnvironment has
  // refused unknown references, is what keeps the row looked up below from being null.
  if (use_ != Use::kSign || algorithm_ == kRawAlgorithm) return kSwConditionsNotSatisfied;
  if (apdu.data.empty()) return kSwWrongLength;
  // A document already hashed is finished: the next piece starts a new one instead of extending
  // it.
  if (documentComplete_) {
    document_.clear();
    documentComplete_ = false;
  }
  // While pieces are still arriving there is no hash, so a signature asked for too early gets 6985
  // rather than covering an older hash.
  hash_.clear();
  // Tested before the insert, so document_ never grows past the limit. With 65000 bytes held, a
  // piece of 536 still fits, while one of 600 drops everything, and the next piece begins a new
  // document.
  if (document_.size() + apdu.data.size() > kMaxDocument) {
    document_.clear();
    return kSwNotEnoughMemory;
  }
  document_.insert(document_.end(), apdu.data.begin(), apdu.data.end());
  if (apdu.cla == 0x10) return kSwOk;  // more pieces follow

  // The whole document: the token shows it and hashes it itself.
  std::string text;
  if (!SignDataDisplayText(document_.data(), document_.size(), &text)) {
    document_.clear();
    return kSwWrongData;
  }
  // Kept for the "display" control line. A document that cannot be shown leaves the text of the
  // previous one in place.
  displayText_ = text;
  const SignAlgorithm* row = FindSignAlgorithm(algorithm_);
  CHashFunction hash(row->hash);
  // HashOnce writes into this buffer, so it has to have the full digest size beforehand.
  hash_.assign(hash.Size(), 0);
  if (!HashOnce(row->hash, document_.data(), document_.size(), hash_.data())) {
    document_.clear();
    hash_.clear();
    return 0x6F00;
  }
  // Set only once hash_ holds the digest of the whole document; this flag is what makes
  // ComputeSignature ask for a press.
  documentComplete_ = true;
  return kSwOk;
}

// The checks up to the length test leave the hash in place, so a caller refused for a missing PIN
// can verify it and repeat this command without sending the hash again.
uint16_t CSimKeys::ComputeSignature(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (use_ != Use::kSign || hash_.empty()) return kSwConditionsNotSatisfied;
  if (!pins_.UserVerified()) return kSwSecurityNotSatisfied;
  RsaPrivateKeyBytes key;
  if (!LoadKey(keyId_, &key)) return kSwNoReferenceData;
  // An le of 0 sets no limit. Otherwise the signature must fit: a 2048-bit key yields 256 bytes,
  // so an le of 128 is refused.
  if (apdu.le != 0 && apdu.le < key.modulus.size()) return kSwWrongLength;
  // Copies are taken because the members are cleared next: a hash serves for one attempt at a
  // signature, even if the attempt fails or the press never comes.
  const Bytes hash = hash_;
  const uint8_t algorithm = algorithm_;
  const bool document = documentComplete_;
  hash_.clear();
  document_.clear();
  documentComplete_ = false;
  if (!document) return SignBlock(key, algorithm, hash, answer) ? kSwOk : kSwWrongData;
  // A transaction is signed only once its owner pressed the button.
  confirmedSignature_.clear();
  // The closure owns its key, algorithm and hash, so selecting another environment during the wait
  // does not change what gets signed. The signature goes to confirmedSignature_, since a press has
  // no answer of its own to carry it.
  return button_.Wait([this, key, algorithm, hash] {
    return SignBlock(key, algorithm, hash, &confirmedSignature_) ? kSwOk : kSwWrongData;
  });
}

uint16_t CSimKeys::FetchSignature(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  // Tested before the empty signature so that a timeout is told apart as 6F87; after a cancel, or
  // before the press, the caller gets 6985.
  if (button_.GetOutcome() == CSimButton::Outcome::kTimedOut) return kSwConfirmTimedOut;
  if (confirmedSignature_.empty()) return kSwConditionsNotSatisfied;
  answer->swap(confirmedSignature_);
  // The swap moved the former content of answer in here. Clearing it makes a second fetch fail
  // instead of returning that.
  confirmedSignature_.clear();
  return kSwOk;
}

uint16_t CSimKeys::Decipher(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (use_ != Use::kDecipher) return kSwConditionsNotSatisfied;
  // Earlier results go before the checks that follow, so after a failed attempt a fetch cannot
  // return the plaintext of a previous one.
  deciphered_.clear();
  response_.clear();
  // Without the PIN there is nothing to fetch either: 80 5E finds nothing.
  if (!pins_.UserVerified()) return kSwSecurityNotSatisfied;
  RsaPrivateKeyBytes key;
  if (!LoadKey(keyId_, &key)) return kSwNoReferenceData;
  if (apdu.data.size() != key.modulus.size()) return kSwWrongLength;
  // The result is as long as the modulus, and no padding is removed here; the caller receives the
  // whole block.
  Bytes result(key.modulus.size());
  if (RsaPrivateOperation(key, apdu.data.data(), apdu.data.size(), result.data()) != kRsaOk)
    return kSwWrongData;
  if (!confirmDecipher_) return Deliver(result, answer);
  // After the press the result waits to be fetched.
  return button_.Wait([this, result]() -> uint16_t {
    // A status word has no room for data, so the direct setting also falls back to fetching after
    // a press. For the same reason the chained setting parks the whole result, not just the second
    // half: 128 bytes are announced as 6180, and 256 as 61FF, the largest count one byte can show.
    if (decipherReply_ != DecipherReply::kChained) {
      deciphered_ = result;
      return kSwFetchDeciphered;
    }
    response_ = result;
    return static_cast<uint16_t>(0x6100 | std::min<size_t>(response_.size(), 0xFF));
  });
}

uint16_t CSimKeys::Deliver(const Bytes& result, Bytes* answer) {
  switch (decipherReply_) {
    case DecipherReply::kDirect:
      *answer = result;
      return kSwOk;
    case DecipherReply::kFetch:
      deciphered_ = result;
      return kSwFetchDeciphered;
    case DecipherReply::kChained: {
      // The first half now, the rest through GET RESPONSE.
      size_t first = result.size() / 2;
      // A 256-byte result sends 128 bytes now and announces the other 128 with 6180.
      answer->assign(result.begin(), result.begin() + static_cast<long>(first));
      response_.assign(result.begin() + static_cast<long>(first), result.end());
      return static_cast<uint16_t>(0x6100 | std::min<size_t>(response_.size(), 0xFF));
    }
  }
  return kSwWrongData;
}

uint16_t CSimKeys::FetchDeciphered(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  if (deciphered_.empty()) return kSwConditionsNotSatisfied;
  answer->swap(deciphered_);
  deciphered_.clear();
  return kSwOk;
}

uint16_t CSimKeys::GetResponse(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  if (response_.empty()) return kSwConditionsNotSatisfied;
  // An le of 0 asks for up to 256 bytes. With 200 bytes waiting and an le of 128, 128 go out, 72
  // stay, and the status is 6148.
  size_t n = std::min(response_.size(), apdu.le == 0 ? size_t{256} : apdu.le);
  answer->assign(response_.begin(), response_.begin() + static_cast<long>(n));
  response_.erase(response_.begin(), response_.begin() + static_cast<long>(n));
  if (response_.empty()) return kSwOk;
  return static_cast<uint16_t>(0x6100 | std::min<size_t>(response_.size(), 0xFF));
}

uint16_t CSimKeys::ReadKey(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.p1 == 0x2A) {
    // The key-place probe: 01 to 08 exist.
    return apdu.p2 >= 1 && apdu.p2 <= kKeyPlaces ? kSwOk : kSwNoReferenceData;
  }
  if (apdu.p1 == 0x1B) return kSwNoReferenceData;  // no SM2 keys on this token
  // Here P2 is a key id from 02 to 09, unlike the probe above, which counts places from 01. No PIN
  // is asked for, since only the public exponent and the modulus go out.
  RsaPrivateKeyBytes key;
  if (!LoadKey(apdu.p2, &key)) return kSwNoReferenceData;
  *answer = PublicKeyAnswer(key.publicExponent, key.modulus);
  return kSwOk;
}

// False means the line belongs to another part of the token; a malformed "decipher" line still
// returns true, with an error in the reply.
bool CSimKeys::Control(const std::vector<std::string>& words, std::string* reply) {
  if (words.empty()) return false;
  if (words[0] == "display") {
    std::string text;
    // Line breaks are written as escapes so that the reply stays on one line.
    for (char c : displayText_) {
      if (c == '\n')
        text += "\\n";
      else if (c == '\r')
        text += "\\r";
      else
        text += c;
    }
    *reply = "ok " + text;
    return true;
  }
  if (words[0] != "decipher") return false;
  const std::string action = words.size() > 1 ? words[1] : "";
  *reply = "ok";
  if (action == "direct") {
    decipherReply_ = DecipherReply::kDirect;
  } else if (action == "fetch") {
    decipherReply_ = DecipherReply::kFetch;
  } else if (action == "chain") {
    decipherReply_ = DecipherReply::kChained;
  } else if (action == "confirm" && words.size() > 2 && (words[2] == "on" || words[2] == "off")) {
    // Read when a decipher command runs, so a change does not affect one already waiting.
    // decipherReply_, in contrast, is read again at the press.
    confirmDecipher_ = words[2] == "on";
  } else {
    *reply = "err bad decipher line";
  }
  return true;
}
