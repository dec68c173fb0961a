// A token device for the key objects' tests: it records the calls that key
// objects make and answers as the token would, without any transport.
#ifndef VO_OBJECTS_TEST_FAKE_TOKEN_H
#define VO_OBJECTS_TEST_FAKE_TOKEN_H

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "object_slot.h"
#include "token_base.h"

using Bytes = std::vector<unsigned char>;

// Signing, decrypting and cipher calls take one path: the arguments are copied into a record
// vector, a preset result code may then end the call, and output is produced last. Sign and
// Decrypt share Answer for the length protocol, and the ECB and CBC overrides that take part share
// Cipher. A test sets the result fields and answers before it calls a key object and reads the
// vectors afterwards. The remaining device calls are refused or give a fixed value. FakeStore
// stands in for the object store in the same way, with maps of public keys that the test fills.
class FakeToken : public CTokenBase {
 public:
  FakeToken() : CTokenBase(nullptr, "00000000") {}

  // Fills the table inherited from the base class, since GetMechanismInfo below is refused. Both
  // key size limits are left at 0, and adding a type a second time replaces its flags.
  void AddMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    CK_MECHANISM_INFO info = {0, 0, flags};
    mechanisms[type] = info;
  }

  // Holds a copy of the data, so a test can compare it after the key object has released its own
  // buffer.
  struct SignCall {
    CK_MECHANISM_TYPE mechanism;
    uint8_t keyIndex;
    CK_ULONG signatureLength;
    Bytes data;
    bool hashOnHost;
  };
  std::vector<SignCall> signCalls;
  // Any other value is returned after the call has been recorded, with the output buffer and
  // length untouched.
  CK_RV signResult = CKR_OK;
  Bytes signature;  // what Sign answers

  // The cryptogram is copied before decryptResult or rawPrivate is looked at, so refused calls
  // show up here too.
  struct DecryptCall {
    uint8_t keyIndex;
    Bytes input;
  };
  std::vector<DecryptCall> decryptCalls;
  CK_RV decryptResult = CKR_OK;  // anything else is answered before rawPrivate
  // The token's raw private operation; false answers a device error.
  std::function<bool(const Bytes& in, Bytes* out)> rawPrivate;

  // The IV is not part of the record. A test sees it through the caller's IV buffer, which Cipher
  // updates. The CBC overrides set direction to 1 for encryption and 0 for decryption and extra to
  // 0; the ECB ones pass on what the caller gave.
  struct CipherCall {
    std::string operation;
    uint8_t algorithm;
    Bytes key;
    Bytes input;
    uint8_t direction;
    uint8_t extra;
  };
  std::vector<CipherCall> cipherCalls;
  // Any other value ends a cipher call after it is recorded, before output or IV changes.
  CK_RV cipherResult = CKR_OK;

  // For modulusBits 1024 the modulus and d take 128 bytes each, and each of the five CRT numbers
  // takes 64.
  struct PrivateKeyWrite {
    uint8_t keyIndex;
    Bytes exponent;
    CK_ULONG modulusBits;
    Bytes modulus, d, p, q, dp, dq, qp;  // as many bytes as the widths the key gave
  };
  std::vector<PrivateKeyWrite> privateKeyWrites;

  // The mechanism must not be null, as it is read at once. A length query with a null out is
  // recorded like a real signature, so a caller that asks for the length first leaves two entries
  // in signCalls.
  CK_RV Sign(const CK_MECHANISM* mechanism, uint8_t keyIndex, CK_ULONG signatureLength,
             const unsigned char* data, CK_ULONG dataLength, unsigned char* out,
             CK_ULONG* outLength, bool hashOnHost) override {
    signCalls.push_back({mechanism->mechanism, keyIndex, signatureLength,
                         Bytes(data, data + dataLength), hashOnHost});
    if (signResult != CKR_OK) return signResult;
    return Answer(signature, out, outLength);
  }

  // Runs the raw private operation on the recorded copy of the cryptogram and hands the result to
  // Answer. The room in out is checked after the operation, so a call that ends in
  // CKR_BUFFER_TOO_SMALL has already run rawPrivate.
  CK_RV Decrypt(uint8_t keyIndex, const unsigned char* cryptogram, CK_ULONG length,
                unsigned char* out, CK_ULONG* outLength) override {
    decryptCalls.push_back({keyIndex, Bytes(cryptogram, cryptogram + length)});
    if (decryptResult != CKR_OK) return decryptResult;
    Bytes result;
    // An unset rawPrivate counts as a device error too; calling an empty std::function would
    // throw.
    if (!rawPrivate || !rawPrivate(decryptCalls.back().input, &result)) return CKR_DEVICE_ERROR;
    return Answer(result, out, outLength);
  }

  CK_RV WriteRsaPrivateKey(uint8_t keyIndex, const unsigned char* e, CK_ULONG eLength,
                           CK_ULONG modulusBits, const unsigned char* n, const unsigned char* d,
                           const unsigned char* p, const unsigned char* q,
                           const unsigned char* dp, const unsigned char* dq,
                           const unsigned char* qp) override {
    // Reads as many bytes as a token would: the modulus length, half of it
    // for the CRT numbers. The sanitizer build catches a shorter buffer.
    const size_t k = modulusBits / 8;
    // Rounds up for a modulus with an odd number of bytes: 1024 bits give k = 128 and half = 64,
    // 1032 bits give k = 129 and half = 65.
    const size_t half = (k + 1) / 2;
    privateKeyWrites.push_back({keyIndex, Bytes(e, e + eLength), modulusBits, Bytes(n, n + k),
                                Bytes(d, d + k), Bytes(p, p + half), Bytes(q, q + half),
                                Bytes(dp, dp + half), Bytes(dq, dq + half),
                                Bytes(qp, qp + half)});
    // The write is refused even though it was recorded, so a test judges it by privateKeyWrites
    // and not by the result.
    return CKR_FUNCTION_NOT_SUPPORTED;
  }

  CK_RV Ssf33EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                      const unsigned char* in, unsigned char* out, CK_ULONG length,
                      uint8_t direction, uint8_t extra) override {
    // ECB has no chain, and the null IV tells Cipher to skip the IV update.
    return Cipher("Ssf33Ecb", algorithm, key, keyLength, nullptr, in, out, length, direction,
                  extra);
  }
  // The IV buffer is both input and output: Cipher overwrites it, so a caller that passes the same
  // buffer again continues from the new value.
  CK_RV Ssf33CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                        unsigned char iv[16], const unsigned char* in, unsigned char* out,
                        CK_ULONG length) override {
    return Cipher("Ssf33CbcEncrypt", algorithm, key, keyLength, iv, in, out, length, 1, 0);
  }
  CK_RV Ssf33CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                        unsigned char iv[16], const unsigned char* in, unsigned char* out,
                        CK_ULONG length) override {
    return Cipher("Ssf33CbcDecrypt", algorithm, key, keyLength, iv, in, out, length, 0, 0);
  }
  CK_RV Scb2EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                     const unsigned char* in, unsigned char* out, CK_ULONG length,
                     uint8_t direction, uint8_t extra) override {
    return Cipher("Scb2Ecb", algorithm, key, keyLength, nullptr, in, out, length, direction,
                  extra);
  }
  CK_RV Scb2CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) override {
    return Cipher("Scb2CbcEncrypt", algorithm, key, keyLength, iv, in, out, length, 1, 0);
  }
  CK_RV Scb2CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) override {
    return Cipher("Scb2CbcDecrypt", algorithm, key, keyLength, iv, in, out, length, 0, 0);
  }

