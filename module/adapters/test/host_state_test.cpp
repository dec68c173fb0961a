// The module runs inside programs that use OpenSSL themselves. Each test
// here runs in a process of its own, so it can set up OpenSSL as such a
// program might.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "aes.h"
#include "digest.h"
#include "pkcs1.h"
#include "rsa.h"
#include "x509.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A self-signed certificate made in a library context of the test's own.
Bytes MakeCertificate(OSSL_LIB_CTX* library, Bytes* modulus) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      EVP_PKEY_Q_keygen(library, nullptr, "RSA", static_cast<size_t>(1024)), EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new_ex(library, nullptr), X509_free);
  if (!key || !cert) return {};
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), "n", &n) != 1) return {};
  modulus->resize(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus->data());
  BN_free(n);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), 2) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600) == nullptr ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("host"), -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return {};
  const int length = i2d_X509(cert.get(), nullptr);
  if (length <= 0) return {};
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  i2d_X509(cert.get(), &out);
  return der;
}

// What a program's default engine was asked for.
int g_engineCalls = 0;
int RefuseRandom(unsigned char*, int) {
  ++g_engineCalls;
  return 0;
}
int RandomStatus() { return 1; }
RAND_METHOD g_refusingRandom = {nullptr, RefuseRandom, nullptr, nullptr, RefuseRandom,
                                RandomStatus};
int RefuseRsa(int, const unsigned char*, unsigned char*, RSA*, int) {
  ++g_engineCalls;
  return -1;
}
int CountRsaInit(RSA*) {
  ++g_engineCalls;
  return 1;
}

// In a child: a program makes an engine that refuses random bytes and
// every RSA operation its default for everything, then uses the module's
// RSA; exits 0 when the module's answers are right and the engine was
// never asked, else names what went wrong.
[[noreturn]] void UseRsaBesideARefusingEngine() {
  auto fail = [](const char* what) {
    fprintf(stderr, "%s (the engine was asked %d times)\n", what, g_engineCalls);
    _exit(1);
  };
  ENGINE* engine = ENGINE_new();
  RSA_METHOD* rsa = RSA_meth_new("refusing", 0);
  if (engine == nullptr || rsa == nullptr || RSA_meth_set_priv_enc(rsa, RefuseRsa) != 1 ||
      RSA_meth_set_priv_dec(rsa, RefuseRsa) != 1 || RSA_meth_set_pub_enc(rsa, RefuseRsa) != 1 ||
      RSA_meth_set_pub_dec(rsa, RefuseRsa) != 1 || RSA_meth_set_init(rsa, CountRsaInit) != 1 ||
      ENGINE_set_id(engine, "refusing") != 1 || ENGINE_set_name(engine, "refusing") != 1 ||
      ENGINE_set_RSA(engine, rsa) != 1 || ENGINE_set_RAND(engine, &g_refusingRandom) != 1 ||
      ENGINE_add(engine) != 1 || ENGINE_init(engine) != 1 ||
      ENGINE_set_default(engine, ENGINE_METHOD_ALL) != 1)
    fail("no engine");
  // The program's own RSA is the engine's now.
  unsigned char probe[4];
  if (RAND_bytes(probe, sizeof probe) == 1 || g_engineCalls == 0) fail("the engine is not in use");
  g_engineCalls = 0;

  RsaPrivateKeyBytes numbers;
  if (!RsaGenerateKey(1024, &numbers)) fail("no key generated");
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(numbers, nullptr);
  std::unique_ptr<CRsaPublicKey> pub =
      CRsaPublicKey::Prepare({numbers.modulus, numbers.publicExponent}, nullptr);
  if (!key || !pub) fail("no key prepared");
  const Bytes message = {'a', 'b', 'c'};
  Bytes signature(key->Length()), carried, block(key->Length()), cryptogram(key->Length()), opened;
  // Enough signatures that the blinding is made again (every 32).
  for (int i = 0; i < 40; ++i) {
    if (key->SignPkcs1(message.data(), message.size(), signature.data()) != kRsaOk ||
        pub->RecoverPkcs1(signature.data(), signature.size(), &carried) != kRsaOk ||
        carried != message)
      fail("signature");
  }
  if (!Pkcs1Type2Pad(message.data(), message.size(), block.data(), block.size()) ||
      pub->Operation(block.data(), block.size(), cryptogram.data()) != kRsaOk ||
      key->DecryptPkcs1(cryptogram.data(), cryptogram.size(), &opened) != kRsaOk ||
      opened != message)
    fail("decryption");
  if (g_engineCalls != 0) fail("the engine was asked");
  _exit(0);
}

