/*
 * Builds keys, certificates, digests, signatures and cipher output with OpenSSL, so that tests
 * have an independent result to compare against. Key makers return the numbers as minimal
 * big-endian bytes, and the RSA and SM2 makers for usable keys also keep the OpenSSL key behind an
 * untyped handle that the later sign, verify, encrypt and decrypt helpers cast back. Setup steps
 * go through one check that throws, while a failed RSA operation, cipher finish or signature
 * verification comes back as an empty result or false. The deliberately broken RSA keys are
 * computed by plain big-number arithmetic and carry numbers only, without a handle.
 */
#include "openssl_fixtures.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

// One deleter overloaded by pointer type, so a unique_ptr to any of these four OpenSSL types can
// name it.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Throws with the name of the failed step. It serves for steps without which the caller has no
// result to give, not for outcomes a test may want to observe.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Returns the DER of a certificate whose subject is also its issuer, signed with the key's own
// private half. The signature covers the other fields, so signing must stay after they are all
// set.
Bytes SelfSign(EVP_PKEY* key) {
  std::unique_ptr<X509, Free> cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The encoded version counts from zero, so 2 means X.509 v3.
  Check(X509_set_version(cert.get(), 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "notBefore");
  // Valid from now for 86400 seconds, which is one day.
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L) != nullptr, "notAfter");
  // The name still belongs to the certificate and must not be freed here. Setting the issuer
  // copies it, so the entry has to be added first.
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vostrelle Test"), -1,
                                   -1, 0) == 1,
        "name");
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  Check(X509_set_pubkey(cert.get(), key) == 1, "pubkey");
  // Returns the signature size on success, not 1, hence the test for a positive value.
  Check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "sign");
  int length = i2d_X509(cert.get(), nullptr);
  Check(length > 0, "i2d");
  Bytes der(static_cast<size_t>(length));
  // i2d_X509 advances the pointer it is given past the bytes written, so it gets a copy and the
  // vector keeps its start.
  unsigned char* out = der.data();
  Check(i2d_X509(cert.get(), &out) == length, "i2d");
  return der;
}

}  // namespace

// Overwrites modulus, which must not be null, with the bytes of n. The private key is freed on
// return, so only the certificate and its modulus survive.
Bytes MakeRsaCertificate(int bits, Bytes* modulus) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "EVP_RSA_gen");
  // Starting from null makes OpenSSL allocate the number; the caller then owns it, which is why a
  // holder takes it at once.
  BIGNUM* n = nullptr;
  Check(EVP_PKEY_get_bn_param(key.get(), "n", &n) == 1, "modulus");
  std::unique_ptr<BIGNUM, Free> holder(n);
  modulus->resize(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus->data());
  return SelfSign(key.get());
}

Bytes MakeEcCertificate() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return SelfSign(key.get());
}

namespace {
Bytes Digest(const EVP_MD* md, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // Sized for the largest digest, then cut to the length the final step reports, for example 32
  // bytes for SM3.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  Check(ctx != nullptr && md != nullptr, "digest");
  Check(EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, "init");
  Check(EVP_DigestUpdate(ctx.get(), message.data(), message.size()) == 1, "update");
  Check(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1, "final");
  out.resize(length);
  return out;
}
}  // namespace

Bytes OpenSslSm3(const Bytes& message) { return Digest(EVP_sm3(), message); }

// Upper-case hex with the high half of each byte first: 0xAF becomes "AF", and the 20-byte digest
// gives 40 characters.
std::string OpenSslSha1Hex(const Bytes& message) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : Digest(EVP_sha1(), message)) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

