// Certificates made by OpenSSL for the tests: the key kinds, names, times
// and serial numbers the certificate decoding has to read.
#ifndef BRISKO_KEYDESK_TEST_CERT_MAKER_H
#define BRISKO_KEYDESK_TEST_CERT_MAKER_H

#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

enum class CertKey { kRsa1024, kRsa2048, kP256, kSm2, kEd25519, kUnknownCurve };

struct CertSpec {
  CertKey key = CertKey::kP256;
  // Subject entries in order: short name ("C", "O", "OU", "CN") and UTF-8
  // text; a name starting with "bmp:" is written as a BMPString.
  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Test"}};
  // As OpenSSL takes them: "YYMMDDHHMMSSZ" is a UTCTime,
  // "YYYYMMDDHHMMSSZ" a GeneralizedTime.
  std::string notBefore = "200101000000Z";
  std::string notAfter = "300101000000Z";
  Bytes serial = {0x01};
  // Extensions as OpenSSL's configuration writes them: name and value,
  // "basicConstraints" = "critical,CA:FALSE".
  std::vector<std::pair<std::string, std::string>> extensions;
};

// The DER certificate. Self-signed, except SM2 and unknown-curve keys,
// which an RSA issuer "Test Issuer" signs. *rsaModulus: the RSA modulus.
Bytes MakeCertificate(const CertSpec& spec, Bytes* rsaModulus = nullptr);

std::string HexOf(const Bytes& bytes);

#endif
