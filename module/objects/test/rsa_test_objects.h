// Templates that carry an OpenSSL-made RSA key into key objects.
#ifndef VO_OBJECTS_TEST_RSA_TEST_OBJECTS_H
#define VO_OBJECTS_TEST_RSA_TEST_OBJECTS_H

#include <string>

#include "object_fakes.h"
#include "openssl_fixtures.h"

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Modulus and public exponent, then the private numbers unless told not to.
inline TemplateBuilder& AddRsaNumbers(TemplateBuilder& entries, const RsaKeyFixture& key,
                                      bool withPrivate = true) {
  entries.Bytes(CKA_MODULUS, key.n).Bytes(CKA_PUBLIC_EXPONENT, key.e);
  if (!withPrivate) return entries;
  return entries.Bytes(CKA_PRIVATE_EXPONENT, key.d)
      .Bytes(CKA_PRIME_1, key.p)
      .Bytes(CKA_PRIME_2, key.q)
      .Bytes(CKA_EXPONENT_1, key.dp)
      .Bytes(CKA_EXPONENT_2, key.dq)
      .Bytes(CKA_COEFFICIENT, key.qp);
}

#endif
