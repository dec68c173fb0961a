/*
 * Turns DER certificates into display values with OpenSSL, at two depths. init keeps the short
 * facts in the object: one name each for subject and issuer, plain dates, the serial number and a
 * key length in bytes. describe fills a separate structure with full names, times, fingerprints
 * and extensions. Both reset their results before decoding, so a failure leaves no values of an
 * earlier certificate. What the get0 calls return belongs to the certificate, so the helpers copy
 * it into Qt types while the certificate lives.
 */
#include "vo_cert_info.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

#include <QStringList>

namespace {

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BignumFree {
  void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// d2i_X509 moves the pointer it is given past what it read, hence the local copy. The result is
// null when the bytes do not decode.
std::unique_ptr<X509, X509Free> Decode(const QByteArray& der) {
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(der.constData());
  return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &bytes, der.size()));
}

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
    // A failed conversion allocates nothing, so there is nothing to free, and the text of an
    // earlier entry stays.
    if (length < 0) continue;
    QByteArray bytes(reinterpret_cast<const char*>(utf8), length);
    OPENSSL_free(utf8);
    // A name with a NUL inside shows what stands before it, never more.
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0) bytes.truncate(nul);
    // Each match replaces the one before: O=Org, CN=Key gives "Key", while CN=Key, O=Org gives
    // "Org".
    text = QString::fromUtf8(bytes);
  }
  return text;
}

// The ASN.1 type decides between a two-digit and a four-digit year, not the length of the text.
QString TimeText(const ASN1_TIME* time) {
  if (time == nullptr) return QString("");
  const QByteArray value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                         ASN1_STRING_length(time));
  return VOCertInfo::dateText(value, ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME);
}

// In bytes: a 2048-bit RSA key gives (2048 + 7) / 8 = 256, an uncompressed point on a 256-bit
// curve 1 + 32 + 32 = 65. A key OpenSSL cannot read falls back to the length of its encoded bits,
// and other algorithms give 0.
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

// Hex digits without separators: the bytes 01 A0 give "01A0", where describe shows "01:A0".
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

// Does not check the length, so the caller must make sure that at + 1 lies inside the text. The
// value is written only on success.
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

// "240305120000Z" has its year at 0, month at 2 and day at 4 and gives "2024-3-5", without leading
// zeros. The generalized form starts with the century, which moves the rest by two. Text that
// cannot be read gives an empty string.
QString VOCertInfo::dateText(const QByteArray& time, bool generalized) {
  const int yearDigits = generalized ? 4 : 2;
  // The furthest digit read is at index 7, the day's second in the generalized form, so ten
  // characters cover every read below.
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

// The bytes, type and number given are kept even when decoding fails; then the texts are empty,
// the length is 0 and m_decoded stays false.
bool VOCertInfo::init(const QByteArray& der, const QString& certType, int64_t certNum) {
  m_certData = der;
  m_isEncrypt = certType;
  m_certNum = certNum;
  m_serialNumber = QString();
  m_subjectName = m_issureName = m_notBefore = m_notAfter = QString("");
  moduleLen = 0;
  m_decoded = false;

  std::unique_ptr<X509, X509Free> certificate = Decode(der);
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

namespace {

// The data belongs to the BIO, so it is copied here before the caller frees it. Trimming removes
// line ends left by the printing.
QString BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  if (data == nullptr || length <= 0) return QString();
  return QString::fromUtf8(data, static_cast<qsizetype>(length)).trimmed();
}

// Every entry of the name, in its order, as UTF-8 text.
QString NameDetail(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr || name == nullptr) return QString();
  // With ASN1_STRFLGS_ESC_MSB left in, every byte above 0x7F would be escaped and a Chinese name
  // would turn into backslash codes.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0)
    return QString();
  return BioText(bio.get());
}

// The bytes 0A FF give "0A:FF"; no bytes give an empty text.
QString HexJoined(const unsigned char* bytes, size_t length) {
  QStringList parts;
  for (size_t i = 0; i < length; ++i)
    parts << QStringLiteral("%1").arg(bytes[i], 2, 16, QLatin1Char('0')).toUpper();
  return parts.join(QLatin1Char(':'));
}

QString TimeDetail(const ASN1_TIME* time) {
  struct tm when = {};
  // Null is ruled out first because ASN1_TIME_to_tm reads it as the current time. In struct tm
  // years count from 1900 and months from 0, so 124 and 2 mean March 2024.
  if (time == nullptr || ASN1_TIME_to_tm(time, &when) != 1) return QString();
  return QString::asprintf("%04d-%02d-%02d %02d:%02d:%02d UTC", when.tm_year + 1900,
                           when.tm_mon + 1, when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
}

QString ObjectName(const ASN1_OBJECT* object) {
  if (object == nullptr) return QString();
  const int nid = OBJ_obj2nid(object);
  if (nid != NID_undef) return QString::fromLatin1(OBJ_nid2ln(nid));
  char text[128] = {};
  OBJ_obj2txt(text, sizeof text, object, 1);
  return QString::fromLatin1(text);
}

// The public key's algorithm, with its curve where it has one, and its size.
void KeyDetail(X509* certificate, VOCertDetails* details) {
  X509_PUBKEY* publicKey = X509_get_X509_PUBKEY(certificate);
  ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR* parameters = nullptr;
  if (publicKey == nullptr ||
      X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, &parameters, publicKey) != 1)
    return;
  details->keyAlgorithm = ObjectName(algorithm);
  int type = V_ASN1_UNDEF;
  const void* value = nullptr;
  if (parameters != nullptr) X509_ALGOR_get0(nullptr, &type, &value, parameters);
  // An elliptic-curve key names its curve by an object in the parameters, giving for example
  // "id-ecPublicKey (prime256v1)". RSA parameters are no object, so nothing is added.
  if (type == V_ASN1_OBJECT && value != nullptr)
    details->keyAlgorithm +=
        QStringLiteral(" (%1)").arg(ObjectName(static_cast<const ASN1_OBJECT*>(value)));
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  // A key that cannot be read leaves keyBits at its default, while the algorithm's name, taken
  // from the encoding, still shows.
  if (key != nullptr) details->keyBits = EVP_PKEY_get_bits(key);
}

// Taken over the whole encoded certificate: SHA-1's 20 bytes become 59 characters with their
// colons, SHA-256's 32 become 95.
QString Fingerprint(const X509* certificate, const EVP_MD* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, digest, value, &length) != 1) return QString();
  return HexJoined(value, length);
}

