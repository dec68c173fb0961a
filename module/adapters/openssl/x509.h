// X.509 certificate parsing through OpenSSL for the certificate objects,
// which need nothing of a certificate but the modulus of its RSA public key.
#ifndef VO_ADAPTERS_OPENSSL_X509_H
#define VO_ADAPTERS_OPENSSL_X509_H

#include <cstddef>
#include <vector>

// Parses a DER certificate and hands back the modulus of its public key as
// unsigned big-endian bytes without leading zero bytes. False, modulus
// untouched, when the data is not a certificate or its key is not RSA.
bool ReadCertificateRsaModulus(const unsigned char* der, size_t length,
                               std::vector<unsigned char>* modulus);

#endif
