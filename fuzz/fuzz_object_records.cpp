// Object records as the token's area files hold them, read into each kind
// of object the store makes. A record that is accepted is written again,
// and what is written reads back into the same record: an object read from
// the token and stored again loses nothing and gains nothing.
#include <functional>
#include <memory>
#include <vector>

#include "cert_object.h"
#include "container_object.h"
#include "data_objects.h"
#include "fuzz_input.h"
#include "object_fakes.h"
#include "rsa_key_objects.h"
#include "secret_key_objects.h"

namespace {

constexpr CK_SLOT_ID kSlotId = 1;

using Factory = std::function<CP11ObjBase*()>;
// The first input byte picks an entry by its remainder, so the order is part of the input format:
// inserting or moving an entry makes saved inputs build a different kind of object.
const Factory kFactories[] = {
    [] { return new CP11Obj_Data(kSlotId); },
    [] { return new CP11Obj_Mech(kSlotId); },
    [] { return new CP11Obj_Container(kSlotId); },
    [] { return new CP11Obj_Cert(kSlotId); },
    [] { return new CP11Obj_RSAPubKey(kSlotId, VO_KEY_INDEX_NONE); },
    [] { return new CP11Obj_RSAPrvKey(kSlotId, VO_KEY_INDEX_NONE); },
    [] { return new CRC2KeyObj(kSlotId); },
    [] { return new CRC4KeyObj(kSlotId); },
    [] { return new CDESKeyObj(kSlotId); },
    [] { return new C3DESKeyObj(kSlotId); },
    [] { return new CAESKeyObj(kSlotId); },
    [] { return new CSSF33KeyObj(kSlotId); },
    [] { return new CSCB2KeyObj(kSlotId); },
    [] { return new CGenericSKObj(kSlotId); },
};
constexpr size_t kFactoryCount = sizeof kFactories / sizeof kFactories[0];

// The public numbers the token keeps under every key index.
class KeyStore : public CObjectStore {
 public:
  CK_RV ReadRsaPublicKey(uint8_t, unsigned char* modulus, CK_ULONG* modulusLength,
                         unsigned char* exponent, CK_ULONG* exponentLength, bool) override {
    // Both capacities are checked before anything is written, so a refusal leaves the buffers and
    // lengths as they were.
    if (*modulusLength < 128 || *exponentLength < 3) return CKR_BUFFER_TOO_SMALL;
    // The bytes run from 0xC0 down to 0xBF at index 127: the top bit is set, giving a full
    // 1024-bit modulus, and the last byte is odd. They are the same on every read, so two objects
    // filled from here can be compared.
    for (int i = 0; i < 128; ++i) modulus[i] = static_cast<unsigned char>(0xC0 ^ i);
    *modulusLength = 128;
    // 65537, most significant byte first.
    exponent[0] = 0x01;
    exponent[1] = 0x00;
    exponent[2] = 0x01;
    *exponentLength = 3;
    return CKR_OK;
  }
  CK_RV WriteRsaPublicKey(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                          CK_ULONG) override {
    return CKR_OK;
  }
  CK_RV ReadSm2PublicKey(uint8_t, unsigned char* point, CK_ULONG* pointLength, unsigned char*,
                         CK_ULONG* secondLength) override {
    if (*pointLength < 65) return CKR_BUFFER_TOO_SMALL;
    // 0x04 marks an uncompressed point; the 64 coordinate bytes are simply 1 to 64.
    for (int i = 0; i < 65; ++i) point[i] = static_cast<unsigned char>(i == 0 ? 0x04 : i);
    *pointLength = 65;
    *secondLength = 0;
    return CKR_OK;
  }
  CK_RV Commit() override { return CKR_OK; }
};

struct Environment {
  // The body runs after both members are built, so the address of the store is already valid here.
  Environment() { environment.Slot(kSlotId).store = &store; }
  KeyStore store;
  FakeEnvironment environment;
};

// Returns an empty vector both when the object refuses to serialize and when its record has no
// bytes; the caller treats the two alike.
std::vector<unsigned char> Stored(CP11ObjBase& object) {
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  if (!object.Serialize(&record, &length, 0)) return {};
  FUZZ_CHECK(record != nullptr || length == 0);
  return std::vector<unsigned char>(record, record + length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Environment* environment = new Environment;
  (void)environment;
  FuzzInput input(data, size);
  // With 14 factories, a first byte of 17 gives index 3, the certificate object.
  const Factory& factory = kFactories[input.Byte() % kFactoryCount];
  const bool fromPublicFile = (input.Byte() & 1) != 0;
  const std::vector<unsigned char> record = input.Rest();

  std::unique_ptr<CP11ObjBase> object(factory());
  if (object->ApplyDefaultTemplate() != CKR_OK) return 0;
  if (object->Deserialize(fromPublicFile, record.data(), record.size()) != CKR_OK) return 0;
  // What the application reads of the object.
  CK_ATTRIBUTE query[] = {{CKA_LABEL, nullptr, 0}, {CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
  object->GetAttributeValue(query, 3);
  const std::vector<unsigned char> first = Stored(*object);
  if (first.empty()) return 0;

  std::unique_ptr<CP11ObjBase> again(factory());
  // From here a refusal is a failure, not an uninteresting input: the same kind of object has
  // already passed these steps.
  FUZZ_CHECK(again->ApplyDefaultTemplate() == CKR_OK);
  FUZZ_CHECK(again->Deserialize(fromPublicFile, first.data(), first.size()) == CKR_OK);
  FUZZ_CHECK(again->GetHandle() == object->GetHandle());
  // Compared with the first written record, not with the input, which may be accepted in a form
  // that is written differently.
  FUZZ_CHECK(Stored(*again) == first);
  return 0;
}
