// One inserted, recognised token: its slot, its certificates (read once,
// each classed by the public key that shares its CKA_ID) and the token
// operations the sheets use, whose module results become the application
// result codes.
#ifndef BRISKO_KEYDESK_PKCS11_VO_TOKEN_H
#define BRISKO_KEYDESK_PKCS11_VO_TOKEN_H

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

#include "Utilities/PKCS11/vo_p11_tables.h"
#include "Utilities/PKCS11/vo_slot.h"
#include "vo_cert_info.h"

// Application result codes of the token operations.
enum VOResultCode : int {
  kResultSuccess = 0x8000,
  kResultPinIncorrect = 0x8001,
  kResultFailed = 0x8002,
  kResultBadArgument = 0x8003,
  kResultCancelled = 0x8004,
  kResultPinLocked = 0x8005,
  kResultTimeOut = 0x8006,
  kResultDeviceError = 0x8007,
};

// The tries reported when the count cannot be learnt.
constexpr int64_t kUnknownRetryTimes = 10;

// One certificate of the token under its key "slot-number-class".
struct VOTokenCert {
  QString key;
  std::shared_ptr<const VOCertInfo> cert;
};

class VOToken {
 public:
  explicit VOToken(const VOP11Tables& tables);
  VOToken(const VOToken&) = delete;
  VOToken& operator=(const VOToken&) = delete;

  // Reads the slot and token through a slot object of its own, then the
  // certificates. Called once.
  void setSlotId(CK_SLOT_ID slotId);

  VOSlot& getSlot() { return *m_slot; }
  const VOSlot& getSlot() const { return *m_slot; }
  // The certificates in the order the search found them.
  const std::vector<VOTokenCert>& getCertArray() const { return m_certsArray; }
  std::shared_ptr<const VOCertInfo> findCert(const QString& key) const;

  // The user PIN's tries left; 10 when they cannot be learnt.
  int64_t getRetryTimes();
  // Result codes; a null text is a missing argument.
  int changePassword(const QString& oldPin, const QString& newPin);
  int changeTokenName(const QString& name);
  int login(const QString& pin);
  // What the module answered to the last of these operations.
  CK_RV getLastResult() const { return m_lastResult; }
  // Whether the last PIN change reached the token. The module answers a
  // device error both for a status the token answered with and for a
  // token it could not reach, and other failures for a token that stopped
  // answering; a token that answers a command right after was reached.
  // False only after a failure that is no verdict on the PINs and that no
  // answer of the token followed.
  bool reachedToken() const { return m_reachedToken; }

  // A language code from the user's first preferred language.
  static uint32_t getPreferredLanguage();
  static int resultOfSetPin(CK_RV rv);
  static int resultOfLogin(CK_RV rv);
  static QString certKey(CK_SLOT_ID slotId, int64_t certNum, const QString& certType);

 private:
  struct Found {
    QByteArray id;
    QByteArray value;
  };
  void readCerts();
  std::vector<Found> findCertificates(CK_SESSION_HANDLE session);
  QString classOf(CK_SESSION_HANDLE session, const QByteArray& id);
  void addCert(const QByteArray& value, const QString& certType, int64_t certNum);
  // The token answers a command (it reads its user PIN's tries) on the session.
  bool answers(CK_SESSION_HANDLE session);

  VOP11Tables m_tables;
  std::unique_ptr<VOSlot> m_slot;
  std::vector<VOTokenCert> m_certsArray;
  CK_RV m_lastResult = CKR_OK;
  bool m_reachedToken = true;
};

#endif
