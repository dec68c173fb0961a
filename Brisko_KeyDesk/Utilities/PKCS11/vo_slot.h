// One slot as the module reports it: the slot and token information read
// when the id is set, and the one read/write session the token operations
// work on, opened on first need and closed when the slot object goes.
#ifndef BRISKO_KEYDESK_PKCS11_VO_SLOT_H
#define BRISKO_KEYDESK_PKCS11_VO_SLOT_H

#include <cstddef>

#include <QString>

#include "Utilities/PKCS11/vo_p11_tables.h"

class VOSlot {
 public:
  explicit VOSlot(const VOP11Tables& tables);
  ~VOSlot();
  VOSlot(const VOSlot&) = delete;
  VOSlot& operator=(const VOSlot&) = delete;

  // Stores the id and reads the slot, and its token when one is present.
  void setSlotId(CK_SLOT_ID slotId);

  CK_SLOT_ID getSlotId() const { return m_slotId; }
  const QString& getReaderName() const { return m_readerName; }
  const QString& getManufactureId() const { return m_manufactureId; }
  const QString& getTokenName() const { return m_tokenName; }
  const QString& getSerialNumber() const { return m_serialNumber; }
  const QString& getModel() const { return m_model; }
  bool isTokenPresent() const { return m_bTokenPresent; }
  bool isTokenRecognized() const { return m_bTokenRecognized; }
  CK_FLAGS getTokenFlags() const { return m_tokenFlags; }
  CK_ULONG getMinPinLen() const { return m_ulMinPinLen; }
  CK_ULONG getMaxPinLen() const { return m_ulMaxPinLen; }
  CK_ULONG getRsaKeyPairMaxSize() const { return m_RsaKeyPairMaxBitsLen; }
  CK_ULONG getRsaKeyPairMinSize() const { return m_RsaKeyPairMinBitsLen; }
  bool isRefresh() const { return m_bIsRefresh; }
  void setIsRefresh(bool refresh) { m_bIsRefresh = refresh; }
  // The user PIN is still the initial one and must be changed.
  bool isNeedChangePassword() const { return (m_tokenFlags & CKF_USER_PIN_TO_BE_CHANGED) != 0; }

  // The slot's read/write session, opened on the first call and kept.
  CK_RV getSessionHandle(CK_SESSION_HANDLE* out);
  // Closes the session when one is open.
  void closeSessionHandle();

  // The length of a fixed-width text field without the blanks that pad it.
  static size_t removeTrailingBlank(const unsigned char* text, size_t length);

 private:
  void readTokenInfo();

  VOP11Tables m_tables;
  CK_SLOT_ID m_slotId = 0;
  QString m_readerName;
  QString m_manufactureId;
  CK_VERSION m_slotHardwareVer = {0, 0};
  CK_VERSION m_slotFirmwareVer = {0, 0};
  CK_FLAGS m_slotFlags = 0;
  bool m_bTokenPresent = false;
  QString m_tokenName;
  QString m_serialNumber;
  QString m_time;
  QString m_model;
  CK_VERSION m_tokenHardwareVer = {0, 0};
  CK_VERSION m_tokenFirmwareVer = {0, 0};
  CK_ULONG m_ulTotalPrvMem = 0, m_ulTotalPubMem = 0, m_ulFreePrvMem = 0, m_ulFreePubMem = 0;
  CK_ULONG m_ulMaxPinLen = 0, m_ulMinPinLen = 0;
  CK_ULONG m_ulMaxRwSessionCount = 0, m_ulRwSessionCount = 0;
  CK_ULONG m_ulMaxSessionCount = 0, m_ulSessionCount = 0;
  CK_FLAGS m_tokenFlags = 0;
  CK_ULONG m_RsaKeyPairMaxBitsLen = 0, m_RsaKeyPairMinBitsLen = 0;
  bool m_bTokenRecognized = false;
  bool m_bIsRefresh = false;
  CK_SESSION_HANDLE m_hSession = 0;
};

#endif
