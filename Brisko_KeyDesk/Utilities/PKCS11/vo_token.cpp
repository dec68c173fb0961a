/*
 * Carries out the operations on one token: listing its certificates, login, PIN change and
 * renaming. setSlotId comes first, as it creates the slot object and fills the certificate list
 * through readCerts; before that, the operations return failure codes. Login and PIN change work
 * on the slot's one session, keep the module's own result in m_lastResult and return a kResult
 * code derived from it.
 */
#include "vo_token.h"

#include <cstring>

#include <QLocale>
#include <QStringList>

namespace {

// No attribute of a certificate or key comes near this; a longer length
// the module reports is refused instead of being allocated.
constexpr CK_ULONG kMaxAttributeLength = 1 << 20;

const QString kClassExchange = QStringLiteral("exh");
const QString kClassSignature = QStringLiteral("sig");

// Clears the UTF-8 copy of a PIN in place before its memory is released.
void Wipe(QByteArray* bytes) {
  if (!bytes->isEmpty()) memset(bytes->data(), 0, static_cast<size_t>(bytes->size()));
}

}  // namespace

VOToken::VOToken(const VOP11Tables& tables) : m_tables(tables) {}

void VOToken::setSlotId(CK_SLOT_ID slotId) {
  m_certsArray.clear();
  // Dropping the former slot object closes its session through the destructor.
  m_slot.reset(new VOSlot(m_tables));
  m_slot->setSlotId(slotId);
  readCerts();
}

// Slot 2, certificate 1 and class "sig" give "2-1-sig".
QString VOToken::certKey(CK_SLOT_ID slotId, int64_t certNum, const QString& certType) {
  return QStringLiteral("%1-%2-%3")
      .arg(static_cast<qulonglong>(slotId))
      .arg(static_cast<qulonglong>(certNum))
      .arg(certType);
}

std::shared_ptr<const VOCertInfo> VOToken::findCert(const QString& key) const {
  for (const VOTokenCert& entry : m_certsArray) {
    if (entry.key == key) return entry.cert;
  }
  return nullptr;
}

void VOToken::readCerts() {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  CK_SESSION_HANDLE session = 0;
  if (p11 == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) return;
  // Certificates are collected completely before any class is looked up: a PKCS#11 session has one
  // object search at a time, and classOf starts its own.
  const std::vector<Found> certificates = findCertificates(session);
  std::vector<QString> classes;
  for (const Found& certificate : certificates) classes.push_back(classOf(session, certificate.id));
  // Numbers follow the search order from 1 and are not closed up: if the second of three values is
  // no certificate, the others keep 1 and 3.
  for (size_t i = 0; i < certificates.size() && i < classes.size(); ++i)
    addCert(certificates[i].value, classes[i], static_cast<int64_t>(i + 1));
}

std::vector<VOToken::Found> VOToken::findCertificates(CK_SESSION_HANDLE session) {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  std::vector<Found> found;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL onToken = CK_TRUE;
  // CKA_TOKEN limits the search to objects stored on the token, leaving out session objects.
  CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_TOKEN, &onToken, sizeof onToken}};
  if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
    for (;;) {
      CK_OBJECT_HANDLE object = 0;
      CK_ULONG count = 0;
      // Each break in this loop ends the search but keeps the certificates found so far.
      if (p11->C_FindObjects(session, &object, 1, &count) != CKR_OK || count != 1) break;
      CK_ATTRIBUTE values[] = {{CKA_ID, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
      // With null pointers the module only fills in the lengths; the second call below fetches the
      // bytes into buffers of that size.
      if (p11->C_GetAttributeValue(session, object, values, 2) != CKR_OK) break;
      // Also catches CK_UNAVAILABLE_INFORMATION, which has all bits set and so exceeds the limit.
      if (values[0].ulValueLen > kMaxAttributeLength || values[1].ulValueLen > kMaxAttributeLength)
        break;
      Found certificate{QByteArray(static_cast<qsizetype>(values[0].ulValueLen), '\0'),
                        QByteArray(static_cast<qsizetype>(values[1].ulValueLen), '\0')};
      values[0].pValue = certificate.id.data();
      values[1].pValue = certificate.value.data();
      if (p11->C_GetAttributeValue(session, object, values, 2) != CKR_OK) break;
      // The lengths of each certificate stay with it, however many there are.
      if (values[0].ulValueLen < static_cast<CK_ULONG>(certificate.id.size()))
        certificate.id.truncate(static_cast<qsizetype>(values[0].ulValueLen));
      if (values[1].ulValueLen < static_cast<CK_ULONG>(certificate.value.size()))
        certificate.value.truncate(static_cast<qsizetype>(values[1].ulValueLen));
      found.push_back(std::move(certificate));
    }
  }
  // Reached from every way out of the loop; a search left active would make the next
  // C_FindObjectsInit on this session fail.
  p11->C_FindObjectsFinal(session);
  return found;
}