namespace {

struct FreeCtx {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeCtx>;

// Borrows the key; the fixture goes on owning it, so the pointer must not be freed or outlive the
// fixture.
EVP_PKEY* Pkey(const RsaKeyFixture& key) { return static_cast<EVP_PKEY*>(key.key.get()); }

// Reads one key number by its OpenSSL parameter name, which is also the error text. Leading zero
// bytes are dropped, so a CRT number can come out shorter than half the modulus.
Bytes Number(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &value) == 1, name);
  std::unique_ptr<BIGNUM, Free> holder(value);
  Bytes out(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  return out;
}

// Runs one of OpenSSL's one-shot key operations with the padding given.
template <class Init, class Op>
Bytes Run(const RsaKeyFixture& key, int padding, const Bytes& in, Init init, Op op) {
  // Init must come before the padding, as the padding setting applies to an operation already
  // chosen. Failures up to there throw.
  PkeyCtx ctx(EVP_PKEY_CTX_new(Pkey(key), nullptr));
  Check(ctx != nullptr && init(ctx.get()) == 1, "init");
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1, "padding");
  size_t length = 0;
  // Asked with no output buffer, the operation reports only the room it needs. That can exceed the
  // real result, as when decryption strips padding, so the second call's length trims the vector.
  // An empty return means failure, or a result that really is empty.
  if (op(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return {};
  Bytes out(length);
  if (op(ctx.get(), out.data(), &length, in.data(), in.size()) != 1) return {};
  out.resize(length);
  return out;
}

}  // namespace

RsaKeyFixture MakeRsaKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(raw != nullptr, "EVP_RSA_gen");
  RsaKeyFixture key;
  // The handle takes ownership before the numbers are read, so the key is still freed if one of
  // those reads throws.
  key.key.reset(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  key.n = Number(raw, "n");
  key.e = Number(raw, "e");
  key.d = Number(raw, "d");
  key.p = Number(raw, "rsa-factor1");
  key.q = Number(raw, "rsa-factor2");
  key.dp = Number(raw, "rsa-exponent1");
  key.dq = Number(raw, "rsa-exponent2");
  key.qp = Number(raw, "rsa-coefficient1");
  return key;
}

namespace {

using Bn = std::unique_ptr<BIGNUM, Free>;
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};

Bn NewBn() {
  Bn number(BN_new());
  Check(number != nullptr, "BN_new");
  return number;
}

// A random prime of the given bit length. Nothing here makes p - 1 coprime to e, which is why the
// callers draw again when no inverse exists.
Bn Prime(int bits) {
  Bn prime = NewBn();
  Check(BN_generate_prime_ex(prime.get(), bits, 0, nullptr, nullptr, nullptr) == 1, "prime");
  return prime;
}

Bytes BnBytes(const BIGNUM* number) {
  Bytes bytes(static_cast<size_t>(BN_num_bytes(number)));
  if (!bytes.empty()) BN_bn2bin(number, bytes.data());
  return bytes;
}

// The numbers of modulus p q with e = 65537: d = e^-1 mod lcm(p - 1,
// q - 1) and the CRT numbers, all computed from p and q as given, prime or
// not; false when e has no inverse there.
bool NumbersFromFactors(const BIGNUM* p, const BIGNUM* q, BN_CTX* ctx, RsaKeyFixture* key) {
  // A small case: p = 11 and q = 17 give n = 187 and lcm(10, 16) = 160 / 2 = 80. As 65537 mod 80
  // is 17 and 17 * 33 = 561 = 7 * 80 + 1, d is 33. Then dp = 33 mod 10 = 3, dq = 33 mod 16 = 1,
  // and qp = 2, because 17 * 2 = 34 is 1 mod 11.
  Bn n = NewBn(), e = NewBn(), d = NewBn(), p1 = NewBn(), q1 = NewBn(), gcd = NewBn();
  Bn lcm = NewBn(), dp = NewBn(), dq = NewBn(), qp = NewBn();
  Check(BN_mul(n.get(), p, q, ctx) == 1 && BN_set_word(e.get(), 65537) == 1 &&
            BN_sub(p1.get(), p, BN_value_one()) == 1 && BN_sub(q1.get(), q, BN_value_one()) == 1 &&
            BN_gcd(gcd.get(), p1.get(), q1.get(), ctx) == 1 &&
            BN_mul(lcm.get(), p1.get(), q1.get(), ctx) == 1 &&
            BN_div(lcm.get(), nullptr, lcm.get(), gcd.get(), ctx) == 1,
        "key arithmetic");
  // e has no inverse when it shares a factor with the lcm, and q has none modulo p when those two
  // share one. The fixture is written only after both succeed, so a false return leaves it as it
  // was.
  if (BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx) == nullptr ||
      BN_mod_inverse(qp.get(), q, p, ctx) == nullptr)
    return false;
  Check(BN_mod(dp.get(), d.get(), p1.get(), ctx) == 1 &&
            BN_mod(dq.get(), d.get(), q1.get(), ctx) == 1,
        "CRT numbers");
  key->n = BnBytes(n.get());
  key->e = BnBytes(e.get());
  key->d = BnBytes(d.get());
  key->p = BnBytes(p);
  key->q = BnBytes(q);
  key->dp = BnBytes(dp.get());
  key->dq = BnBytes(dq.get());
  key->qp = BnBytes(qp.get());
  return true;
}

