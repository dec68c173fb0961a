/*
 * Builds an X.509 certificate from a CertSpec with OpenSSL and returns its DER bytes.
 * MakeCertificate generates a new key on each call, fills in the fields, chooses the issuer and
 * signs last, because the signature covers everything set before it. A failing OpenSSL step that
 * goes through Check, or a failed key generation, ends in a std::runtime_error, so a test does not
 * go on with a half-made certificate.
 */
#include "cert_maker.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

// Together with CertFree this releases the OpenSSL objects also when Check throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// kUnknownCurve starts as an ordinary P-256 key; MakeCertificate later renames its curve inside
// the certificate. The result is never null.
Key MakeKey(CertKey kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case CertKey::kRsa1024:
      // The key size is read as a size_t from a variable argument list, where no conversion takes
      // place, so a plain int would be wrong here.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
      break;
    case CertKey::kRsa2048:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
      break;
    case CertKey::kP256:
    case CertKey::kUnknownCurve:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case CertKey::kSm2:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
      break;
    case CertKey::kEd25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
  }
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return Key(key);
}

// UTF-8 to UTF-16 big-endian, for the BMPString entries (no surrogates).
Bytes Utf16Be(const std::string& utf8) {
  // The lead byte gives its low bits and the number of bytes to follow, each of which adds six
  // bits. E6 9D 8E gives 6, then (6 << 6) | 1D = 19D, then (19D << 6) | 0E = 674E, written as 67
  // 4E. The input must be well-formed UTF-8, as the following bytes are not checked.
  Bytes out;
  for (size_t i = 0; i < utf8.size();) {
    unsigned c = static_cast<unsigned char>(utf8[i]);
    unsigned code = c;
    size_t more = 0;
    if (c >= 0xE0) {
      code = c & 0x0F;
      more = 2;
    } else if (c >= 0xC0) {
      code = c & 0x1F;
      more = 1;
    }
    for (size_t k = 1; k <= more; ++k) code = (code << 6) | (utf8[i + k] & 0x3F);
    out.push_back(static_cast<unsigned char>(code >> 8));
    out.push_back(static_cast<unsigned char>(code & 0xFF));
    i += 1 + more;
  }
  return out;
}

// OpenSSL reports failure as zero or a negative number. Calls that return a length on success,
// such as X509_sign and i2d_X509, pass too.
void Check(int ok, const char* what) {
  if (ok <= 0) throw std::runtime_error(what);
}

}  // namespace

std::string HexOf(const Bytes& bytes) {
  std::string text;
  // Two hex digits and the terminating zero of snprintf.
  char two[3];
  for (unsigned char b : bytes) {
    snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

Bytes MakeCertificate(const CertSpec& spec, Bytes* rsaModulus) {
  Key key = MakeKey(spec.key);
  std::unique_ptr<X509, CertFree> certificate(X509_new());
  X509* x = certificate.get();
  // The field counts from zero, so 2 means version 3, the one that may carry extensions.
  Check(X509_set_version(x, 2), "version");
  BIGNUM* serial = BN_bin2bn(spec.serial.data(), static_cast<int>(spec.serial.size()), nullptr);
  Check(BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(serial);
  Check(ASN1_TIME_set_string(X509_getm_notBefore(x), spec.notBefore.c_str()), "notBefore");
  Check(ASN1_TIME_set_string(X509_getm_notAfter(x), spec.notAfter.c_str()), "notAfter");

  X509_NAME* subject = X509_get_subject_name(x);
  for (const auto& entry : spec.subject) {
    if (entry.second.compare(0, 4, "bmp:") == 0) {
      const Bytes bmp = Utf16Be(entry.second.substr(4));
      // Position -1 with set 0 appends each entry as a name part of its own, so the order of
      // spec.subject is kept.
      Check(X509_NAME_add_entry_by_txt(subject, entry.first.c_str(), V_ASN1_BMPSTRING, bmp.data(),
                                       static_cast<int>(bmp.size()), -1, 0),
            "bmp entry");
    } else {
      Check(X509_NAME_add_entry_by_txt(
                subject, entry.first.c_str(), MBSTRING_UTF8,
                reinterpret_cast<const unsigned char*>(entry.second.data()),
                static_cast<int>(entry.second.size()), -1, 0),
            "entry");
    }
  }
  Check(X509_set_pubkey(x, key.get()), "public key");

  // Declared outside the branch below, because signer may point to this key until X509_sign has
  // run.
  Key issuerKey;
  EVP_PKEY* signer = key.get();
  const EVP_MD* digest = EVP_sha256();
  if (spec.key == CertKey::kSm2 || spec.key == CertKey::kUnknownCurve) {
    issuerKey = MakeKey(CertKey::kRsa1024);
    signer = issuerKey.get();
    X509_NAME* issuer = X509_NAME_new();
    Check(X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>("Test Issuer"), -1, -1,
                                     0),
          "issuer");
    Check(X509_set_issuer_name(x, issuer), "issuer name");
    X509_NAME_free(issuer);
  } else {
    Check(X509_set_issuer_name(x, subject), "issuer name");
    // Ed25519 hashes within the signature itself, and X509_sign refuses a separate digest for it.
    if (spec.key == CertKey::kEd25519) digest = nullptr;
  }
  if (spec.key == CertKey::kUnknownCurve) {
    // The same point on a curve nobody knows: the key cannot be decoded.
    unsigned char point[256];
    size_t length = 0;
    Check(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point,
                                          sizeof point, &length),
          "point");
    // On success the certificate takes over the copy and both object identifiers. The copy must
    // therefore come from OpenSSL's allocator and is not freed here.
    unsigned char* copy = static_cast<unsigned char*>(OPENSSL_memdup(point, length));
    Check(X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_txt2obj("1.2.840.10045.2.1", 1),
                                 V_ASN1_OBJECT, OBJ_txt2obj("1.3.6.1.4.1.55555.1.1", 1), copy,
                                 static_cast<int>(length)),
          "unknown curve");
  }
  for (const auto& extension : spec.extensions) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* made =
        X509V3_EXT_conf(nullptr, &context, extension.first.c_str(), extension.second.c_str());
    Check(made != nullptr, "extension");
    Check(X509_add_ext(x, made, -1), "add extension");
    // X509_add_ext stores a duplicate, so this one is still ours to free.
    X509_EXTENSION_free(made);
  }
  Check(X509_sign(x, signer, digest), "sign");

  if (rsaModulus != nullptr) {
    // Cleared first, so that a key without an RSA modulus leaves the vector empty. The key asked
    // is the subject's, not the RSA issuer's.
    rsaModulus->clear();
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) > 0) {
      rsaModulus->resize(static_cast<size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, rsaModulus->data());
      BN_free(n);
    }
  }
  // A null pointer makes i2d_X509 allocate the buffer, which has to go back through OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_X509(x, &der);
  Check(length, "encode");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}