// Judges a certificate by the public key with the same CKA_ID: a CKA_ENCRYPT of false makes it a
// signature certificate. A missing key or a failed read leaves the exchange class.
QString VOToken::classOf(CK_SESSION_HANDLE session, const QByteArray& id) {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  QString certType = kClassExchange;
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  // pValue is not const although a search only reads it, hence the cast.
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &keyClass, sizeof keyClass},
      {CKA_ID, const_cast<char*>(id.constData()), static_cast<CK_ULONG>(id.size())}};
  if (p11->C_FindObjectsInit(session, search, 2) == CKR_OK) {
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    CK_ATTRIBUTE encrypt = {CKA_ENCRYPT, nullptr, 0};
    if (p11->C_FindObjects(session, &key, 1, &count) == CKR_OK && count == 1 &&
        p11->C_GetAttributeValue(session, key, &encrypt, 1) == CKR_OK && encrypt.ulValueLen > 0 &&
        encrypt.ulValueLen <= kMaxAttributeLength) {
      QByteArray value(static_cast<qsizetype>(encrypt.ulValueLen), '\0');
      encrypt.pValue = value.data();
      // The length was checked to be above zero, so value[0] exists.
      if (p11->C_GetAttributeValue(session, key, &encrypt, 1) == CKR_OK && value[0] == 0)
        certType = kClassSignature;
    }
  }
  p11->C_FindObjectsFinal(session);
  return certType;
}

void VOToken::addCert(const QByteArray& value, const QString& certType, int64_t certNum) {
  auto cert = std::make_shared<VOCertInfo>();
  // A value that is no certificate is left out; the others stay.
  if (!cert->init(value, certType, certNum)) return;
  m_certsArray.push_back({certKey(m_slot->getSlotId(), certNum, certType), std::move(cert)});
}

int VOToken::resultOfSetPin(CK_RV rv) {
  switch (rv) {
    case CKR_OK:
      return kResultSuccess;
    case CKR_PIN_INCORRECT:
      return kResultPinIncorrect;
    case CKR_CANCEL:
      return kResultCancelled;
    case CKR_PIN_LOCKED:
      return kResultPinLocked;
    case kRvButtonTimeout:
      return kResultTimeOut;
    case CKR_DEVICE_ERROR:
      return kResultDeviceError;
    default:
      return kResultFailed;
  }
}

int VOToken::resultOfLogin(CK_RV rv) {
  // A login knows no time-out and no device error of its own.
  const int code = resultOfSetPin(rv);
  // kRvButtonTimeout, for example, comes back from resultOfSetPin as kResultTimeOut and leaves
  // here as kResultFailed.
  return code == kResultTimeOut || code == kResultDeviceError ? kResultFailed : code;
}