// A program that made an engine its default for random bytes and RSA
// before it used the module: the module's key generation, blinding and
// padding draw their random numbers, and its keys compute, in OpenSSL of
// its own, which the engine never reaches.
TEST(HostOpenSslState, AHostsDefaultEngineNeverReachesTheModulesRsa) {
  EXPECT_EXIT(UseRsaBesideARefusingEngine(), ::testing::ExitedWithCode(0), "");
}

// A program that keeps OpenSSL's default context to the base provider
// (so nothing there can hash or sign) still has a working module, and the
// module loads nothing into that context.
TEST(HostOpenSslState, TheHostsDefaultContextIsNeitherNeededNorChanged) {
  // The machine's configuration could load providers of its own.
  setenv("OPENSSL_CONF", "/dev/null", 1);
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "base");
  ASSERT_NE(base, nullptr);
  if (EVP_MD* earlier = EVP_MD_fetch(nullptr, "SHA256", nullptr)) {
    // Another test of this process used the default context first.
    EVP_MD_free(earlier);
    GTEST_SKIP() << "the default context was in use before this test";
  }
  ERR_clear_error();
  OSSL_LIB_CTX* own = OSSL_LIB_CTX_new();
  ASSERT_NE(own, nullptr);
  OSSL_PROVIDER* ownDefault = OSSL_PROVIDER_load(own, "default");
  ASSERT_NE(ownDefault, nullptr);
  Bytes modulus;
  const Bytes certificate = MakeCertificate(own, &modulus);
  ASSERT_FALSE(certificate.empty());

  unsigned char digest[32];
  HashOnce(HashAlgorithm::kSha256, reinterpret_cast<const unsigned char*>("abc"), 3, digest);
  const Bytes abc = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                     0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                     0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(Bytes(digest, digest + 32), abc);

  Bytes read;
  ASSERT_TRUE(ReadCertificateRsaModulus(certificate.data(), certificate.size(), &read));
  EXPECT_EQ(read, modulus);

  RsaPrivateKeyBytes key;
  ASSERT_TRUE(RsaGenerateKey(512, &key));
  Bytes block(key.modulus.size(), 0), signature(block.size()), back(block.size());
  ASSERT_TRUE(Pkcs1Type2Pad(abc.data(), abc.size(), block.data(), block.size()));
  ASSERT_EQ(RsaPrivateOperation(key, block.data(), block.size(), signature.data()), kRsaOk);
  ASSERT_EQ(RsaPublicOperation({key.modulus, key.publicExponent}, signature.data(),
                               signature.size(), back.data()),
            kRsaOk);
  EXPECT_EQ(back, block);

  CAesKeySchedule aes;
  ASSERT_TRUE(aes.SetKey(abc.data(), 16));
  unsigned char iv[16] = {};
  Bytes cipher(32);
  EXPECT_TRUE(aes.EncryptCbc(abc.data(), cipher.data(), 32, iv));

  EXPECT_EQ(EVP_MD_fetch(nullptr, "SHA256", nullptr), nullptr);
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 0);
  OSSL_PROVIDER_unload(base);
  OSSL_PROVIDER_unload(ownDefault);
  OSSL_LIB_CTX_free(own);
}

// What OpenSSL reports about input the module refuses stays off the
// program's error queue, and what the program had there stays.
TEST(HostOpenSslState, RefusedInputLeavesTheHostsErrorQueueAsItWas) {
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  const unsigned long hosts = ERR_peek_last_error();
  ASSERT_NE(hosts, 0u);

  const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  Bytes modulus;
  EXPECT_FALSE(ReadCertificateRsaModulus(garbage.data(), garbage.size(), &modulus));
  Bytes block(64, 0x00), data;
  block[1] = 0x01;  // a signature block, not an encryption block
  EXPECT_FALSE(Pkcs1Type2Unpad(block.data(), block.size(), &data));
  RsaPublicKeyBytes evenModulus{Bytes(64, 0x02), {3}};
  EXPECT_FALSE(RsaCheckPublicKey(evenModulus));

  EXPECT_EQ(ERR_get_error(), hosts);
  EXPECT_EQ(ERR_get_error(), 0u);
}

}  // namespace
