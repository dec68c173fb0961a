// Digests, signing and verification of a session, with their multi-part and
// recover forms, and the SM2 identity hash Z that SM2 signing puts in front
// of the message.
#include <cstring>
#include <vector>

#include "digest_info.h"
#include "key_object.h"
#include "rsa_key_objects.h"
#include "session.h"
#include "session_output.h"
#include "token_base.h"

const unsigned char kSm2DefaultIdentity[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                               '1', '2', '3', '4', '5', '6', '7', '8'};

namespace {

// The recommended 256-bit curve of GB/T 32918.5: a, b, Gx, Gy, big-endian.
const unsigned char kSm2CurveParameters[128] = {
    0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC,
    0x28, 0xE9, 0xFA, 0x9E, 0x9D, 0x9F, 0x5E, 0x34, 0x4D, 0x5A, 0x9E, 0x4B, 0xCF, 0x65, 0x09, 0xA7,
    0xF3, 0x97, 0x89, 0xF5, 0x15, 0xAB, 0x8F, 0x92, 0xDD, 0xBC, 0xBD, 0x41, 0x4D, 0x94, 0x0E, 0x93,
    0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04, 0x46, 0x6A, 0x39, 0xC9, 0x94,
    0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66, 0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7,
    0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE, 0xE3, 0x6B, 0x69, 0x21, 0x53,
    0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A, 0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0,
};

// The uncompressed point 04 || x || y.
constexpr CK_ULONG kSm2PointLength = 65;
// The two signature sizes of the token: what a size query answers and the
// room a signature needs.
constexpr CK_ULONG kSm2SignatureReport = 70;
constexpr CK_ULONG kSm2SignatureRoom = 64;

bool IsSm2Mechanism(CK_MECHANISM_TYPE type) {
  return type == CKM_SM2_SM3_SIGN_1 || type == CKM_SM2_SM3_SIGN_2 || type == CKM_SM2_SM3_SIGN_3;
}

// The hash-and-sign mechanisms: their DigestInfo form, else null.
const DigestInfoForm* HashAndSignForm(CK_MECHANISM_TYPE type) { return FindDigestInfoForm(type); }

bool IsRsaSignMechanism(CK_MECHANISM_TYPE type) {
  return type == CKM_RSA_PKCS || type == CKM_RSA_X_509 || HashAndSignForm(type) != nullptr;
}

// The hash of a digest mechanism; false for any other.
bool DigestAlgorithm(CK_MECHANISM_TYPE type, HashAlgorithm* algorithm) {
  switch (type) {
    case CKM_MD2: *algorithm = HashAlgorithm::kMd2; return true;
    case CKM_MD5: *algorithm = HashAlgorithm::kMd5; return true;
    case CKM_SHA_1: *algorithm = HashAlgorithm::kSha1; return true;
    case CKM_SHA224: *algorithm = HashAlgorithm::kSha224; return true;
    case CKM_SHA256: *algorithm = HashAlgorithm::kSha256; return true;
    case CKM_SHA384: *algorithm = HashAlgorithm::kSha384; return true;
    case CKM_SHA512: *algorithm = HashAlgorithm::kSha512; return true;
    default: return false;
  }
}

bool SlotHasToken(CObjectSlot* slot) {
  return slot->IsTokenPresent() && slot->IsTokenRecognized() && slot->GetToken() != nullptr;
}



bool HasMechanismParameter(const CK_MECHANISM* mechanism) {
  return mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0;
}

const CP11ObjAttr* NonEmpty(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attribute = object.GetAttribute(type);
  return attribute != nullptr && attribute->GetLength() > 0 ? attribute : nullptr;
}

bool SameValue(const CP11ObjAttr* a, const CP11ObjAttr* b) {
  return a != nullptr && b != nullptr && a->GetLength() == b->GetLength() &&
         memcmp(a->GetValue(), b->GetValue(), a->GetLength()) == 0;
}

}  // namespace