// The big-endian number plus delta (which keeps it positive).
Bytes Add(const Bytes& number, long delta) {
  Bn value(BN_bin2bn(number.data(), static_cast<int>(number.size()), nullptr));
  Check(value != nullptr, "BN_bin2bn");
  Check((delta >= 0 ? BN_add_word(value.get(), static_cast<BN_ULONG>(delta))
                    : BN_sub_word(value.get(), static_cast<BN_ULONG>(-delta))) == 1,
        "add");
  return BnBytes(value.get());
}

}  // namespace

// Returns named keys, each broken in its own way, for checking that key validation refuses them.
// bits should be divisible by 4, since primes of a half and a quarter of that size are drawn.
std::vector<BadRsaKey> MakeBadRsaKeys(int bits) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Check(ctx != nullptr, "BN_CTX_new");
  std::vector<BadRsaKey> keys;

  // p is the product of two primes, for 2048 bits two of 512, and the other numbers are derived as
  // if it were prime. They agree with one another, so only a primality test on p tells this key
  // apart.
  BadRsaKey composite{"composite p", {}};
  for (bool made = false; !made;) {
    Bn p1 = Prime(bits / 4), p2 = Prime(bits / 4), q = Prime(bits / 2), p = NewBn();
    Check(BN_mul(p.get(), p1.get(), p2.get(), ctx.get()) == 1, "p");
    made = NumbersFromFactors(p.get(), q.get(), ctx.get(), &composite.numbers);
  }
  keys.push_back(composite);

  // With equal factors the lcm of p - 1 and q - 1 is just p - 1, so d is inverted modulo that. The
  // CRT numbers stay empty, as q has no inverse modulo p here.
  BadRsaKey same{"p = q", {}};
  for (bool made = false; !made;) {
    Bn p = Prime(bits / 2), n = NewBn(), e = NewBn(), d = NewBn(), p1 = NewBn();
    Check(BN_mul(n.get(), p.get(), p.get(), ctx.get()) == 1 &&
              BN_set_word(e.get(), 65537) == 1 && BN_sub(p1.get(), p.get(), BN_value_one()) == 1,
          "p = q");
    if (BN_mod_inverse(d.get(), e.get(), p1.get(), ctx.get()) == nullptr) continue;
    same.numbers.n = BnBytes(n.get());
    same.numbers.e = BnBytes(e.get());
    same.numbers.d = BnBytes(d.get());
    same.numbers.p = same.numbers.q = BnBytes(p.get());
    made = true;
  }
  keys.push_back(same);

  // A consistent key with distinct primes, the base for the variants below.
  RsaKeyFixture sound;
  for (bool made = false; !made;) {
    Bn p = Prime(bits / 2), q = Prime(bits / 2);
    made = BN_cmp(p.get(), q.get()) != 0 && NumbersFromFactors(p.get(), q.get(), ctx.get(), &sound);
  }
  // Changes a fresh copy of the sound key, so the faults do not add up from one variant to the
  // next.
  auto changed = [&](const char* name, void (*change)(RsaKeyFixture*)) {
    BadRsaKey key{name, sound};
    change(&key.numbers);
    keys.push_back(key);
  };
  // Here d is odd, being invertible modulo an even number, and adding 2 keeps it odd; parity alone
  // does not give the change away. The same holds for n and both CRT exponents below.
  changed("wrong d", [](RsaKeyFixture* k) { k->d = Add(k->d, 2); });
  changed("p q is not n", [](RsaKeyFixture* k) { k->n = Add(k->n, 2); });
  changed("wrong exponent1", [](RsaKeyFixture* k) { k->dp = Add(k->dp, 2); });
  changed("wrong exponent2", [](RsaKeyFixture* k) { k->dq = Add(k->dq, 2); });
  changed("wrong coefficient", [](RsaKeyFixture* k) { k->qp = Add(k->qp, 1); });
  // All the exponents become 1, so e * d = 1 still holds and the key is consistent, but its
  // operations leave the input unchanged.
  changed("e = 1", [](RsaKeyFixture* k) { k->e = {1}, k->d = {1}, k->dp = {1}, k->dq = {1}; });
  // The bytes spell 65536, one less than the usual exponent.
  changed("even e", [](RsaKeyFixture* k) { k->e = {0x01, 0x00, 0x00}; });
  return keys;
}

