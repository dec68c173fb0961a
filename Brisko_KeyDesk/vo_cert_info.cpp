#include "vo_cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <memory>

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};

// The last commonName or organizationName entry, in the name's order.
QString ShortName(const X509_NAME* name) {
  QString text;
  if (name == nullptr) return text;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (entry == nullptr) break;
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
    if (object == nullptr || data == nullptr) break;
    const int nid = OBJ_obj2nid(object);
    if (nid != NID_commonName && nid != NID_organizationName) continue;
    // Whatever string type the name uses (BMPString and UTF8String are
    // common for Chinese names), it is read as text.
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0) continue;
    QByteArray bytes(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    // A name with a NUL inside shows what stands before it, never more.
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    text = QString::fromUtf8(bytes);
  }
  return text;
}

QString TimeText(const ASN1_TIME* time) {
  if (time == nullptr) return QString("");
  const QByteArray value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         ASN1_STRING_length(time));
  return VOCertInfo::dateText(value, ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME);
}

int32_t PublicKeyLength(const X509* certificate) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(certificate);
  const int32_t encoded = bits != nullptr ? ASN1_STRING_length(bits) : 0;
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr) return encoded;
  if (EVP_PKEY_is_a(key, "RSA")) return (EVP_PKEY_get_bits(key) + 7) / 8;
  // An elliptic-curve key (SM2 included) counts by its encoded point.
  if (EVP_PKEY_is_a(key, "EC") || EVP_PKEY_is_a(key, "SM2")) return encoded;
  return 0;
}

QString SerialText(const X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  if (serial == nullptr) return QString();
  std::unique_ptr<BIGNUM, BignumFree> number(ASN1_INTEGER_to_BN(serial, nullptr));
  if (number == nullptr) return QString();
  char* hex = BN_bn2hex(number.get());
  if (hex == nullptr) return QString();
  QString text = QString::fromLatin1(hex);
  OPENSSL_free(hex);
  return text;
}

bool TwoDigits(const QByteArray& text, int at, int* value) {
  int number = 0;
  for (int i = at; i < at + 2; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + (text[i] - '0');
  }
  *value = number;
  return true;
}

}  // namespace

QString VOCertInfo::dateText(const QByteArray& time, bool generalized) {
  const int yearDigits = generalized ? 4 : 2;
  if (time.size() < 10) return QString("");
  int year = 0, century = 0, month = 0, day = 0;
  if (generalized && !TwoDigits(time, 0, &century)) return QString("");
  if (!TwoDigits(time, yearDigits - 2, &year) || !TwoDigits(time, yearDigits, &month) ||
      !TwoDigits(time, yearDigits + 2, &day))
    return QString("");
  if (month < 1 || month > 12) return QString("");
  if (generalized)
    year += century * 100;
  else
    year += year >= 50 ? 1900 : 2000;
  return QStringLiteral("%1-%2-%3").arg(year).arg(month).arg(day);
}

bool VOCertInfo::init(const QByteArray& der, const QString& certType, int64_t certNum) {
  m_certData = der;
  m_isEncrypt = certType;
  m_certNum = certNum;
  m_serialNumber = QString();
  m_subjectName = m_issureName = m_notBefore = m_notAfter = QString("");
  moduleLen = 0;
  m_decoded = false;

  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  std::unique_ptr<X509, X509Free> certificate(d2i_X509(nullptr, &bytes, der.size()));
  if (certificate == nullptr) return false;
  moduleLen = PublicKeyLength(certificate.get());
  m_serialNumber = SerialText(certificate.get());
  m_notBefore = TimeText(X509_get0_notBefore(certificate.get()));
  m_notAfter = TimeText(X509_get0_notAfter(certificate.get()));
  m_issureName = ShortName(X509_get_issuer_name(certificate.get()));
  m_subjectName = ShortName(X509_get_subject_name(certificate.get()));
  m_decoded = true;
  return true;
}
