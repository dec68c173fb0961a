// Encryption and decryption of a session: the mechanism dispatcher, PKCS#7
// padding for the *_CBC_PAD mechanisms, PKCS#1 v1.5 for RSA, and the
// carry-over of multi-part operations.
#include <climits>
#include <cstring>
#include <vector>

#include "key_object.h"
#include "pkcs1.h"
#include "rsa_key_objects.h"
#include "secret_key_objects.h"
#include "secret_memory.h"
#include "session.h"
#include "session_output.h"
#include "token_base.h"

namespace {

// Runs single-part and multi-part encryption and decryption for a session, over RSA keys and
// symmetric keys. An init call stores the key, its handle and a private copy of the mechanism in a
// CipherState and sets an operation bit; later calls check these, sort the mechanism into a kind,
// and reach the key object through RunCipher or, for some RSA keys, DecryptPkcs1. Updates cipher
// whole blocks and leave the rest in the state's carry, which the final call pads, unpads or
// refuses. The public calls wrap Run* methods, and EndsOperation decides from the result whether
// the operation is closed. Encryption and decryption have separate states but share operations_
// and contextLogin_.
enum class CipherKind { kRsaPkcs, kRsaX509, kPlain, kPadding, kUnknown };

// Sorts a mechanism by how its data is framed, not by its algorithm. A new mechanism needs an
// entry here as well as a case in RunCipher: listed in one place alone, it is still refused with
// CKR_MECHANISM_INVALID.
CipherKind KindOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_RSA_PKCS:
      return CipherKind::kRsaPkcs;
    case CKM_RSA_X_509:
      return CipherKind::kRsaX509;
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC4:
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_SSF33_ECB:
    case CKM_SSF33_CBC:
    case CKM_SCB2_ECB:
    case CKM_SCB2_CBC:
    // Admitted by the DES key, refused when there is data to cipher.
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      return CipherKind::kPlain;
    case CKM_RC2_CBC_PAD:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC_PAD:
    case CKM_AES_CBC_PAD:
    case CKM_SSF33_CBC_PAD:
    case CKM_SCB2_CBC_PAD:
      return CipherKind::kPadding;
    default:
      return CipherKind::kUnknown;
  }
}

// Room for at least one byte of data behind the PKCS#1 padding.
constexpr CK_ULONG kPkcs1MinModulus = kPkcs1PaddingOverhead + 1;

// The IV inside a mechanism's parameter, of the length the cipher needs;
// null when the parameter cannot hold one.
unsigned char* IvOf(CK_MECHANISM* mechanism, CK_ULONG offset, CK_ULONG length) {
  // A longer parameter is accepted. For RC2 with an 8-byte CK_ULONG the offset is 8 and the length
  // 8, so the parameter must have at least 16 bytes and the IV is bytes 8 to 15.
  if (mechanism->pParameter == nullptr || mechanism->ulParameterLen < offset + length)
    return nullptr;
  // The pointer goes into the mechanism's own parameter, not to a copy, so a cipher that advances
  // the IV changes the mechanism it was given.
  return static_cast<unsigned char*>(mechanism->pParameter) + offset;
}



}  // namespace

// Writes just the padding bytes, for the caller to append; the buffer needs room for blockSize
// bytes. Block sizes above 255 are refused because the pad length must fit in the one byte that
// repeats it.
bool CSession::PadBlock(unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length,
                        CK_ULONG* padLength) {
  if (buffer == nullptr || padLength == nullptr || blockSize == 0 || blockSize > 255)
    return false;
  // The result runs from 1 to blockSize, never 0, so that unpadding always finds a pad byte. With
  // 16-byte blocks, 20 bytes of data get 12 bytes of value 12, and 32 bytes get a whole extra
  // block of value 16.
  const CK_ULONG p = blockSize - (length % blockSize);
  memset(buffer, static_cast<int>(p), p);
  *padLength = p;
  return true;
}

// Finds the length without the padding and changes nothing in the buffer. On failure resultLength
// is left unwritten.
bool CSession::UnpadBlock(const unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length,
                          CK_ULONG* resultLength) {
  if (buffer == nullptr || resultLength == nullptr || length == 0 || length < blockSize)
    return false;
  // The last byte tells the pad length: 32 bytes ending in five bytes of value 5 give a result of
  // 27.
  const CK_ULONG p = buffer[length - 1];
  // With p at most blockSize, and length at least blockSize from the check above, length - p
  // cannot wrap below zero.
  if (p == 0 || p > blockSize) return false;
  for (CK_ULONG i = length - p; i < length; ++i) {
    if (buffer[i] != p) return false;
  }
  *resultLength = length - p;
  return true;
}

