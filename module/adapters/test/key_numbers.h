// The numbers of an OpenSSL-made key, as the RSA adapter takes them.
#ifndef VO_ADAPTERS_TEST_KEY_NUMBERS_H
#define VO_ADAPTERS_TEST_KEY_NUMBERS_H

#include "openssl_fixtures.h"
#include "rsa.h"

inline RsaPrivateKeyBytes NumbersOf(const RsaKeyFixture& key) {
  RsaPrivateKeyBytes numbers;
  numbers.modulus = key.n;
  numbers.publicExponent = key.e;
  numbers.privateExponent = key.d;
  numbers.prime1 = key.p;
  numbers.prime2 = key.q;
  numbers.exponent1 = key.dp;
  numbers.exponent2 = key.dq;
  numbers.coefficient = key.qp;
  return numbers;
}

#endif