bool ComputeSm2Z(const unsigned char* publicKey, CK_ULONG publicKeyLength,
                 const unsigned char* identity, CK_ULONG identityLength, unsigned char* z,
                 CK_ULONG* zLength) {
  if (zLength == nullptr) return false;
  if (z == nullptr) {
    *zLength = kSm2ZLength;
    return true;
  }
  // ENTL holds the identity's length in bits in two bytes.
  if (publicKey == nullptr || publicKeyLength != kSm2PointLength || publicKey[0] != 0x04 ||
      (identity == nullptr && identityLength > 0) || identityLength > 0xFFFF / 8)
    return false;
  const unsigned char entl[2] = {static_cast<unsigned char>((identityLength * 8) >> 8),
                                 static_cast<unsigned char>(identityLength * 8)};
  CSM3Obj sm3;
  sm3.Init();
  sm3.Update(entl, sizeof(entl));
  if (identityLength > 0) sm3.Update(identity, identityLength);
  sm3.Update(kSm2CurveParameters, sizeof(kSm2CurveParameters));
  sm3.Update(publicKey + 1, kSm2PointLength - 1);
  sm3.Final(z);
  *zLength = kSm2ZLength;
  return true;
}

// --- digest ---------------------------------------------------------------

void CSession::EndDigest() {
  digest_.reset();
  operations_ &= ~kOperationDigest;
}

void CSession::FinishDigest() {
  // Restarted now, so that no state of the last message stays behind.
  digest_->Init();
  spareDigest_ = std::move(digest_);
  spareAlgorithm_ = digestAlgorithm_;
  EndDigest();
}

CK_RV CSession::DigestInit(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (!MayStart(kOperationEncrypt | kOperationDecrypt | kOperationPreset))
    return CKR_OPERATION_ACTIVE;
  HashAlgorithm algorithm;
  if (!DigestAlgorithm(mechanism->mechanism, &algorithm)) return CKR_MECHANISM_INVALID;
  if (spareDigest_ && spareAlgorithm_ == algorithm)
    digest_ = std::move(spareDigest_);
  else
    digest_ = CreateDigestObject(algorithm);
  if (!digest_) return CKR_HOST_MEMORY;
  digestAlgorithm_ = algorithm;
  operations_ |= kOperationDigest;
  return CKR_OK;
}