// A missing slot, a failed session and a module without the vendor entry all give
// kUnknownRetryTimes. m_lastResult is left alone, so the result of a preceding login can still be
// read.
int64_t VOToken::getRetryTimes() {
  CK_SESSION_HANDLE session = 0;
  if (m_slot == nullptr || m_slot->getSessionHandle(&session) != CKR_OK) return kUnknownRetryTimes;
  CK_ULONG count = 0;
  if (m_tables.auxGetPinRetryCount(session, CKU_USER, &count) != CKR_OK) return kUnknownRetryTimes;
  return static_cast<int64_t>(count);
}

// Uses the retry counter query as a probe: the count is thrown away, only the success matters.
bool VOToken::answers(CK_SESSION_HANDLE session) {
  CK_ULONG count = 0;
  return m_tables.auxGetPinRetryCount(session, CKU_USER, &count) == CKR_OK;
}

int VOToken::changePassword(const QString& oldPin, const QString& newPin) {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  CK_SESSION_HANDLE session = 0;
  m_lastResult = CKR_ARGUMENTS_BAD;
  m_reachedToken = true;
  // Only null strings are refused here; an empty PIN that is not null goes to the module with
  // length 0.
  if (oldPin.isNull() || newPin.isNull() || m_slot == nullptr) return kResultBadArgument;
  m_lastResult = m_slot->getSessionHandle(&session);
  // The returned code is the general one, while m_lastResult keeps the reason the session could
  // not be had.
  if (m_lastResult != CKR_OK || p11 == nullptr) return kResultBadArgument;
  QByteArray oldBytes = oldPin.toUtf8();
  QByteArray newBytes = newPin.toUtf8();
  // The lengths are UTF-8 bytes, not characters: "é" counts as 2.
  m_lastResult = p11->C_SetPIN(session, reinterpret_cast<CK_UTF8CHAR_PTR>(oldBytes.data()),
                               static_cast<CK_ULONG>(oldBytes.size()),
                               reinterpret_cast<CK_UTF8CHAR_PTR>(newBytes.data()),
                               static_cast<CK_ULONG>(newBytes.size()));
  Wipe(&oldBytes);
  Wipe(&newBytes);
  const int code = resultOfSetPin(m_lastResult);
  // An incorrect or locked PIN, a cancel or a time-out says enough by itself. Only the two
  // unspecific failures leave open whether the token still responds, so only they are followed by
  // the probe.
  if (code == kResultFailed || code == kResultDeviceError) m_reachedToken = answers(session);
  return code;
}

int VOToken::login(const QString& pin) {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  CK_SESSION_HANDLE session = 0;
  m_lastResult = CKR_ARGUMENTS_BAD;
  if (pin.isNull() || m_slot == nullptr) return kResultBadArgument;
  m_lastResult = m_slot->getSessionHandle(&session);
  if (m_lastResult != CKR_OK || p11 == nullptr) return kResultBadArgument;
  QByteArray bytes = pin.toUtf8();
  m_lastResult = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(bytes.data()),
                              static_cast<CK_ULONG>(bytes.size()));
  Wipe(&bytes);
  return resultOfLogin(m_lastResult);
}

int VOToken::changeTokenName(const QString& name) {
  if (m_slot == nullptr) return kResultCancelled;
  const QByteArray label = name.toUtf8();
  // The slot object keeps the token name it read earlier; a new one shows only after setSlotId
  // reads the token again.
  m_lastResult = m_tables.auxSetTokenLabel(m_slot->getSlotId(), label.constData());
  return m_lastResult == CKR_OK ? kResultSuccess : kResultCancelled;
}

uint32_t VOToken::getPreferredLanguage() {
  const QStringList languages = QLocale::system().uiLanguages();
  const QLocale first(languages.value(0));
  // Only the first interface language counts: "zh-TW" has the traditional script and gives
  // 0x80001236, "zh-CN" gives 0x80001235. Chinese in another script falls through to the value
  // shared by all other languages.
  if (first.language() == QLocale::Chinese) {
    if (first.script() == QLocale::TraditionalChineseScript) return 0x80001236;
    if (first.script() == QLocale::SimplifiedChineseScript) return 0x80001235;
  }
  return 0x80001234;
}
