// A run of PKCS#11 calls, as an application makes them, read from a fuzz
// input: the fuzz target of the exported functions plays it, and the
// program that makes the seed corpus writes such runs.
//
// Input: calls to its end, each one operation byte (CallOp) followed by its
// arguments:
//   template:  count u8 (mod 9), then per entry: type u8 (an index into
//              kScriptAttributeTypes; 0xFF: a raw type, u32 big-endian
//              follows), kind u8 (ValueKind) and the value: kULong u32,
//              kBool u8, kBytes length u16 then the bytes, kShortBytes
//              length u8 (mod 16) then the bytes, kNull claimed length u8,
//              kNested a template of its own (one level deep);
//   object:    u8: an object this run made (index mod their number), or
//              with 0xFF a raw handle u16 (only where a call reads);
//   mechanism: u8: an index into the token's mechanism list; 0xFF a raw
//              type u32; then its parameter as a value (kind u8 + value);
//   output:    u8: 0 no buffer (a length query), 1 the length the last
//              query answered, 2 that less one, 3 4096 bytes, else that
//              many bytes;
//   outputs:   count u8 (mod 3, plus 1), then that many outputs: the calls
//              that end an operation, each ending it unless it was a
//              length query or its buffer was too small;
//   data:      length u16 then the bytes.
// A call's arguments are all read before it is made, so a refusal leaves
// the rest of the run as it was written.
// Every buffer handed to the module has exactly the length claimed for it.
#ifndef VO_FUZZ_P11_CALL_SCRIPT_H
#define VO_FUZZ_P11_CALL_SCRIPT_H

#include <cstdint>
#include <vector>

#include "vo_cryptoki.h"

enum class CallOp : uint8_t {
  kCreate = 0,       // template
  kGetAttributes,    // object, count u8 (mod 9), per entry: type u8 (as above), output
  kSetAttributes,    // object, template
  kCopy,             // object, template
  kFind,             // template, max u8 (mod 8), rounds u8 (mod 4)
  kDestroy,          // object
  kGenerateKey,      // mechanism, template
  kCipher,           // decrypt u8 (bit 0), mechanism, object, parts u8 (mod 4, 0: a
                     // single call), data per part (and an output after each when
                     // parts > 0), outputs
  kDigest,           // mechanism, parts u8 (mod 4); parts 0: data; else per part a
                     // u8 (bit 7: a key, object follows; else data); outputs
  kSign,             // how u8 (mod 4: sign, verify, sign-recover, verify-recover),
                     // mechanism, object, parts u8 (mod 4, not for recovery), data
                     // per part (one for parts 0), then verify: signature data;
                     // else outputs
  kWrap,             // mechanism, wrapping object, object, outputs
  kUnwrap,           // mechanism, unwrapping object, data, template
  kObjectSize,       // object
  kRandom,           // length u8, seed data
  kGenerateKeyPair,  // mechanism, public template, private template
  kCount
};

enum class ValueKind : uint8_t { kULong = 0, kBool, kBytes, kShortBytes, kNull, kNested, kCount };

// The attribute types the module knows, and a few it does not.
static const CK_ATTRIBUTE_TYPE kScriptAttributeTypes[] = {
    CKA_CLASS, CKA_TOKEN, CKA_PRIVATE, CKA_LABEL, CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID,
    CKA_CERTIFICATE_TYPE, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_AC_ISSUER, CKA_ATTR_TYPES,
    CKA_TRUSTED, CKA_CERTIFICATE_CATEGORY, CKA_CHECK_VALUE, CKA_KEY_TYPE, CKA_SUBJECT, CKA_ID,
    CKA_SENSITIVE, CKA_ENCRYPT, CKA_DECRYPT, CKA_WRAP, CKA_UNWRAP, CKA_SIGN, CKA_SIGN_RECOVER,
    CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_DERIVE, CKA_START_DATE, CKA_END_DATE, CKA_MODULUS,
    CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
    CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT, CKA_VALUE_BITS, CKA_VALUE_LEN,
    CKA_EXTRACTABLE, CKA_LOCAL, CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE,
    CKA_KEY_GEN_MECHANISM, CKA_MODIFIABLE, CKA_EC_PARAMS, CKA_EC_POINT, CKA_ALWAYS_AUTHENTICATE,
    CKA_WRAP_WITH_TRUSTED, CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_MECHANISM_TYPE,
    CKA_CONTAINER_NAME, CKA_KEY_INDEX, CKA_VENDOR_DEFINED, CKA_PRIME_BITS};
constexpr uint8_t kScriptAttributeTypeCount =
    sizeof kScriptAttributeTypes / sizeof kScriptAttributeTypes[0];
constexpr uint8_t kScriptRaw = 0xFF;

// Writes runs of calls (for the seed corpus).
class CallScriptWriter {
 public:
  CallScriptWriter& Op(CallOp op) { return U8(static_cast<uint8_t>(op)); }
  CallScriptWriter& U8(uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  CallScriptWriter& U16(uint16_t value) { return U8(value >> 8).U8(value & 0xFF); }
  CallScriptWriter& U32(uint32_t value) { return U16(value >> 16).U16(value & 0xFFFF); }
  CallScriptWriter& Data(const std::vector<unsigned char>& data) {
    U16(static_cast<uint16_t>(data.size()));
    bytes_.insert(bytes_.end(), data.begin(), data.end());
    return *this;
  }
  // A template's count, then its entries through the calls below.
  CallScriptWriter& Template(uint8_t count) { return U8(count); }
  CallScriptWriter& Type(CK_ATTRIBUTE_TYPE type) {
    for (uint8_t i = 0; i < kScriptAttributeTypeCount; ++i)
      if (kScriptAttributeTypes[i] == type) return U8(i);
    return U8(kScriptRaw).U32(static_cast<uint32_t>(type));
  }
  CallScriptWriter& ULong(CK_ATTRIBUTE_TYPE type, uint32_t value) {
    return Type(type).Kind(ValueKind::kULong).U32(value);
  }
  CallScriptWriter& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    return Type(type).Kind(ValueKind::kBool).U8(value ? 1 : 0);
  }
  CallScriptWriter& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value) {
    return Type(type).Kind(ValueKind::kBytes).Data(value);
  }
  CallScriptWriter& Kind(ValueKind kind) { return U8(static_cast<uint8_t>(kind)); }
  const std::vector<unsigned char>& Bytes() const { return bytes_; }

 private:
  std::vector<unsigned char> bytes_;
};

#endif
