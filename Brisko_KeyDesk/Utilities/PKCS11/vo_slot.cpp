/*
 * Reads what the module says about one slot and its token, and holds the slot's session. setSlotId
 * asks for the slot information and, when the flags show a token, goes on to readTokenInfo for the
 * names, limits and RSA key sizes. These values are a snapshot of that moment and do not follow
 * later changes on the token. The session is separate: getSessionHandle opens it on demand and the
 * destructor closes it.
 */
#include "vo_slot.h"

#include <cstring>

namespace {

// The key size range assumed when the module does not describe RSA key pair generation.
constexpr CK_ULONG kDefaultRsaMinBits = 512;
constexpr CK_ULONG kDefaultRsaMaxBits = 2048;

// A whole fixed-width field, padding kept.
QString WholeField(const unsigned char* text, size_t length) {
  // The length is passed explicitly because PKCS#11 text fields fill their whole width and carry
  // no terminating NUL.
  return QString::fromUtf8(reinterpret_cast<const char*>(text), static_cast<qsizetype>(length));
}

QString TrimmedField(const unsigned char* text, size_t length) {
  return WholeField(text, VOSlot::removeTrailingBlank(text, length));
}

}  // namespace

VOSlot::VOSlot(const VOP11Tables& tables) : m_tables(tables) {}

VOSlot::~VOSlot() { closeSessionHandle(); }

// "ab" followed by two blanks, length 4, gives 2; a field of padding alone gives 0. Blanks between
// words stay, as the count runs back from the end and stops at the first other byte.
size_t VOSlot::removeTrailingBlank(const unsigned char* text, size_t length) {
  if (text == nullptr) return 0;
  // A module that pads with NUL bytes instead of blanks is read alike.
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\0')) --length;
  return length;
}

void VOSlot::setSlotId(CK_SLOT_ID slotId) {
  m_slotId = slotId;
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (p11 == nullptr) return;
  CK_SLOT_INFO info;
  memset(&info, 0, sizeof info);
  // On failure only the id has been stored.
  if (p11->C_GetSlotInfo(slotId, &info) != CKR_OK) return;
  m_readerName = WholeField(info.slotDescription, sizeof info.slotDescription);
  m_manufactureId = WholeField(info.manufacturerID, sizeof info.manufacturerID);
  m_slotHardwareVer = info.hardwareVersion;
  m_slotFirmwareVer = info.firmwareVersion;
  m_slotFlags = info.flags;
  if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
    // Must be set before the call below, which returns at once without it.
    m_bTokenPresent = true;
    readTokenInfo();
  }
}

void VOSlot::readTokenInfo() {
  // Turns true only after C_GetTokenInfo succeeds, so a token that is present but cannot be
  // described stays unrecognised.
  m_bTokenRecognized = false;
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (p11 == nullptr || !m_bTokenPresent) return;
  CK_TOKEN_INFO info;
  memset(&info, 0, sizeof info);
  if (p11->C_GetTokenInfo(m_slotId, &info) != CKR_OK) return;
  m_tokenName = TrimmedField(info.label, sizeof info.label);
  m_serialNumber = TrimmedField(info.serialNumber, sizeof info.serialNumber);
  m_time = TrimmedField(info.utcTime, sizeof info.utcTime);
  m_model = TrimmedField(info.model, sizeof info.model);
  m_tokenHardwareVer = info.hardwareVersion;
  m_tokenFirmwareVer = info.firmwareVersion;
  m_ulTotalPrvMem = info.ulTotalPrivateMemory;
  m_ulTotalPubMem = info.ulTotalPublicMemory;
  m_ulFreePrvMem = info.ulFreePrivateMemory;
  m_ulFreePubMem = info.ulFreePublicMemory;
  m_ulMaxPinLen = info.ulMaxPinLen;
  m_ulMinPinLen = info.ulMinPinLen;
  m_ulMaxRwSessionCount = info.ulMaxRwSessionCount;
  m_ulRwSessionCount = info.ulRwSessionCount;
  m_ulMaxSessionCount = info.ulMaxSessionCount;
  m_ulSessionCount = info.ulSessionCount;
  m_tokenFlags = info.flags;
  m_bTokenRecognized = true;

  CK_MECHANISM_INFO mechanism;
  memset(&mechanism, 0, sizeof mechanism);
  // A refusal here does not undo the recognition; only the default sizes are used.
  if (p11->C_GetMechanismInfo(m_slotId, CKM_RSA_PKCS_KEY_PAIR_GEN, &mechanism) == CKR_OK) {
    m_RsaKeyPairMinBitsLen = mechanism.ulMinKeySize;
    m_RsaKeyPairMaxBitsLen = mechanism.ulMaxKeySize;
  } else {
    m_RsaKeyPairMinBitsLen = kDefaultRsaMinBits;
    m_RsaKeyPairMaxBitsLen = kDefaultRsaMaxBits;
  }
}

CK_RV VOSlot::getSessionHandle(CK_SESSION_HANDLE* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 0;
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (p11 == nullptr) return CKR_GENERAL_ERROR;
  // Zero stands for no session, as in PKCS#11, where it is never a valid handle.
  if (m_hSession != 0) {
    *out = m_hSession;
    return CKR_OK;
  }
  // PKCS#11 demands CKF_SERIAL_SESSION on every open, and C_SetPIN needs a read/write session.
  const CK_RV rv = p11->C_OpenSession(m_slotId, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr,
                                      nullptr, &m_hSession);
  if (rv != CKR_OK) {
    // A value left behind by a failed open would be taken for an open session on the next call.
    m_hSession = 0;
    return rv;
  }
  *out = m_hSession;
  return CKR_OK;
}

void VOSlot::closeSessionHandle() {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  // A session of a token that went, or of a finalized module, is gone
  // already; the answer does not matter.
  if (m_hSession != 0 && p11 != nullptr) p11->C_CloseSession(m_hSession);
  // With the handle cleared, a repeated close does nothing and the next getSessionHandle opens
  // afresh.
  m_hSession = 0;
}