// Returns a state to "not started". Running it twice does no harm, which matters because the Run*
// methods call it on success and their public wrappers may call it again for the same result.
void CSession::EndCipher(CipherState& state, uint64_t bit, bool clearCarry) {
  // The key is dropped, not deleted: the state merely borrows a pointer to an object found through
  // the slot.
  state.key = nullptr;
  state.keyHandle = 0;
  operations_ &= ~bit;
  // This flag belongs to the session, not to the one state, so ending either direction clears it
  // for both.
  contextLogin_ = false;
  (void)state.mechanism.Assign(nullptr);
  if (clearCarry) state.carry.Clear();
}

// Common start of both directions. Each check and each step that can fail comes before the state
// is touched, so the fields from the mechanism to the operation bit change together or not at all.
CK_RV CSession::CipherInit(CipherState& state, uint64_t bit, const CK_MECHANISM* mechanism,
                           CK_OBJECT_HANDLE key, bool decrypt) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = slot->FindObject(key);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // A handle may name an object that is not a key; that gets a different error from a handle that
  // names nothing.
  CKeyObject* keyObject = dynamic_cast<CKeyObject*>(object);
  if (keyObject == nullptr) return CKR_KEY_HANDLE_INVALID;
  // Starting a decryption also requires a token that is present and recognized, and asks MayStart
  // about the operations already running.
  if (decrypt) {
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr)
      return CKR_DEVICE_ERROR;
    if (!MayStart(kOperationDigest | kOperationVerify | kOperationPreset))
      return CKR_OPERATION_ACTIVE;
  }
  CK_MECHANISM kept;
  // The key setup and the stored copy both work from this kept form, so the key is prepared for
  // the same mechanism that later calls will run.
  CK_RV rv = KeptMechanism(mechanism, &kept);
  if (rv != CKR_OK) return rv;
  rv = keyObject->SetupKey(&kept);
  if (rv != CKR_OK) return rv;
  // The copy is made aside, so a start refused here leaves a running
  // operation with the mechanism and IV it had.
  MechanismHolder copy;
  copy.CopyFrom(&kept, &rv);
  if (rv != CKR_OK) return rv;
  // After the swap the former mechanism sits in the local holder and goes away with it on return.
  state.mechanism.Swap(copy);
  state.key = keyObject;
  state.keyHandle = key;
  // Bytes left over from an earlier operation must not become the head of this one.
  state.carry.Clear();
  operations_ |= bit;
  return CKR_OK;
}

CK_RV CSession::EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(encrypt_, kOperationEncrypt, mechanism, key, false);
}

CK_RV CSession::DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return CipherInit(decrypt_, kOperationDecrypt, mechanism, key, true);
}