CK_RV CSession::Digest(const unsigned char* data, CK_ULONG length, unsigned char* out,
                       CK_ULONG* outLength) {
  if (!digest_ || (operations_ & kOperationDigest) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (outLength == nullptr || (data == nullptr && length > 0)) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (OutputFits(out, outLength, digest_->GetDigestLength(), &rv)) {
    digest_->Update(data, length);
    return DeliverDigest(out, outLength);
  }
  if (EndsOperation(rv)) EndDigest();
  return rv;
}

CK_RV CSession::DeliverDigest(unsigned char* out, CK_ULONG* outLength) {
  if (!digest_->Final(out)) {
    // What the hash wrote is no digest of the message.
    memset(out, 0, digest_->GetDigestLength());
    EndDigest();
    return CKR_FUNCTION_FAILED;
  }
  *outLength = digest_->GetDigestLength();
  FinishDigest();
  return CKR_OK;
}

CK_RV CSession::DigestUpdate(const unsigned char* data, CK_ULONG length) {
  if (!digest_ || (operations_ & kOperationDigest) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (data == nullptr && length > 0) {
    EndDigest();
    return CKR_ARGUMENTS_BAD;
  }
  digest_->Update(data, length);
  return CKR_OK;
}

CK_RV CSession::DigestFinal(unsigned char* out, CK_ULONG* outLength) {
  if (!digest_ || (operations_ & kOperationDigest) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (outLength == nullptr) {
    rv = CKR_ARGUMENTS_BAD;
  } else if (OutputFits(out, outLength, digest_->GetDigestLength(), &rv)) {
    return DeliverDigest(out, outLength);
  }
  if (EndsOperation(rv)) EndDigest();
  return rv;
}

// --- signing --------------------------------------------------------------

void CSession::EndSign(bool clearContextLogin) {
  signKey_ = nullptr;
  signKeyHandle_ = 0;
  operations_ &= ~kOperationSign;
  if (clearContextLogin) contextLogin_ = false;
  (void)signMechanism_.Assign(nullptr);
  signDigest_.reset();
}

CK_RV CSession::LookUpInitKey(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                              CK_OBJECT_HANDLE key, KeyPrivacy privacy, CObjectSlot** slot,
                              CP11ObjBase** object) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  *slot = FindObjectSlot(slotId);
  if (*slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *object = (*slot)->FindObject(key);
  if (*object == nullptr || (privacy == KeyPrivacy::kPrivateOnly && !(*object)->IsPrivate()) ||
      (privacy == KeyPrivacy::kPublicOnly && (*object)->IsPrivate()))
    return CKR_OBJECT_HANDLE_INVALID;
  return SlotHasToken(*slot) ? CKR_OK : CKR_TOKEN_NOT_PRESENT;
}

CK_RV CSession::SignInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                         CK_OBJECT_HANDLE key) {
  CObjectSlot* slot = nullptr;
  CP11ObjBase* object = nullptr;
  CK_RV rv = LookUpInitKey(slotId, mechanism, key, KeyPrivacy::kPrivateOnly, &slot, &object);
  if (rv != CKR_OK) return rv;
  if (!MayStart(kOperationEncrypt)) return CKR_OPERATION_ACTIVE;
  // A signing still running ends whole: were its bit left behind without
  // its key, no later start would ever be allowed in this session.
  EndSign(false);

  const CK_MECHANISM_TYPE type = mechanism->mechanism;
  CP11Obj_RSAPrvKey* signer = KeyObjectCast<CP11Obj_RSAPrvKey>(object);
  if (IsRsaSignMechanism(type)) {
    if (signer == nullptr) return CKR_KEY_HANDLE_INVALID;
    documentMode_ = false;
    document_.clear();
  } else if (IsSm2Mechanism(type)) {
    // The token's SM2 keys are private key objects of key type SM2.
    if (signer == nullptr || !object->HasULongValue(CKA_KEY_TYPE, CKK_SM2))
      return CKR_KEY_HANDLE_INVALID;
  } else {
    return CKR_MECHANISM_INVALID;
  }

  std::unique_ptr<CDigestObj> digest;
  if (const DigestInfoForm* form = HashAndSignForm(type)) {
    digest = CreateDigestObject(form->hash);
    if (!digest) return CKR_HOST_MEMORY;
  }
  CK_MECHANISM kept;
  rv = KeptMechanism(mechanism, &kept);
  if (rv == CKR_OK) rv = signMechanism_.Assign(&kept);
  if (rv != CKR_OK) return rv;
  signDigest_ = std::move(digest);
  signKey_ = signer;
  signKeyHandle_ = key;
  operations_ |= kOperationSign;
  return CKR_OK;
}

CK_RV CSession::CheckSignCall(CK_SLOT_ID slotId, CObjectSlot** slotOut) {
  CObjectSlot* slot = FindObjectSlot(slotId);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!SlotHasToken(slot)) return CKR_DEVICE_ERROR;
  if (signKey_ == nullptr || (operations_ & kOperationSign) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  if (!IsLive(signKey_, signKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  if (slotOut != nullptr) *slotOut = slot;
  return CheckKeyLogin(slot, *signKey_);
}

bool CSession::FindSm2PublicKey(unsigned char* out, CK_ULONG* outLength,
                                CK_KEY_TYPE* keyType) const {
  if (outLength == nullptr || signKey_ == nullptr ||
      !IsSm2Mechanism(signMechanism_.mechanism))
    return false;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return false;
  const uint8_t index = signKey_->GetKeyIndex();
  const bool onToken = signKey_->IsTokenObject() && index != VO_KEY_INDEX_NONE;
  const CP11ObjAttr* id = NonEmpty(*signKey_, CKA_ID);

  // The partner shares the signing key's place on the token; a key held in
  // memory is paired by its CKA_ID, as PKCS#11 pairs keys.
  const CP11ObjAttr* point = nullptr;
  slot->ForEachObject([&](CP11ObjBase& object) {
    if (!object.HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY) ||
        !object.HasULongValue(CKA_KEY_TYPE, CKK_SM2))
      return true;
    const CP11Obj_RSAPubKey* candidate = dynamic_cast<const CP11Obj_RSAPubKey*>(&object);
    bool partner = false;
    if (onToken) {
      partner = candidate != nullptr && candidate->IsTokenObject() &&
                candidate->GetKeyIndex() == index;
    } else {
      partner = SameValue(id, NonEmpty(object, CKA_ID));
    }
    if (!partner) return true;
    point = object.GetAttribute(CKA_MODULUS);
    return false;
  });
  if (point == nullptr) return false;
  if (keyType != nullptr) *keyType = CKK_SM2;
  if (out != nullptr) {
    if (*outLength < point->GetLength()) return false;
    if (point->GetLength() > 0) memcpy(out, point->GetValue(), point->GetLength());
  }
  *outLength = point->GetLength();
  return true;
}

CK_RV CSession::Sign(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                     unsigned char* out, CK_ULONG* outLength, bool hashOnHost) {
  CK_RV rv = RunSign(slotId, data, length, out, outLength, hashOnHost);
  if (EndsOperation(rv)) EndSign(true);
  return rv;
}

CK_RV CSession::RunSign(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength, bool hashOnHost) {
  CObjectSlot* slot = nullptr;
  CK_RV rv = CheckSignCall(slotId, &slot);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0 &&
                               !IsSm2Mechanism(signMechanism_.mechanism)))
    return CKR_ARGUMENTS_BAD;
  CTokenBase* device = slot->GetToken();
  const CK_MECHANISM_TYPE type = signMechanism_.mechanism;
  const CK_ULONG k = signKey_->GetModulusLength();

  std::vector<unsigned char> message;
  if (type == CKM_RSA_PKCS) {
    if (!OutputFits(out, outLength, k, &rv)) return rv;
    // The token pads itself; in software the block needs eight bytes of it.
    const bool hardware =
        signKey_->IsTokenObject() && device->IsMechanismInHardware(CKM_RSA_PKCS);
    if (length > k || (!hardware && length + 11 > k)) return CKR_DATA_LEN_RANGE;
  } else if (HashAndSignForm(type) != nullptr) {
    if (!OutputFits(out, outLength, k, &rv)) return rv;
  } else if (type == CKM_RSA_X_509) {
    // The raw private operation on one block, as the recover form does.
    if (k == 0) return CKR_KEY_SIZE_RANGE;
    if (!OutputFits(out, outLength, k, &rv)) return rv;
    if (length > k) return CKR_DATA_LEN_RANGE;
    rv = AnswerForCheckedRoom(signKey_->SignRecover(data, length, out, outLength));
    if (rv != CKR_OK) return rv;
    EndSign(true);
    return CKR_OK;
  } else if (IsSm2Mechanism(type)) {
    if (out == nullptr) {
      *outLength = kSm2SignatureReport;
      return CKR_OK;
    }
    if (*outLength < kSm2SignatureRoom) {
      *outLength = kSm2SignatureReport;
      return CKR_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) return CKR_DATA_INVALID;
    // Z of the signing key's own public half; a signature without it would
    // not verify anywhere.
    unsigned char point[kSm2PointLength];
    CK_ULONG pointLength = sizeof(point);
    unsigned char z[kSm2ZLength];
    CK_ULONG zLength = sizeof(z);
    if (!FindSm2PublicKey(point, &pointLength, nullptr) ||
        !ComputeSm2Z(point, pointLength, kSm2DefaultIdentity, sizeof(kSm2DefaultIdentity), z,
                     &zLength))
      return CKR_GENERAL_ERROR;
    message.assign(z, z + zLength);
    if (length > 0) message.insert(message.end(), data, data + length);
    data = message.data();
    length = message.size();
  } else {
    return CKR_MECHANISM_INVALID;
  }

  rv = AnswerForCheckedRoom(
      signKey_->Sign(signMechanism_.Get(), data, length, out, outLength, hashOnHost));
  if (rv != CKR_OK) return rv;
  EndSign(true);
  return CKR_OK;
}

CK_RV CSession::SignUpdate(const unsigned char* part, CK_ULONG length) {
  CK_RV rv = RunSignUpdate(part, length);
  if (EndsOperation(rv)) EndSign(true);
  return rv;
}

CK_RV CSession::RunSignUpdate(const unsigned char* part, CK_ULONG length) {
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (signKey_ == nullptr || (operations_ & kOperationSign) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!IsLive(signKey_, signKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  CK_RV rv = CheckKeyLogin(slot, *signKey_);
  if (rv != CKR_OK) return rv;
  if (!signDigest_ || HashAndSignForm(signMechanism_.mechanism) == nullptr)
    return CKR_MECHANISM_INVALID;
  if (part == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  // A SignData document goes to the token whole, for it to show.
  static const char kXmlStart[] = "<?xml";
  if (length >= sizeof(kXmlStart) - 1 && memcmp(part, kXmlStart, sizeof(kXmlStart) - 1) == 0)
    documentMode_ = true;
  if (documentMode_) {
    document_.insert(document_.end(), part, part + length);
  } else {
    signDigest_->Update(part, length);
  }
  return CKR_OK;
}

CK_RV CSession::SignFinal(unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunSignFinal(out, outLength);
  if (EndsOperation(rv)) EndSign(true);
  return rv;
}

CK_RV CSession::RunSignFinal(unsigned char* out, CK_ULONG* outLength) {
  if (signKey_ == nullptr || (operations_ & kOperationSign) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!SlotHasToken(slot)) return CKR_DEVICE_ERROR;
  if (!IsLive(signKey_, signKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_OK;
  if (!OutputFits(out, outLength, signKey_->GetModulusLength(), &rv)) return rv;
  const DigestInfoForm* form = HashAndSignForm(signMechanism_.mechanism);
  if (form == nullptr || !signDigest_) return CKR_MECHANISM_INVALID;

  if (documentMode_) {
    rv = signKey_->Sign(signMechanism_.Get(), document_.data(), document_.size(), out, outLength,
                        true);
    if (rv == CKR_OK) documentMode_ = false;
  } else {
    std::vector<unsigned char> digestInfo(form->prefix, form->prefix + form->prefixLength);
    digestInfo.resize(form->prefixLength + form->digestLength);
    unsigned char* digest = digestInfo.data() + form->prefixLength;
    if (!signDigest_->Final(digest)) return CKR_FUNCTION_FAILED;
    // The token takes MD2 only as its whole DigestInfo.
    const bool whole = signMechanism_.mechanism == CKM_MD2_RSA_PKCS;
    rv = signKey_->Sign(signMechanism_.Get(), whole ? digestInfo.data() : digest,
                        whole ? digestInfo.size() : form->digestLength, out, outLength, false);
  }
  rv = AnswerForCheckedRoom(rv);
  if (rv != CKR_OK) return rv;
  EndSign(true);
  return CKR_OK;
}

CK_RV CSession::SignRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                                CK_OBJECT_HANDLE key) {
  CObjectSlot* slot = nullptr;
  CP11ObjBase* object = nullptr;
  CK_RV rv = LookUpInitKey(slotId, mechanism, key, KeyPrivacy::kAny, &slot, &object);
  if (rv != CKR_OK) return rv;
  if (HasMechanismParameter(mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  if (!MayStart(kOperationEncrypt)) return CKR_OPERATION_ACTIVE;
  EndSign(false);
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
    return CKR_MECHANISM_INVALID;
  CP11Obj_RSAPrvKey* signer = KeyObjectCast<CP11Obj_RSAPrvKey>(object);
  if (signer == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (slot->GetToken()->IsMechanismInHardware(CKM_RSA_PKCS_KEY_PAIR_GEN)) {
    if (!signer->IsTokenObject()) return CKR_TEMPLATE_INCONSISTENT;
    signer->SetKeyIndex(signer->GetKeyIndex());
  } else if (!signer->LoadModulus(CKA_MODULUS) || !signer->LoadPublicExponent(CKA_PUBLIC_EXPONENT) ||
             !signer->LoadPrivateExponent(CKA_PRIVATE_EXPONENT) || !signer->LoadPrime1(CKA_PRIME_1) ||
             !signer->LoadPrime2(CKA_PRIME_2) || !signer->LoadExponent1(CKA_EXPONENT_1) ||
             !signer->LoadExponent2(CKA_EXPONENT_2) || !signer->LoadCoefficient(CKA_COEFFICIENT)) {
    return CKR_GENERAL_ERROR;
  }
  rv = signMechanism_.Assign(mechanism);
  if (rv != CKR_OK) return rv;
  signDigest_.reset();
  signKey_ = signer;
  signKeyHandle_ = key;
  operations_ |= kOperationSign;
  return CKR_OK;
}

CK_RV CSession::SignRecover(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                            unsigned char* out, CK_ULONG* outLength) {
  CK_RV rv = RunSignRecover(slotId, data, length, out, outLength);
  // A context login stays for the recover form.
  if (EndsOperation(rv)) EndSign(false);
  return rv;
}

CK_RV CSession::RunSignRecover(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                               unsigned char* out, CK_ULONG* outLength) {
  CObjectSlot* slot = nullptr;
  CK_RV rv = CheckSignCall(slotId, &slot);
  if (rv != CKR_OK) return rv;
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  const CK_ULONG k = signKey_->GetModulusLength();
  if (signMechanism_.mechanism == CKM_RSA_PKCS) {
    if (!OutputFits(out, outLength, k, &rv)) return rv;
    // In software the block needs its eight bytes of padding.
    const bool hardware =
        signKey_->IsTokenObject() && slot->GetToken()->IsMechanismInHardware(CKM_RSA_PKCS);
    if (length > k || (!hardware && length + 11 > k)) return CKR_DATA_LEN_RANGE;
    rv = AnswerForCheckedRoom(
        signKey_->Sign(signMechanism_.Get(), data, length, out, outLength, true));
    if (rv != CKR_OK) return rv;
  } else if (signMechanism_.mechanism == CKM_RSA_X_509) {
    if (k == 0) return CKR_KEY_SIZE_RANGE;
    if (!OutputFits(out, outLength, k, &rv)) return rv;
    if (length > k) return CKR_DATA_LEN_RANGE;
    rv = signKey_->SignRecover(data, length, out, outLength);
    // A block the key refuses on the host is a bad signature block; what
    // the token answers goes on as it is.
    if (rv == CKR_GENERAL_ERROR) return CKR_SIGNATURE_INVALID;
    rv = AnswerForCheckedRoom(rv);
    if (rv != CKR_OK) return rv;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  EndSign(false);
  return CKR_OK;
}

// --- verification ---------------------------------------------------------

void CSession::EndVerify() {
  verifyKey_ = nullptr;
  verifyKeyHandle_ = 0;
  operations_ &= ~kOperationVerify;
  (void)verifyMechanism_.Assign(nullptr);
  verifyDigest_.reset();
}

CK_RV CSession::VerifyInitKey(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                              CK_OBJECT_HANDLE key, bool refusePrivate,
                              CP11Obj_RSAPubKey** publicKey) {
  CObjectSlot* slot = nullptr;
  CP11ObjBase* object = nullptr;
  CK_RV rv = LookUpInitKey(slotId, mechanism, key,
                           refusePrivate ? KeyPrivacy::kPublicOnly : KeyPrivacy::kAny, &slot,
                           &object);
  if (rv != CKR_OK) return rv;
  *publicKey = KeyObjectCast<CP11Obj_RSAPubKey>(object);
  return CKR_OK;
}

void CSession::StartVerify(const CK_MECHANISM* mechanism, CP11Obj_RSAPubKey* key,
                           CK_OBJECT_HANDLE handle, CK_RV* rv) {
  std::unique_ptr<CDigestObj> digest;
  if (const DigestInfoForm* form = HashAndSignForm(mechanism->mechanism)) {
    digest = CreateDigestObject(form->hash);
    if (!digest) {
      *rv = CKR_HOST_MEMORY;
      return;
    }
  }
  CK_MECHANISM kept;
  *rv = KeptMechanism(mechanism, &kept);
  if (*rv == CKR_OK) *rv = verifyMechanism_.Assign(&kept);
  if (*rv != CKR_OK) return;
  verifyDigest_ = std::move(digest);
  verifyKey_ = key;
  verifyKeyHandle_ = handle;
  operations_ |= kOperationVerify;
}

CK_RV CSession::VerifyInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                           CK_OBJECT_HANDLE key) {
  CP11Obj_RSAPubKey* verifier = nullptr;
  CK_RV rv = VerifyInitKey(slotId, mechanism, key, true, &verifier);
  if (rv != CKR_OK) return rv;
  if (!MayStart(kOperationDecrypt | kOperationPreset)) return CKR_OPERATION_ACTIVE;
  // As for signing: a verification still running ends whole.
  EndVerify();
  if (!IsRsaSignMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
  if (verifier == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!verifier->LoadModulus(CKA_MODULUS) || !verifier->LoadPublicExponent(CKA_PUBLIC_EXPONENT))
    return CKR_GENERAL_ERROR;
  StartVerify(mechanism, verifier, key, &rv);
  return rv;
}

CK_RV CSession::Verify(CK_SLOT_ID, const unsigned char* data, CK_ULONG length,
                       const unsigned char* signature, CK_ULONG signatureLength) {
  if (verifyKey_ == nullptr || (operations_ & kOperationVerify) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = RunVerify(data, length, signature, signatureLength);
  EndVerify();
  return rv;
}

CK_RV CSession::RunVerify(const unsigned char* data, CK_ULONG length,
                          const unsigned char* signature, CK_ULONG signatureLength) {
  if (!IsLive(verifyKey_, verifyKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  if (signature == nullptr || (data == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  const CK_MECHANISM_TYPE type = verifyMechanism_.mechanism;
  if (!IsRsaSignMechanism(type)) return CKR_MECHANISM_INVALID;
  if (signatureLength != verifyKey_->GetModulusLength()) return CKR_SIGNATURE_LEN_RANGE;
  if (type == CKM_RSA_PKCS) return verifyKey_->VerifyPkcs1(signature, data, length);
  if (type == CKM_RSA_X_509) return verifyKey_->VerifyX509(signature, data, length);
  std::vector<unsigned char> digestInfo;
  const CK_RV built = BuildDigestInfo(type, data, length, true, &digestInfo);
  if (built != CKR_OK) return built == CKR_FUNCTION_FAILED ? built : CKR_GENERAL_ERROR;
  return verifyKey_->VerifyPkcs1(signature, digestInfo.data(), digestInfo.size());
}

CK_RV CSession::VerifyUpdate(const unsigned char* part, CK_ULONG length) {
  if (verifyKey_ == nullptr || (operations_ & kOperationVerify) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = CKR_OK;
  if (!IsLive(verifyKey_, verifyKeyHandle_)) {
    rv = CKR_KEY_HANDLE_INVALID;
  } else if (!verifyDigest_ || HashAndSignForm(verifyMechanism_.mechanism) == nullptr) {
    rv = CKR_MECHANISM_INVALID;
  } else if (part == nullptr && length > 0) {
    rv = CKR_ARGUMENTS_BAD;
  } else {
    verifyDigest_->Update(part, length);
    return CKR_OK;
  }
  EndVerify();
  return rv;
}

CK_RV CSession::VerifyFinal(const unsigned char* signature, CK_ULONG signatureLength) {
  if (verifyKey_ == nullptr || (operations_ & kOperationVerify) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = RunVerifyFinal(signature, signatureLength);
  EndVerify();
  return rv;
}

CK_RV CSession::RunVerifyFinal(const unsigned char* signature, CK_ULONG signatureLength) {
  if (!IsLive(verifyKey_, verifyKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  const DigestInfoForm* form = HashAndSignForm(verifyMechanism_.mechanism);
  if (form == nullptr || !verifyDigest_) return CKR_MECHANISM_INVALID;
  if (signature == nullptr) return CKR_ARGUMENTS_BAD;
  if (signatureLength != verifyKey_->GetModulusLength()) return CKR_SIGNATURE_LEN_RANGE;
  std::vector<unsigned char> digestInfo(form->prefix, form->prefix + form->prefixLength);
  digestInfo.resize(form->prefixLength + form->digestLength);
  if (!verifyDigest_->Final(digestInfo.data() + form->prefixLength)) return CKR_FUNCTION_FAILED;
  return verifyKey_->VerifyPkcs1(signature, digestInfo.data(), digestInfo.size());
}

CK_RV CSession::VerifyRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                                  CK_OBJECT_HANDLE key) {
  CP11Obj_RSAPubKey* verifier = nullptr;
  CK_RV rv = VerifyInitKey(slotId, mechanism, key, false, &verifier);
  if (rv != CKR_OK) return rv;
  if (!MayStart(kOperationDecrypt | kOperationPreset)) return CKR_OPERATION_ACTIVE;
  if (HasMechanismParameter(mechanism)) return CKR_MECHANISM_PARAM_INVALID;
  EndVerify();
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
    return CKR_MECHANISM_INVALID;
  if (verifier == nullptr) return CKR_KEY_HANDLE_INVALID;
  if (!verifier->LoadModulus(CKA_MODULUS) || !verifier->LoadPublicExponent(CKA_PUBLIC_EXPONENT))
    return CKR_GENERAL_ERROR;
  StartVerify(mechanism, verifier, key, &rv);
  return rv;
}

CK_RV CSession::VerifyRecover(CK_SLOT_ID, const unsigned char* signature,
                              CK_ULONG signatureLength, unsigned char* out,
                              CK_ULONG* outLength) {
  if (verifyKey_ == nullptr || (operations_ & kOperationVerify) == 0)
    return CKR_OPERATION_NOT_INITIALIZED;
  CK_RV rv = RunVerifyRecover(signature, signatureLength, out, outLength);
  const bool sizeAnswer = (rv == CKR_OK && out == nullptr) || rv == CKR_BUFFER_TOO_SMALL;
  if (!sizeAnswer) EndVerify();
  return rv;
}

CK_RV CSession::RunVerifyRecover(const unsigned char* signature, CK_ULONG signatureLength,
                                 unsigned char* out, CK_ULONG* outLength) {
  if (!IsLive(verifyKey_, verifyKeyHandle_)) return CKR_KEY_HANDLE_INVALID;
  if (signature == nullptr || outLength == nullptr) return CKR_ARGUMENTS_BAD;
  if (signatureLength != verifyKey_->GetModulusLength()) return CKR_SIGNATURE_LEN_RANGE;
  if (verifyMechanism_.mechanism == CKM_RSA_PKCS)
    return verifyKey_->RecoverBlock(signature, out, outLength);
  if (verifyMechanism_.mechanism == CKM_RSA_X_509)
    return verifyKey_->RecoverStripped(signature, out, outLength);
  return CKR_MECHANISM_INVALID;
}