// Takes the message itself and hashes it with the named digest. False covers both a signature that
// does not match and an error during verification.
bool OpenSslVerifyDigest(const RsaKeyFixture& key, const char* digest, const Bytes& message,
                         const Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Check(ctx != nullptr, "md ctx");
  // This context belongs to the digest context and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, Pkey(key), nullptr) ==
            1,
        "verify init");
  Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Undoes the signature with the public key and returns what the padding enclosed, so a test can
// inspect the signed content directly.
Bytes OpenSslRecoverPkcs1(const RsaKeyFixture& key, const Bytes& signature) {
  return Run(key, RSA_PKCS1_PADDING, signature, EVP_PKEY_verify_recover_init,
             EVP_PKEY_verify_recover);
}

Bytes OpenSslEncryptPkcs1(const RsaKeyFixture& key, const Bytes& data) {
  return Run(key, RSA_PKCS1_PADDING, data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

Bytes OpenSslDecryptPkcs1(const RsaKeyFixture& key, const Bytes& cryptogram) {
  return Run(key, RSA_PKCS1_PADDING, cryptogram, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

// Without padding this is the bare private-key power, block^d mod n, so it can stand for signing
// as well as decryption. The block must be as long as the modulus, 256 bytes for 2048 bits, and
// must be a smaller number than it.
Bytes OpenSslRawPrivate(const RsaKeyFixture& key, const Bytes& block) {
  return Run(key, RSA_NO_PADDING, block, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

Bytes OpenSslRawPublic(const RsaKeyFixture& key, const Bytes& block) {
  return Run(key, RSA_NO_PADDING, block, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

Bytes OpenSslDigest(const char* name, const Bytes& message) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  Check(md != nullptr, name);
  Bytes out = Digest(md, message);
  EVP_MD_free(md);
  return out;
}

// PKCS #1 v1.5 signatures are deterministic, so the result can be compared byte for byte with
// another implementation's. The first signing call only asks for the size.
Bytes OpenSslSign(const RsaKeyFixture& key, const char* digest, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Check(ctx != nullptr, "md ctx");
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestSignInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, Pkey(key), nullptr) ==
            1,
        "sign init");
  Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
  size_t length = 0;
  Check(EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) == 1, "size");
  Bytes out(length);
  Check(EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) == 1,
        "sign");
  out.resize(length);
  return out;
}

Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                    bool encrypt, bool padding) {
  // Both providers stay loaded for the life of the test program.
  static OSSL_PROVIDER* const kDefault = OSSL_PROVIDER_load(nullptr, "default");
  // Older ciphers such as single DES and RC4 live in the legacy provider. Loading a provider
  // explicitly stops OpenSSL from loading the default one by itself, so both are loaded here.
  static OSSL_PROVIDER* const kLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
  Check(kDefault != nullptr && kLegacy != nullptr, "providers");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  Check(cipher != nullptr, name);
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                 EVP_CIPHER_CTX_free);
  Check(ctx != nullptr, "cipher ctx");
  // The cipher is set without a key first, because the key length of a variable-length cipher has
  // to be fixed before the key is read. The second init passes -1 to keep the direction chosen
  // here.
  Check(EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1,
        "cipher init");
  // The context holds its own reference by now, so this one can be dropped.
  EVP_CIPHER_free(cipher);
  Check(EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) == 1, "key length");
  Check(EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1,
                           nullptr) == 1,
        "cipher key");
  Check(EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) == 1, "padding");
  // Leaves room for the block that padding adds: 16 bytes under a 16-byte block cipher encrypt to
  // 32.
  Bytes out(data.size() + 64);
  int length = 0;
  int last = 0;
  Check(EVP_CipherUpdate(ctx.get(), out.data(), &length, data.data(),
                         static_cast<int>(data.size())) == 1,
        "cipher update");
  // Fails when decrypted padding is malformed or, with padding off, when the data is not a whole
  // number of blocks. The caller then gets an empty result.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + length, &last) != 1) return {};
  out.resize(static_cast<size_t>(length + last));
  return out;
}