// Gate for the single-part and update calls: a started operation, a known slot, a live key and its
// login, in that order. Single-part calls pass the caller's slot, updates pass slotId_.
CK_RV CSession::CheckCipherCall(CipherState& state, uint64_t bit, CK_SLOT_ID slotId) {
  if (state.key == nullptr || (operations_ & bit) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  CObjectSlot* slot = FindObjectSlot(slotId);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // The stored pointer may have outlived its object, so it is checked against the handle before
  // CheckKeyLogin gets a reference through it.
  if (!IsLive(state.key, state.keyHandle)) return CKR_KEY_HANDLE_INVALID;
  return CheckKeyLogin(slot, *state.key);
}

// Ciphers whole blocks and adds or removes no padding; the *_CBC_PAD mechanisms run here as plain
// CBC. The mechanism comes as an argument of its own, so the caller chooses which copy of the IV
// is worked on. The output must have room for length bytes, which the callers see to.
CK_RV CSession::RunCipher(CipherState& state, CK_ULONG blockSize, const unsigned char* in,
                          unsigned char* out, CK_ULONG length, bool encrypt,
                          CK_MECHANISM* mechanism) {
  CP11ObjBase* key = state.key;
  if (length == 0) return CKR_OK;
  if (in == nullptr || out == nullptr || blockSize == 0 || length % blockSize != 0)
    return CKR_GENERAL_ERROR;

  switch (mechanism->mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509: {
      // RSA handles one modulus-sized block per call, each on its own. Encryption needs the public
      // key object and decryption the private one, so a key of the wrong half is refused by the
      // cast.
      for (CK_ULONG offset = 0; offset < length; offset += blockSize) {
        CK_ULONG produced = blockSize;
        CK_RV rv = CKR_OK;
        if (encrypt) {
          CP11Obj_RSAPubKey* rsa = KeyObjectCast<CP11Obj_RSAPubKey>(key);
          if (rsa == nullptr) return CKR_KEY_HANDLE_INVALID;
          if (!rsa->EncryptBlock(in + offset, blockSize, out + offset, &produced))
            rv = CKR_GENERAL_ERROR;
        } else {
          CP11Obj_RSAPrvKey* rsa = KeyObjectCast<CP11Obj_RSAPrvKey>(key);
          if (rsa == nullptr) return CKR_KEY_HANDLE_INVALID;
          rv = AnswerForCheckedRoom(
              rsa->DecryptBlock(in + offset, blockSize, out + offset, &produced));
        }
        if (rv != CKR_OK) return rv;
        // Later blocks are placed at fixed offsets, so a shorter result would leave a gap in the
        // output.
        if (produced != blockSize) return CKR_GENERAL_ERROR;
      }
      return CKR_OK;
    }
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD: {
      CRC2KeyObj* rc2 = KeyObjectCast<CRC2KeyObj>(key);
      if (rc2 == nullptr) return CKR_KEY_HANDLE_INVALID;
      CRc2KeySchedule& schedule = rc2->GetKeySchedule();
      // ECB has no IV, so it is finished before the parameter is looked at; the key schedule works
      // on 8 bytes at a time.
      if (mechanism->mechanism == CKM_RC2_ECB) {
        for (CK_ULONG offset = 0; offset + 8 <= length; offset += 8) {
          if (encrypt) {
            schedule.EncryptBlock(in + offset, out + offset);
          } else {
            schedule.DecryptBlock(in + offset, out + offset);
          }
        }
        return CKR_OK;
      }
      // CK_RC2_CBC_PARAMS: the effective bits, then the IV.
      unsigned char* iv = IvOf(mechanism, sizeof(CK_ULONG), 8);
      if (iv == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      const bool ok = encrypt ? schedule.EncryptCbc(in, out, length, iv)
                              : schedule.DecryptCbc(in, out, length, iv);
      return ok ? CKR_OK : CKR_GENERAL_ERROR;
    }
    case CKM_RC4: {
      CRC4KeyObj* rc4 = KeyObjectCast<CRC4KeyObj>(key);
      if (rc4 == nullptr) return CKR_KEY_HANDLE_INVALID;
      // Crypt takes a 32-bit length. Without this check a length of 2^32 + 8 would be cut to 8 and
      // the rest left unciphered. The CBC branches for DES and AES guard their casts in the same
      // way.
      if (length > UINT32_MAX) return CKR_DATA_LEN_RANGE;
      // RC4 is a keystream XORed onto the data, so one call serves both directions. No IV is
      // passed, so the copied mechanism cannot rewind it.
      return rc4->Crypt(in, out, static_cast<uint32_t>(length));
    }
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD: {
      const bool triple = mechanism->mechanism == CKM_DES3_ECB ||
                          mechanism->mechanism == CKM_DES3_CBC ||
                          mechanism->mechanism == CKM_DES3_CBC_PAD;
      // Both key classes are reached through one interface. A failed cast stays null through the
      // static_cast, so the single check below covers both.
      CDESKeyInterface* des = triple
                                  ? static_cast<CDESKeyInterface*>(KeyObjectCast<C3DESKeyObj>(key))
                                  : static_cast<CDESKeyInterface*>(KeyObjectCast<CDESKeyObj>(key));
      if (des == nullptr) return CKR_KEY_HANDLE_INVALID;
      bool ok = false;
      if (mechanism->mechanism == CKM_DES_ECB || mechanism->mechanism == CKM_DES3_ECB) {
        ok = encrypt ? des->EncryptEcb(in, out, length) : des->DecryptEcb(in, out, length);
      } else {
        unsigned char* iv = IvOf(mechanism, 0, 8);
        if (iv == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        if (length > UINT32_MAX) return CKR_DATA_LEN_RANGE;
        const uint32_t n = static_cast<uint32_t>(length);
        ok = encrypt ? des->EncryptCbc(in, out, n, iv) : des->DecryptCbc(in, out, n, iv);
      }
      return ok ? CKR_OK : CKR_GENERAL_ERROR;
    }
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD: {
      CAESKeyObj* aes = KeyObjectCast<CAESKeyObj>(key);
      if (aes == nullptr) return CKR_KEY_HANDLE_INVALID;
      bool ok = false;
      if (mechanism->mechanism == CKM_AES_ECB) {
        ok = encrypt ? aes->EncryptEcb(in, out, length) : aes->DecryptEcb(in, out, length);
      } else {
        // The block and IV are 16 bytes here, against 8 for DES and RC2.
        unsigned char* iv = IvOf(mechanism, 0, 16);
        if (iv == nullptr) return CKR_MECHANISM_PARAM_INVALID;
        if (length > UINT32_MAX) return CKR_DATA_LEN_RANGE;
        const uint32_t n = static_cast<uint32_t>(length);
        ok = encrypt ? aes->EncryptCbc(in, out, n, iv) : aes->DecryptCbc(in, out, n, iv);
      }
      return ok ? CKR_OK : CKR_GENERAL_ERROR;
    }
    case CKM_SSF33_ECB:
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD: {
      CSSF33KeyObj* ssf33 = KeyObjectCast<CSSF33KeyObj>(key);
      if (ssf33 == nullptr) return CKR_KEY_HANDLE_INVALID;
      // The SSF33 and SCB2 key objects give their own return code, which is passed on as it is
      // instead of being made from a bool.
      if (mechanism->mechanism == CKM_SSF33_ECB)
        return encrypt ? ssf33->EncryptEcb(in, out, length) : ssf33->DecryptEcb(in, out, length);
      unsigned char* iv = IvOf(mechanism, 0, 16);
      if (iv == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      return encrypt ? ssf33->EncryptCbc(in, out, length, iv)
                     : ssf33->DecryptCbc(in, out, length, iv);
    }
    case CKM_SCB2_ECB:
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD: {
      CSCB2KeyObj* scb2 = KeyObjectCast<CSCB2KeyObj>(key);
      if (scb2 == nullptr) return CKR_KEY_HANDLE_INVALID;
      if (mechanism->mechanism == CKM_SCB2_ECB)
        return encrypt ? scb2->EncryptEcb(in, out, length) : scb2->DecryptEcb(in, out, length);
      unsigned char* iv = IvOf(mechanism, 0, 16);
      if (iv == nullptr) return CKR_MECHANISM_PARAM_INVALID;
      return encrypt ? scb2->EncryptCbc(in, out, length, iv)
                     : scb2->DecryptCbc(in, out, length, iv);
    }
    // The DES OFB and CFB mechanisms end here: KindOf accepts them, but no case above ciphers
    // them.
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// Cuts the data into pieces of k - 11 bytes, pads each to k bytes and encrypts it. With k = 256,
// 500 bytes become pieces of 245, 245 and 10, and 768 bytes of output. The caller must have
// checked that out has room for all the blocks.
CK_RV CSession::EncryptPkcs1Blocks(CipherState& state, CK_ULONG k, const unsigned char* data,
                                   CK_ULONG length, unsigned char* out) {
  // At k = 11 a piece would be empty and the loop would never advance; below that the subtraction
  // would wrap.
  if (k < kPkcs1MinModulus) return CKR_KEY_SIZE_RANGE;
  const CK_ULONG chunk = k - kPkcs1PaddingOverhead;
  std::vector<unsigned char> block(k);
  CK_ULONG offset = 0;
  // The test comes last so that an empty message still gives one block made of padding alone.
  do {
    const CK_ULONG n = length - offset < chunk ? length - offset : chunk;
    // An empty piece passes null, so no offset is added to a data pointer that may itself be null.
    CK_RV rv = Pkcs1Type2Pad(n > 0 ? data + offset : nullptr, n, block.data(), k)
                   ? RunCipher(state, k, block.data(), out, k, true, state.mechanism.Get())
                   : CKR_GENERAL_ERROR;
    // The block held the plaintext.
    WipeBytes(&block);
    if (rv != CKR_OK) return rv;
    // Brings the block back to k bytes after the wipe, ready for the next piece.
    block.resize(k);
    out += k;
    offset += n;
  } while (offset < length);
  return CKR_OK;
}

// Deciphers and unpads one modulus-sized block at a time and joins the messages. The length must
// be a multiple of k, which RunDecrypt checks first. The key cast to the private class also turns
// away public keys.
CK_RV CSession::DecryptPkcs1Blocks(CipherState& state, CK_ULONG k, const unsigned char* data,
                                   CK_ULONG length, std::vector<unsigned char>* plain) {
  CP11Obj_RSAPrvKey* rsa = KeyObjectCast<CP11Obj_RSAPrvKey>(state.key);
  if (rsa == nullptr) return CKR_KEY_HANDLE_INVALID;
  CTokenBase* device = GetToken();
  // A token that deciphers only with its own unpadding hands back the
  // message itself; so does a key on the host, whose private operation and
  // check of the padding are OpenSSL's in one call.
  const bool keyUnpads = !rsa->IsTokenObject() ||
                         (device != nullptr && !device->IsMechanismInHardware(CKM_RSA_X_509));
  std::vector<unsigned char> block(k);
  std::vector<unsigned char> message;
  // Room for every block's message at once: a buffer that grew would give
  // back the earlier messages unwiped.
  WipeBytes(plain);
  // Every message is at most k bytes, so the input length is enough for their sum and the inserts
  // below never reallocate.
  plain->reserve(length);
  CK_RV rv = CKR_OK;
  for (CK_ULONG offset = 0; offset < length && rv == CKR_OK; offset += k) {
    if (keyUnpads) {
      CK_ULONG produced = k;
      rv = AnswerForCheckedRoom(rsa->DecryptPkcs1(data + offset, k, block.data(), &produced));
      // Without this bound the copy below would read past the end of the k-byte block.
      if (rv == CKR_OK && produced > k) rv = CKR_ENCRYPTED_DATA_INVALID;
      if (rv == CKR_OK) message.assign(block.begin(), block.begin() + produced);
    } else {
      // Here the key gives the raw block, padding included, and the padding is checked and removed
      // on the host.
      rv = RunCipher(state, k, data + offset, block.data(), k, false, state.mechanism.Get());
      if (rv == CKR_OK && !Pkcs1Type2Unpad(block.data(), k, &message))
        rv = CKR_ENCRYPTED_DATA_INVALID;
    }
    if (rv == CKR_OK) plain->insert(plain->end(), message.begin(), message.end());
    WipeBytes(&message);
  }
  WipeBytes(&block);
  // The result is all or nothing: if the third block fails, the messages of the first two are
  // dropped as well.
  if (rv != CKR_OK) WipeBytes(plain);
  return rv;
}

// --- shared steps ---------------------------------------------------------

CK_RV CSession::BlockSizeOf(CipherState& state, CK_ULONG* blockSize) {
  CK_RV rv = state.key->GetBlockSize(state.mechanism.Get(), blockSize);
  // Callers divide by the block size, so zero is turned into an error here, once for all of them.
  if (rv == CKR_OK && *blockSize == 0) rv = CKR_KEY_SIZE_RANGE;
  return rv;
}

// Runs the cipher on a copy of the mechanism, so the stored IV moves on only after success and
// only when keepIv is set. Updates set it. Single-part and final calls don't: a padded decryption
// may find the output buffer too short after deciphering, and a repeated call must begin from the
// same IV.
CK_RV CSession::CipherWithCopy(CipherState& state, CK_ULONG blockSize, const unsigned char* in,
                               unsigned char* out, CK_ULONG length, bool encrypt, bool keepIv) {
  CK_RV rv = CKR_OK;
  MechanismHolder copy;
  copy.CopyFrom(state.mechanism.Get(), &rv);
  if (rv != CKR_OK) return rv;
  rv = RunCipher(state, blockSize, in, out, length, encrypt, copy.Get());
  // The copy carries the IV the next update goes on from.
  if (rv == CKR_OK && keepIv) state.mechanism.Swap(copy);
  return rv;
}

// Puts the carried bytes in front of the new ones in a separate slicer. The carry itself is
// copied, not emptied, so a call that is refused later can be made again with the same data.
CK_RV CSession::JoinCarry(const CipherState& state, const unsigned char* data, CK_ULONG length,
                          DataSlicer* input) {
  CK_RV rv = input->Append(state.carry.Peek(0, 0), state.carry.Size());
  return rv == CKR_OK ? input->Append(data, length) : rv;
}

// Ciphers as many whole blocks as carry and new data give, holding back the reserve. With 16-byte
// blocks, 10 carried and 30 new bytes make 40: 32 are ciphered and 8 carried on. With a reserve of
// 16, an input of 32 gives out 16 and keeps 16.
CK_RV CSession::CipherUpdate(CipherState& state, bool encrypt, CK_ULONG blockSize,
                             size_t reserve, const unsigned char* data, CK_ULONG length,
                             unsigned char* out, CK_ULONG* outLength) {
  DataSlicer input;
  CK_RV rv = JoinCarry(state, data, length, &input);
  if (rv != CKR_OK) return rv;
  size_t taken = 0;
  const unsigned char* blocks = input.GetBlocks(blockSize, &taken, reserve);
  // The room is checked before the cipher runs and before the carry changes, so a refused call has
  // consumed nothing.
  if (!OutputFits(out, outLength, taken, &rv)) return rv;
  if (taken > 0) {
    rv = CipherWithCopy(state, blockSize, blocks, out, taken, encrypt, true);
    if (rv != CKR_OK) return rv;
    (void)input.Consume(taken);
  }
  *outLength = taken;
  // The unused tail becomes the new carry. This comes after the IV has been stored, so both stand
  // at the same point in the stream.
  state.carry.Swap(input);
  return CKR_OK;
}

// Ends an operation that has no padding to write or remove. Updates have already given out every
// whole block, so bytes still carried mean the total was not a multiple of the block size; the
// caller picks the error for that. The key is not used, so its liveness is not checked.
CK_RV CSession::FinishPlain(CipherState& state, uint64_t bit, CK_RV leftover,
                            unsigned char* out, CK_ULONG* outLength) {
  if (state.carry.Size() != 0) return leftover;
  CK_RV rv = CKR_OK;
  if (!OutputFits(out, outLength, 0, &rv)) return rv;
  *outLength = 0;
  EndCipher(state, bit, true);
  return CKR_OK;
}

// --- encryption -----------------------------------------------------------

CK_RV CSession::Encrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunEncrypt(slotId, data, length, out, outLength);
  // The inner method has many exits; closing the operation here covers its failures in one place.
  if (EndsOperation(rv)) EndCipher(encrypt_, kOperationEncrypt, true);
  return rv;
}

// Encrypts a whole message in one call. It works from the data passed in and does not look at
// bytes carried by earlier updates.
CK_RV CSession::RunEncrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                           unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = CheckCipherCall(encrypt_, kOperationEncrypt, slotId);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  CK_ULONG b = 0;
  rv = BlockSizeOf(encrypt_, &b);
  if (rv != CKR_OK) return rv;

  const CipherKind kind = KindOf(encrypt_.mechanism->mechanism);
  if (kind == CipherKind::kUnknown) return CKR_MECHANISM_INVALID;
  if (kind == CipherKind::kRsaPkcs) {
    if (b < kPkcs1MinModulus) return CKR_KEY_SIZE_RANGE;
    const CK_ULONG chunk = b - kPkcs1PaddingOverhead;
    // Rounds up, with one block for an empty message, as EncryptPkcs1Blocks will produce. With b =
    // 128 a piece is 117 bytes, so 200 bytes need 2 blocks, or 256 bytes of output.
    const CK_ULONG blocks = length == 0 ? 1 : (length + chunk - 1) / chunk;
    if (!OutputFits(out, outLength, blocks * b, &rv)) return rv;
    rv = EncryptPkcs1Blocks(encrypt_, b, data, length, out);
    if (rv != CKR_OK) return rv;
    *outLength = blocks * b;
    EndCipher(encrypt_, kOperationEncrypt, true);
    return CKR_OK;
  }

  // Padding has to follow the data without a gap, so the data is copied into a slicer that can
  // grow. Raw RSA goes this way too, unpadded, and so must come as whole modulus-sized blocks.
  DataSlicer input;
  rv = input.Append(data, length);
  if (rv != CKR_OK) return rv;
  return EncryptLast(kind == CipherKind::kPadding, b, &input, out, outLength);
}

// The last blocks of an encryption: the padding added where the mechanism
// has one, the blocks ciphered and the operation ended.
CK_RV CSession::EncryptLast(bool padded, CK_ULONG b, DataSlicer* input, unsigned char* out,
                            CK_ULONG* outLength) {
  CK_RV rv = CKR_OK;
  if (padded) {
    // 255 is the largest block size PadBlock accepts, so its padding fits whatever b is.
    unsigned char pad[255];
    CK_ULONG padLength = 0;
    if (!PadBlock(pad, b, input->Size(), &padLength)) return CKR_GENERAL_ERROR;
    rv = input->Append(pad, padLength);
    if (rv != CKR_OK) return rv;
  }
  size_t blocksLength = 0;
  const unsigned char* blocks = input->GetBlocks(b, &blocksLength, 0);
  // Possible without padding only: 20 bytes under AES-ECB give 16 bytes of whole blocks, and the 4
  // left over cause a refusal before anything is ciphered.
  if (blocksLength != input->Size()) {
    *outLength = 0;
    return CKR_DATA_LEN_RANGE;
  }
  if (!OutputFits(out, outLength, blocksLength, &rv)) return rv;
  if (blocksLength > 0) {
    rv = CipherWithCopy(encrypt_, b, blocks, out, blocksLength, true, false);
    if (rv != CKR_OK) return rv;
  }
  *outLength = blocksLength;
  EndCipher(encrypt_, kOperationEncrypt, true);
  return CKR_OK;
}

CK_RV CSession::EncryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                              CK_ULONG* outLength) {
  CK_RV rv = RunEncryptUpdate(data, length, out, outLength);
  if (EndsOperation(rv)) EndCipher(encrypt_, kOperationEncrypt, true);
  return rv;
}

// Encrypts what is ready of a longer message and carries the rest on to the next call.
CK_RV CSession::RunEncryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                                 CK_ULONG* outLength) {
  CK_RV rv = CheckCipherCall(encrypt_, kOperationEncrypt, slotId_);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  const CipherKind kind = KindOf(encrypt_.mechanism->mechanism);
  if (kind == CipherKind::kUnknown) return CKR_MECHANISM_INVALID;
  CK_ULONG b = 0;
  rv = BlockSizeOf(encrypt_, &b);
  if (rv != CKR_OK) return rv;
  // Nothing is held back here: padding is made in the final call from the carried bytes, so
  // complete blocks can go out at once.
  if (kind != CipherKind::kRsaPkcs)
    return CipherUpdate(encrypt_, true, b, 0, data, length, out, outLength);

  // CKM_RSA_PKCS pads each piece of k - 11 bytes into one block; the last
  // piece always waits for the final call, so that the blocks come out as
  // a single-part encryption would give them.
  if (b < kPkcs1MinModulus) return CKR_KEY_SIZE_RANGE;
  const CK_ULONG piece = b - kPkcs1PaddingOverhead;
  DataSlicer input;
  rv = JoinCarry(encrypt_, data, length, &input);
  if (rv != CKR_OK) return rv;
  size_t taken = 0;
  const unsigned char* pieces = input.GetBlocks(piece, &taken, 1);
  // Input and output advance at different rates. With b = 256 and 600 bytes waiting, two pieces of
  // 245 are taken, 512 bytes come out and 110 bytes are carried.
  const CK_ULONG produced = taken / piece * b;
  if (!OutputFits(out, outLength, produced, &rv)) return rv;
  if (taken > 0) {
    rv = EncryptPkcs1Blocks(encrypt_, b, pieces, taken, out);
    if (rv != CKR_OK) return rv;
    (void)input.Consume(taken);
  }
  *outLength = produced;
  encrypt_.carry.Swap(input);
  return CKR_OK;
}

CK_RV CSession::EncryptFinal(unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunEncryptFinal(out, outLength);
  if (EndsOperation(rv)) EndCipher(encrypt_, kOperationEncrypt, true);
  return rv;
}

// Ends a multi-part encryption. Plain and raw RSA kinds merely check that nothing is left; the
// padded kinds write their last block.
CK_RV CSession::RunEncryptFinal(unsigned char* out, CK_ULONG* outLength) {
  if (encrypt_.key == nullptr || (operations_ & kOperationEncrypt) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  const CipherKind kind = KindOf(encrypt_.mechanism->mechanism);
  if (kind == CipherKind::kUnknown) return CKR_MECHANISM_INVALID;
  if (kind == CipherKind::kPlain || kind == CipherKind::kRsaX509)
    return FinishPlain(encrypt_, kOperationEncrypt, CKR_DATA_LEN_RANGE, out, outLength);
  // The steps below use the key object itself, so the stored pointer must still match its handle.
  if (!IsLive(encrypt_.key, encrypt_.keyHandle)) return CKR_KEY_HANDLE_INVALID;
  CK_ULONG b = 0;
  CK_RV rv = BlockSizeOf(encrypt_, &b);
  if (rv != CKR_OK) return rv;

  if (kind == CipherKind::kRsaPkcs) {
    const CK_ULONG carried = encrypt_.carry.Size();
    // Updates never leave more than one piece, so exactly one block of b bytes is due. The check
    // keeps EncryptPkcs1Blocks from writing a second block into room measured for one.
    if (b < kPkcs1MinModulus || carried > b - kPkcs1PaddingOverhead) return CKR_KEY_SIZE_RANGE;
    if (!OutputFits(out, outLength, b, &rv)) return rv;
    rv = EncryptPkcs1Blocks(encrypt_, b, encrypt_.carry.Peek(0, 0), carried, out);
    if (rv != CKR_OK) return rv;
    *outLength = b;
    EndCipher(encrypt_, kOperationEncrypt, true);
    return CKR_OK;
  }
  DataSlicer input;
  // Works on a copy, so the carry is still complete if the output buffer turns out too short.
  rv = JoinCarry(encrypt_, nullptr, 0, &input);
  if (rv != CKR_OK) return rv;
  // Of the five kinds, only padding gets this far, hence the fixed true.
  return EncryptLast(true, b, &input, out, outLength);
}

// --- decryption -----------------------------------------------------------

CK_RV CSession::Decrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunDecrypt(slotId, data, length, out, outLength);
  if (EndsOperation(rv)) EndCipher(decrypt_, kOperationDecrypt, true);
  return rv;
}

// Decrypts a whole message in one call. The plaintext is built in a work buffer and reaches the
// caller only after its padding has been accepted and its real length is known.
CK_RV CSession::RunDecrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                           unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = CheckCipherCall(decrypt_, kOperationDecrypt, slotId);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  // The input length bounds every result.
  if (out == nullptr) {
    *outLength = length;
    return CKR_OK;
  }
  const CipherKind kind = KindOf(decrypt_.mechanism->mechanism);
  if (kind == CipherKind::kUnknown) return CKR_MECHANISM_INVALID;
  CK_ULONG b = 0;
  rv = BlockSizeOf(decrypt_, &b);
  if (rv != CKR_OK) return rv;
  if (length % b != 0) {
    *outLength = 0;
    // An RSA cryptogram is whole blocks of the modulus length.
    return kind == CipherKind::kRsaPkcs || kind == CipherKind::kRsaX509
               ? CKR_ENCRYPTED_DATA_LEN_RANGE
               : CKR_DATA_LEN_RANGE;
  }
  // Zero passes the modulus test above but would be refused by UnpadBlock, so an empty input is
  // settled here with an empty result, whatever the kind.
  if (length == 0) {
    *outLength = 0;
    EndCipher(decrypt_, kOperationDecrypt, true);
    return CKR_OK;
  }
  // Where the result is as long as the input, a short buffer is answered
  // before anything is deciphered, so a stream cipher does not move on.
  if ((kind == CipherKind::kPlain || kind == CipherKind::kRsaX509) &&
      !OutputFits(out, outLength, length, &rv))
    return rv;

  std::vector<unsigned char> work;
  if (kind == CipherKind::kRsaPkcs) {
    rv = DecryptPkcs1Blocks(decrypt_, b, data, length, &work);
  } else {
    rv = DecryptWhole(kind == CipherKind::kPadding, b, data, length, &work);
  }
  if (rv == CKR_OK) rv = DeliverPlain(work, out, outLength);
  // Wiped on success and failure alike, since the buffer may hold plaintext in both cases.
  WipeBytes(&work);
  return rv;
}

// Deciphers whole blocks into the work buffer and, for the padding
// mechanisms, leaves the padding out of it.
CK_RV CSession::DecryptWhole(bool padded, CK_ULONG b, const unsigned char* data,
                             CK_ULONG length, std::vector<unsigned char>* work) {
  work->resize(length);
  CK_RV rv = CipherWithCopy(decrypt_, b, data, work->data(), length, false, false);
  if (rv != CKR_OK || !padded) return rv;
  CK_ULONG plainLength = 0;
  // On bad padding the caller gets an error and none of the deciphered bytes. On success 32 bytes
  // with a pad of 5 shrink to 27.
  if (!UnpadBlock(work->data(), b, length, &plainLength)) return CKR_ENCRYPTED_DATA_LEN_RANGE;
  work->resize(plainLength);
  return CKR_OK;
}

// Last step of a decryption. A short buffer is measured against the unpadded length and returns
// before EndCipher, so this method leaves the operation as it was.
CK_RV CSession::DeliverPlain(const std::vector<unsigned char>& plain, unsigned char* out,
                             CK_ULONG* outLength) {
  CK_RV rv = CKR_OK;
  if (!OutputFits(out, outLength, plain.size(), &rv)) return rv;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!plain.empty()) memcpy(out, plain.data(), plain.size());
  *outLength = plain.size();
  EndCipher(decrypt_, kOperationDecrypt, true);
  return CKR_OK;
}