// Expands to a whole function body, which is why it follows override directly. It is undefined
// again after the last use, so it does not leak into files that include this header.
#define VO_FAKE_NOT_HERE \
  { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV GetHardwareSerial(unsigned char*) override VO_FAKE_NOT_HERE;
  CK_RV Reserved7() override VO_FAKE_NOT_HERE;
  CK_RV GenerateRandom(unsigned char*, CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV InitToken(unsigned char*, void*) override VO_FAKE_NOT_HERE;
  CK_RV SelectApplication(const unsigned char*, CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV VerifyPin(bool, uint64_t, const unsigned char*, CK_ULONG, uint16_t*) override
      VO_FAKE_NOT_HERE;
  CK_RV InitPin(std::vector<unsigned char>*, const unsigned char*, CK_ULONG) override
      VO_FAKE_NOT_HERE;
  CK_RV ChangePin(uint64_t, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG,
                  uint16_t*) override VO_FAKE_NOT_HERE;
  CK_RV GetPinInfo(PinInfoRecord*) override VO_FAKE_NOT_HERE;
  // A fixed capacity, whatever key size is asked for; it agrees with the number CountKeySlots
  // gives.
  uint8_t GetKeyCapacity(CK_ULONG) override { return 8; }
  uint8_t CountKeySlots() override { return 8; }
  CK_RV GenerateKeyPair(uint8_t, uint8_t, CK_ULONG, const unsigned char*, CK_ULONG,
                        unsigned char*, CK_ULONG*) override VO_FAKE_NOT_HERE;
  CK_RV WriteRsaPublicKey(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                          CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV Reserved20(uint8_t, void*, void*, void*, void*) override VO_FAKE_NOT_HERE;
  CK_RV ReadRsaPublicKey(uint8_t, unsigned char*, CK_ULONG*, unsigned char*, CK_ULONG*,
                         uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV ReadSm2PublicKey(uint8_t, unsigned char*, CK_ULONG*, CK_ULONG,
                         CK_ULONG*) override VO_FAKE_NOT_HERE;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE*, CK_ULONG*) override VO_FAKE_NOT_HERE;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) override VO_FAKE_NOT_HERE;
  CK_RV GetModel(char*) override VO_FAKE_NOT_HERE;
  CK_RV ReadDeviceInfoBlock(unsigned char*, unsigned char*, CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV Open() override VO_FAKE_NOT_HERE;
  CK_RV InitMechanisms() override VO_FAKE_NOT_HERE;
  CK_RV Close() override VO_FAKE_NOT_HERE;
  CK_RV GetDeviceId(unsigned char*) override VO_FAKE_NOT_HERE;
  CK_RV ReadDeviceInfoRaw(unsigned char*, CK_ULONG*) override VO_FAKE_NOT_HERE;
  CK_RV Reserved42() override VO_FAKE_NOT_HERE;
  CK_RV ReadBinary(uint16_t, unsigned char*, CK_ULONG, CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV UpdateBinary(uint16_t, CK_ULONG, const unsigned char*, CK_ULONG) override
      VO_FAKE_NOT_HERE;
  CK_RV SelectFileWithSize(uint16_t, CK_ULONG*) override VO_FAKE_NOT_HERE;
  CK_RV SelectFile(uint16_t) override VO_FAKE_NOT_HERE;
  CK_RV Reserved47() override VO_FAKE_NOT_HERE;
  CK_RV EraseToken(const unsigned char*, CK_ULONG) override VO_FAKE_NOT_HERE;
  CK_RV Reserved49() override VO_FAKE_NOT_HERE;
  CK_RV WriteVendorData(const unsigned char*, const unsigned char*, uint8_t) override
      VO_FAKE_NOT_HERE;
  uint16_t GetFileIdForKind(CK_ULONG) override { return 0; }
  CK_RV Ssf33CbcCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                      unsigned char*, CK_ULONG, uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV Ssf33CryptWithKey(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, CK_ULONG,
                          const unsigned char*, unsigned char*, CK_ULONG, uint8_t,
                          uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV Scb2CbcCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                     unsigned char*, CK_ULONG, uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV Scb2CryptWithKey(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, CK_ULONG,
                         const unsigned char*, unsigned char*, CK_ULONG, uint8_t,
                         uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV ImportSymmetricKey(CK_ULONG, uint8_t, const unsigned char*, CK_ULONG) override
      VO_FAKE_NOT_HERE;
  CK_RV SymmetricCrypt(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, unsigned char*,
                       CK_ULONG, uint8_t) override VO_FAKE_NOT_HERE;
  CK_RV ReadPinCounter(uint8_t, unsigned char*) override VO_FAKE_NOT_HERE;
  // No command goes anywhere, and the response buffer and its length are left as the caller passed
  // them.
  uint16_t Transmit(const ApduCommand&, unsigned char*, CK_ULONG*, const unsigned char*,
                    CK_ULONG, uint8_t, uint32_t) override {
    return 0xFFFF;
  }
#undef VO_FAKE_NOT_HERE

 private:
  // A null out is a length query and gets CKR_OK with the size. A buffer that is too short gets
  // the needed size and no bytes: a 128-byte signature for 64 bytes of room gives 128 and
  // CKR_BUFFER_TOO_SMALL. The length pointer is written on each path and must not be null.
  static CK_RV Answer(const Bytes& result, unsigned char* out, CK_ULONG* outLength) {
    if (out != nullptr && *outLength < result.size()) {
      *outLength = result.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (out != nullptr && !result.empty()) memcpy(out, result.data(), result.size());
    *outLength = result.size();
    return CKR_OK;
  }

  // A stand-in cipher (each byte XOR the key byte) so that tests can see
  // the data went through; the IV moves on like a CBC chain would.
  CK_RV Cipher(const char* operation, uint8_t algorithm, const unsigned char* key,
               CK_ULONG keyLength, unsigned char* iv, const unsigned char* in, unsigned char* out,
               CK_ULONG length, uint8_t direction, uint8_t extra) {
    // Key and input are copied before out is written, so the record stays right when a caller
    // encrypts in place.
    cipherCalls.push_back({operation, algorithm, Bytes(key, key + keyLength),
                           Bytes(in, in + length), direction, extra});
    if (cipherResult != CKR_OK) return cipherResult;
    // The key repeats over the input: with a 16-byte key, byte 17 uses key byte 1. XOR is its own
    // inverse, so a second pass with the same key restores the input whatever the direction. A key
    // length of 0 is not allowed unless length is 0 too.
    for (CK_ULONG i = 0; i < length; ++i) out[i] = in[i] ^ key[i % keyLength];
    // The IV takes the last 16 output bytes, for 48 bytes those at 32 to 47. Less than one block
    // leaves it alone. It does not enter the XOR above.
    if (iv != nullptr && length >= 16) memcpy(iv, out + length - 16, 16);
    return CKR_OK;
  }
};

// The public keys the token keeps by key index, as the store hands them out.
class FakeStore : public CObjectStore {
 public:
  struct PublicKey {
    Bytes modulus, exponent;
  };
  // An index without an entry is answered with CKR_KEY_HANDLE_INVALID.
  std::map<uint8_t, PublicKey> rsaKeys;
  std::map<uint8_t, Bytes> sm2Points;
  std::vector<bool> readAsPrivate;  // the flag of every RSA read
  // Writes are refused by default; a test that wants the key stored in rsaKeys sets CKR_OK first.
  CK_RV writeResult = CKR_FUNCTION_NOT_SUPPORTED;
  // A length the store reports beyond the room it was given (a damaged answer).
  CK_ULONG overlongAnswer = 0;

  // Both lengths go in as the room available and come out as the sizes used. When either buffer is
  // too small, neither length changes, so the caller does not learn the needed size here.
  CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus, CK_ULONG* modulusLength,
                         unsigned char* exponent, CK_ULONG* exponentLength,
                         bool isPrivateKey) override {
    // Noted before the lookup, so reads of missing keys count as well.
    readAsPrivate.push_back(isPrivateKey);
    auto found = rsaKeys.find(keyIndex);
    if (found == rsaKeys.end()) return CKR_KEY_HANDLE_INVALID;
    if (found->second.modulus.size() > *modulusLength ||
        found->second.exponent.size() > *exponentLength)
      return CKR_BUFFER_TOO_SMALL;
    // The bytes copied are the stored key's own even when overlongAnswer is set; just the reported
    // length is then larger than the room.
    memcpy(modulus, found->second.modulus.data(), found->second.modulus.size());
    memcpy(exponent, found->second.exponent.data(), found->second.exponent.size());
    *modulusLength = overlongAnswer != 0 ? overlongAnswer : found->second.modulus.size();
    *exponentLength = found->second.exponent.size();
    return CKR_OK;
  }
  CK_RV WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus, CK_ULONG modulusLength,
                          const unsigned char* exponent, CK_ULONG exponentLength) override {
    if (writeResult == CKR_OK)
      rsaKeys[keyIndex] = {Bytes(modulus, modulus + modulusLength),
                           Bytes(exponent, exponent + exponentLength)};
    // Notes the attempt whatever writeResult says, while rsaKeys changes on CKR_OK alone.
    writes.push_back(keyIndex);
    return writeResult;
  }
  std::vector<uint8_t> writes;
  CK_RV commitResult = CKR_OK;
  // Counts the calls to Commit, including those that commitResult makes fail.
  int commits = 0;
  CK_RV Commit() override {
    ++commits;
    return commitResult;
  }
  // The second buffer is ignored and its length set to 0, so secondLength must not be null on
  // success.
  CK_RV ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                         unsigned char*, CK_ULONG* secondLength) override {
    auto found = sm2Points.find(keyIndex);
    if (found == sm2Points.end()) return CKR_KEY_HANDLE_INVALID;
    if (found->second.size() > *pointLength) return CKR_BUFFER_TOO_SMALL;
    memcpy(point, found->second.data(), found->second.size());
    *pointLength = found->second.size();
    *secondLength = 0;
    return CKR_OK;
  }
};

#endif