// Name and critical flag are set first, so they survive when no BIO can be had for the value.
VOCertExtension ExtensionDetail(X509_EXTENSION* extension) {
  VOCertExtension detail;
  detail.name = ObjectName(X509_EXTENSION_get_object(extension));
  detail.critical = X509_EXTENSION_get_critical(extension) > 0;
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) return detail;
  if (X509V3_EXT_print(bio.get(), extension, 0, 0) == 1) {
    detail.value = BioText(bio.get());
  } else {
    // An extension OpenSSL cannot print shows its bytes.
    const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(extension);
    if (data != nullptr)
      detail.value = HexJoined(ASN1_STRING_get0_data(data),
                               static_cast<size_t>(ASN1_STRING_length(data)));
  }
  return detail;
}

}  // namespace

// False means a null target or bytes that do not decode. Once decoding succeeds the result is
// true, and a detail that cannot be read is just left empty.
bool VOCertInfo::describe(const QByteArray& der, VOCertDetails* details) {
  if (details == nullptr) return false;
  *details = VOCertDetails();
  std::unique_ptr<X509, X509Free> certificate = Decode(der);
  if (certificate == nullptr) return false;
  X509* cert = certificate.get();
  // The encoding counts versions from zero, so a stored 2 is version 3.
  details->version = static_cast<int>(X509_get_version(cert)) + 1;
  details->subject = NameDetail(X509_get_subject_name(cert));
  details->issuer = NameDetail(X509_get_issuer_name(cert));
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (serial != nullptr)
    details->serialNumber =
        HexJoined(ASN1_STRING_get0_data(serial), static_cast<size_t>(ASN1_STRING_length(serial)));
  details->notBefore = TimeDetail(X509_get0_notBefore(cert));
  details->notAfter = TimeDetail(X509_get0_notAfter(cert));
  KeyDetail(cert, details);
  const X509_ALGOR* signature = nullptr;
  X509_get0_signature(nullptr, &signature, cert);
  if (signature != nullptr) {
    const ASN1_OBJECT* algorithm = nullptr;
    X509_ALGOR_get0(&algorithm, nullptr, nullptr, signature);
    details->signatureAlgorithm = ObjectName(algorithm);
  }
  details->sha1Fingerprint = Fingerprint(cert, EVP_sha1());
  details->sha256Fingerprint = Fingerprint(cert, EVP_sha256());
  const int count = X509_get_ext_count(cert);
  // Extensions keep the certificate's order.
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (extension != nullptr) details->extensions.push_back(ExtensionDetail(extension));
  }
  return true;
}