CK_RV CSession::DecryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                              CK_ULONG* outLength) {
  CK_RV rv = RunDecryptUpdate(data, length, out, outLength);
  if (EndsOperation(rv)) EndCipher(decrypt_, kOperationDecrypt, true);
  return rv;
}

CK_RV CSession::RunDecryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                                 CK_ULONG* outLength) {
  CK_RV rv = CheckCipherCall(decrypt_, kOperationDecrypt, slotId_);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  const CipherKind kind = KindOf(decrypt_.mechanism->mechanism);
  // Both RSA kinds are refused, so RSA decryption works through the single-part call alone.
  if (kind != CipherKind::kPlain && kind != CipherKind::kPadding) return CKR_MECHANISM_INVALID;
  CK_ULONG b = 0;
  rv = BlockSizeOf(decrypt_, &b);
  if (rv != CKR_OK) return rv;
  // A padded decryption keeps its last block for the final call, which
  // removes the padding.
  return CipherUpdate(decrypt_, false, b, kind == CipherKind::kPadding ? b : 0, data, length, out,
                      outLength);
}

CK_RV CSession::DecryptFinal(unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunDecryptFinal(out, outLength);
  if (EndsOperation(rv)) EndCipher(decrypt_, kOperationDecrypt, true);
  return rv;
}