Sm2KeyFixture MakeSm2Key() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
  Check(raw != nullptr, "SM2 keygen");
  Sm2KeyFixture key;
  key.key.reset(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  size_t length = 0;
  Check(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &length) == 1,
        "point size");
  key.point.resize(length);
  Check(EVP_PKEY_get_octet_string_param(raw, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        key.point.data(), length, &length) == 1,
        "point");
  return key;
}

// Checks a caller's Z value without reading OpenSSL's own. It signs SM3(z || message) as a ready
// digest, then has OpenSSL verify the message, for which it computes Z from the identity and
// public key. The signature fits only if both digests agree.
bool OpenSslSm2ZAgrees(const Sm2KeyFixture& key, const Bytes& z, const Bytes& message) {
  EVP_PKEY* pkey = static_cast<EVP_PKEY*>(key.key.get());
  Bytes input = z;
  input.insert(input.end(), message.begin(), message.end());
  const Bytes e = OpenSslSm3(input);
  PkeyCtx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
  Check(ctx != nullptr && EVP_PKEY_sign_init(ctx.get()) == 1, "sm2 sign init");
  size_t length = 0;
  Check(EVP_PKEY_sign(ctx.get(), nullptr, &length, e.data(), e.size()) == 1, "sm2 size");
  Bytes signature(length);
  Check(EVP_PKEY_sign(ctx.get(), signature.data(), &length, e.data(), e.size()) == 1, "sm2 sign");
  signature.resize(length);

  std::unique_ptr<EVP_MD_CTX, Free> md(EVP_MD_CTX_new());
  Check(md != nullptr, "md ctx");
  EVP_PKEY_CTX* verify = nullptr;
  Check(EVP_DigestVerifyInit_ex(md.get(), &verify, "SM3", nullptr, nullptr, pkey, nullptr) == 1,
        "sm2 verify init");
  // The default identity of GM/T 0009, named explicitly.
  static const char kIdentity[] = "1234567812345678";
  // The length 16 leaves out the terminating zero. The identity must be set before any message
  // data goes in, since Z is hashed ahead of it.
  Check(EVP_PKEY_CTX_set1_id(verify, kIdentity, 16) == 1, "sm2 identity");
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}
