// For tests only: the provider's last step of every OpenSSL hash refuses
// while this is set, as a provider without memory would.
#ifndef VO_ADAPTERS_OPENSSL_DIGEST_TEST_SEAMS_H
#define VO_ADAPTERS_OPENSSL_DIGEST_TEST_SEAMS_H

void SetHashRefusalForTests(bool refuse);

#endif