// Ends a multi-part decryption. For the padding kinds it deciphers the block held back by the
// updates and removes its padding.
CK_RV CSession::RunDecryptFinal(unsigned char* out, CK_ULONG* outLength) {
  if (decrypt_.key == nullptr || (operations_ & kOperationDecrypt) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  const CipherKind kind = KindOf(decrypt_.mechanism->mechanism);
  if (kind == CipherKind::kPlain)
    return FinishPlain(decrypt_, kOperationDecrypt, CKR_ENCRYPTED_DATA_LEN_RANGE, out, outLength);
  if (kind != CipherKind::kPadding) return CKR_MECHANISM_INVALID;
  if (!IsLive(decrypt_.key, decrypt_.keyHandle)) return CKR_KEY_HANDLE_INVALID;
  CK_ULONG b = 0;
  CK_RV rv = BlockSizeOf(decrypt_, &b);
  if (rv != CKR_OK) return rv;
  // One block bounds the result, as the updates keep back a single block of well-formed input and
  // the padding takes at least one byte of it.
  if (out == nullptr) {
    *outLength = b;
    return CKR_OK;
  }
  const CK_ULONG carried = decrypt_.carry.Size();
  // Padded ciphertext has at least one block, so nothing carried means no ciphertext came. A
  // remainder means its total length was not a multiple of b.
  if (carried == 0 || carried % b != 0) {
    *outLength = 0;
    return CKR_DATA_LEN_RANGE;
  }
  std::vector<unsigned char> work;
  // Wipes the work buffer on each return below, the failing one included. It must be declared
  // after the buffer so that it is destroyed first, while the bytes still exist.
  CBytesWiper wipeWork{&work};
  rv = DecryptWhole(true, b, decrypt_.carry.Peek(0, 0), carried, &work);
  if (rv != CKR_OK) return rv;
  return DeliverPlain(work, out, outLength);
}
