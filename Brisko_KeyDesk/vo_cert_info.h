// One certificate read from a token, decoded: serial number, short subject
// and issuer names, validity dates, public-key size and usage class. The
// only place of the application that speaks to OpenSSL.
#ifndef BRISKO_KEYDESK_VO_CERT_INFO_H
#define BRISKO_KEYDESK_VO_CERT_INFO_H

#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QString>

// One extension as a certificate viewer lists it.
struct VOCertExtension {
  QString name;
  bool critical = false;
  QString value;
};

// What the certificate dialog shows of a certificate.
struct VOCertDetails {
  int version = 0;
  QString subject, issuer;  // every entry of the names
  QString serialNumber;     // hexadecimal bytes joined by ':'
  QString notBefore, notAfter;  // "YYYY-MM-DD HH:MM:SS UTC"
  QString keyAlgorithm;         // with the curve of an elliptic-curve key
  int keyBits = 0;              // 0 when the key does not decode
  QString signatureAlgorithm;
  QString sha1Fingerprint, sha256Fingerprint;  // hexadecimal bytes joined by ':'
  std::vector<VOCertExtension> extensions;
};

class VOCertInfo {
 public:
  // Decodes the DER certificate; false (and nothing filled but the data,
  // class and number) when it is no X.509 certificate.
  bool init(const QByteArray& der, const QString& certType, int64_t certNum);

  bool isDecoded() const { return m_decoded; }
  // Upper-case hexadecimal; null when the certificate has no serial number.
  const QString& getSerialNumber() const { return m_serialNumber; }
  const QString& getSubjectName() const { return m_subjectName; }
  const QString& getIssureName() const { return m_issureName; }
  const QString& getNotBefore() const { return m_notBefore; }
  const QString& getNotAfter() const { return m_notAfter; }
  // "exh" or "sig".
  const QString& getCertType() const { return m_isEncrypt; }
  int64_t getCertNum() const { return m_certNum; }
  const QByteArray& getCertData() const { return m_certData; }
  // The public key's size in bytes as decimal text: the RSA modulus, or
  // the encoded point of an elliptic-curve key ("65" for an uncompressed
  // P-256 or SM2 point).
  QString getCertModule() const { return QString::number(moduleLen); }
  int32_t getModuleLength() const { return moduleLen; }

  // The date text of a UTCTime ("YYMMDD...") or GeneralizedTime
  // ("YYYYMMDD...") value: "year-month-day" without leading zeros; empty
  // when the value does not read as a date.
  static QString dateText(const QByteArray& time, bool generalized);

  // Everything the certificate dialog shows; false when the data is no
  // X.509 certificate.
  static bool describe(const QByteArray& der, VOCertDetails* details);

 private:
  QByteArray m_certData;
  QString m_serialNumber;
  QString m_subjectName;
  QString m_issureName;
  QString m_notBefore;
  QString m_notAfter;
  int32_t moduleLen = 0;
  QString m_isEncrypt;
  int64_t m_certNum = 0;
  bool m_decoded = false;
};

#endif
