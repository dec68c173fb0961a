#include "rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "library_context.h"

namespace {

// What the module takes for a modulus, as it always has.
constexpr int kSmallestModulusBits = 128;
constexpr int kLargestModulusBits = 8192;
constexpr unsigned kSmallestGeneratedBits = 512;

struct BnFree {
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
struct BnCtxFree {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};

// A number of a key's private part: kept in memory OpenSSL wipes and, as
// a parameter, places apart and wipes too.
Bn SecretNumber() {
  Bn number(BN_secure_new());
  if (number) BN_set_flags(number.get(), BN_FLG_CONSTTIME);
  return number;
}

// Empty bytes read as zero.
Bn FromBytes(const std::vector<unsigned char>& bytes, bool secret) {
  Bn number = secret ? SecretNumber() : Bn(BN_new());
  if (number && !bytes.empty() &&
      BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number.get()) == nullptr)
    number.reset();
  return number;
}

// Big-endian without leading zero bytes; zero is empty.
bool ToBytes(const BIGNUM* number, std::vector<unsigned char>* bytes) {
  std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(number)));
  if (!out.empty() && BN_bn2bin(number, out.data()) != static_cast<int>(out.size())) return false;
  bytes->swap(out);
  return true;
}

Bn Copy(const BIGNUM* number, bool secret) {
  Bn copy = secret ? SecretNumber() : Bn(BN_new());
  if (copy && BN_copy(copy.get(), number) == nullptr) copy.reset();
  return copy;
}

// The rules every key's public half meets: a modulus of 128 to 8192 bits,
// odd, and an odd public exponent of at least 3 below it.
bool PublicNumbersValid(const BIGNUM* n, const BIGNUM* e) {
  const int bits = BN_num_bits(n);
  return bits >= kSmallestModulusBits && bits <= kLargestModulusBits && BN_is_odd(n) &&
         BN_is_odd(e) && BN_num_bits(e) >= 2 && BN_cmp(e, n) < 0;
}

// x - 1 into a new number.
Bn MinusOne(const BIGNUM* x) {
  Bn result = Copy(x, true);
  if (result && BN_sub_word(result.get(), 1) != 1) result.reset();
  return result;
}

// The primes of n from both exponents: d * e - 1 is a multiple of the
// group order, so a small base raised along it meets a non-trivial square
// root of one, whose neighbour shares a factor with n.
bool DeducePrimes(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, BN_CTX* ctx, Bn* p, Bn* q) {
  static const unsigned char kBases[] = {
      2,   3,   5,   7,   11,  13,  17,  19,  23,  29,  31,  37,  41,  43,  47,  53,  59,  61,
      67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151,
      157, 163, 167, 173, 179, 181, 191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};
  if (BN_cmp(d, BN_value_one()) <= 0 || BN_cmp(d, n) >= 0 || BN_cmp(e, BN_value_one()) <= 0 ||
      BN_cmp(e, n) >= 0)
    return false;
  Bn t = SecretNumber(), k = SecretNumber(), g(BN_new());
  Bn factor = SecretNumber(), other = SecretNumber(), remainder(BN_new());
  if (!t || !k || !g || !factor || !other || !remainder || BN_mul(t.get(), d, e, ctx) != 1 ||
      BN_sub_word(t.get(), 1) != 1 || BN_is_zero(t.get()))
    return false;
  int order = 0;
  while (!BN_is_bit_set(t.get(), order)) ++order;
  if (order == 0 || BN_rshift(t.get(), t.get(), order) != 1) return false;

  // 2 is no witness when n = 1 mod 8.
  for (size_t i = BN_mod_word(n, 8) == 1 ? 1 : 0; i < sizeof kBases; ++i) {
    if (BN_set_word(k.get(), kBases[i]) != 1 || BN_gcd(g.get(), k.get(), n, ctx) != 1) return false;
    if (!BN_is_one(g.get())) continue;
    if (BN_mod_exp(g.get(), k.get(), t.get(), n, ctx) != 1 || BN_copy(k.get(), g.get()) == nullptr)
      return false;
    for (int step = 1; step <= order; ++step) {
      if (BN_is_one(k.get())) break;
      if (BN_add_word(k.get(), 1) != 1 || BN_gcd(factor.get(), k.get(), n, ctx) != 1) return false;
      if (BN_cmp(factor.get(), BN_value_one()) > 0 && BN_cmp(factor.get(), n) < 0) {
        if (BN_div(other.get(), remainder.get(), n, factor.get(), ctx) != 1 ||
            !BN_is_zero(remainder.get()))
          return false;
        *p = std::move(factor);
        *q = std::move(other);
        return true;
      }
      if (BN_sub_word(k.get(), 1) != 1 || BN_mod_sqr(k.get(), k.get(), n, ctx) != 1) return false;
    }
    // Consistent numbers bring every base to one; anything else will not
    // factor n however long it is tried.
    if (!BN_is_one(k.get())) return false;
  }
  return false;
}

// An OpenSSL key from named numbers; null when OpenSSL refuses them.
EVP_PKEY* KeyFromNumbers(const COpenSslLibrary& library, int selection,
                         const std::pair<const char*, const BIGNUM*>* numbers, size_t count) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!build) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    if (OSSL_PARAM_BLD_push_BN(build.get(), numbers[i].first, numbers[i].second) != 1)
      return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(library.Context(), "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1)
    return nullptr;
  return key;
}

}  // namespace

// The OpenSSL key and a few operation contexts ready for it: an operation
// takes an idle one or makes one, and gives it back, so operations on one
// key from several threads run side by side.
class CRsaKeyEngine {
 public:
  CRsaKeyEngine(std::shared_ptr<const COpenSslLibrary> library, EVP_PKEY* key, bool isPrivate,
                std::vector<unsigned char> modulus)
      : library_(std::move(library)), key_(key), isPrivate_(isPrivate), modulus_(std::move(modulus)) {}
  ~CRsaKeyEngine() {
    for (EVP_PKEY_CTX* ctx : idle_) EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key_);
  }
  CRsaKeyEngine(const CRsaKeyEngine&) = delete;
  CRsaKeyEngine& operator=(const CRsaKeyEngine&) = delete;

  size_t Length() const { return modulus_.size(); }

  int Run(const unsigned char* input, size_t inputLength, unsigned char* output) {
    const size_t k = modulus_.size();
    // Both are k bytes long, the modulus without a leading zero.
    if (input == nullptr || output == nullptr || inputLength != k ||
        memcmp(input, modulus_.data(), k) >= 0)
      return kRsaBadInput;
    COpenSslErrorMark mark;
    EVP_PKEY_CTX* ctx = Take();
    if (ctx == nullptr) return kRsaFailed;
    size_t written = k;
    const int done = isPrivate_ ? EVP_PKEY_decrypt(ctx, output, &written, input, inputLength)
                                : EVP_PKEY_encrypt(ctx, output, &written, input, inputLength);
    GiveBack(ctx);
    return done == 1 && written == k ? kRsaOk : kRsaFailed;
  }

 private:
  EVP_PKEY_CTX* Take() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!idle_.empty()) {
        EVP_PKEY_CTX* ctx = idle_.back();
        idle_.pop_back();
        return ctx;
      }
    }
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(library_->Context(), key_, nullptr));
    if (!ctx) return nullptr;
    const int started =
        isPrivate_ ? EVP_PKEY_decrypt_init(ctx.get()) : EVP_PKEY_encrypt_init(ctx.get());
    if (started != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) <= 0)
      return nullptr;
    return ctx.release();
  }

  void GiveBack(EVP_PKEY_CTX* ctx) {
    std::lock_guard<std::mutex> hold(lock_);
    try {
      idle_.push_back(ctx);
    } catch (const std::bad_alloc&) {
      EVP_PKEY_CTX_free(ctx);
    }
  }

  const std::shared_ptr<const COpenSslLibrary> library_;
  EVP_PKEY* const key_;
  const bool isPrivate_;
  const std::vector<unsigned char> modulus_;
  std::mutex lock_;
  std::vector<EVP_PKEY_CTX*> idle_;
};

namespace {

int Refuse(int* result, int code) {
  if (result != nullptr) *result = code;
  return code;
}

// The key from its named numbers, with its modulus n; null when OpenSSL
// refuses them.
std::unique_ptr<CRsaKeyEngine> MakeEngine(std::shared_ptr<const COpenSslLibrary> library,
                                          bool isPrivate,
                                          const std::pair<const char*, const BIGNUM*>* numbers,
                                          size_t count, const BIGNUM* n) {
  std::vector<unsigned char> modulus;
  if (!ToBytes(n, &modulus)) return nullptr;
  EVP_PKEY* key = KeyFromNumbers(*library, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                                 numbers, count);
  if (key == nullptr) return nullptr;
  return std::unique_ptr<CRsaKeyEngine>(
      new CRsaKeyEngine(std::move(library), key, isPrivate, std::move(modulus)));
}

}  // namespace

CRsaKey::CRsaKey(std::unique_ptr<CRsaKeyEngine> engine) : engine_(std::move(engine)) {}

CRsaKey::~CRsaKey() = default;

size_t CRsaKey::Length() const { return engine_->Length(); }

int CRsaKey::Operation(const unsigned char* input, size_t inputLength,
                       unsigned char* output) const {
  return engine_->Run(input, inputLength, output);
}

std::unique_ptr<CRsaPublicKey> CRsaPublicKey::Prepare(const RsaPublicKeyBytes& key, int* result) {
  Refuse(result, kRsaBadKey);
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return nullptr;
  COpenSslErrorMark mark;
  Bn n = FromBytes(key.modulus, false), e = FromBytes(key.exponent, false);
  if (!n || !e || !PublicNumbersValid(n.get(), e.get())) return nullptr;
  const std::pair<const char*, const BIGNUM*> numbers[] = {{OSSL_PKEY_PARAM_RSA_N, n.get()},
                                                           {OSSL_PKEY_PARAM_RSA_E, e.get()}};
  std::unique_ptr<CRsaKeyEngine> engine = MakeEngine(library, false, numbers, 2, n.get());
  if (!engine) return nullptr;
  Refuse(result, kRsaOk);
  return std::unique_ptr<CRsaPublicKey>(new CRsaPublicKey(std::move(engine)));
}

std::unique_ptr<CRsaPrivateKey> CRsaPrivateKey::Prepare(const RsaPrivateKeyBytes& key,
                                                        int* result) {
  Refuse(result, kRsaBadKey);
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return nullptr;
  COpenSslErrorMark mark;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new_ex(library->Context()));
  Bn n = FromBytes(key.modulus, false), e = FromBytes(key.publicExponent, false);
  Bn d = FromBytes(key.privateExponent, true);
  Bn p = FromBytes(key.prime1, true), q = FromBytes(key.prime2, true);
  if (!ctx || !n || !e || !d || !p || !q || BN_is_zero(e.get())) return nullptr;

  // What is missing is derived from what is there: the modulus from the
  // primes, the primes from the modulus and both exponents, the private
  // exponent from the primes.
  const bool havePrimes = !BN_is_zero(p.get()) && !BN_is_zero(q.get());
  if (BN_is_zero(p.get()) != BN_is_zero(q.get())) return nullptr;
  if (BN_is_zero(n.get())) {
    if (!havePrimes || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) return nullptr;
  }
  if (!havePrimes) {
    if (BN_is_zero(d.get()) || !DeducePrimes(n.get(), e.get(), d.get(), ctx.get(), &p, &q))
      return nullptr;
  }
  Bn p1 = MinusOne(p.get()), q1 = MinusOne(q.get());
  if (!p1 || !q1) return nullptr;
  if (BN_is_zero(d.get())) {
    Bn gcd = SecretNumber(), product = SecretNumber(), lcm = SecretNumber();
    if (!gcd || !product || !lcm || BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get()) != 1 ||
        BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get()) == nullptr)
      return nullptr;
  }

  // The checks of a consistent key: the public rules, n = p q with both
  // primes above one, 1 < d < n, and d e = 1 modulo p - 1 and q - 1.
  Bn product = SecretNumber(), de1 = SecretNumber(), rest = SecretNumber();
  if (!product || !de1 || !rest || !PublicNumbersValid(n.get(), e.get()) ||
      BN_cmp(p.get(), BN_value_one()) <= 0 || BN_cmp(q.get(), BN_value_one()) <= 0 ||
      BN_mul(product.get(), p.get(), q.get(), ctx.get()) != 1 || BN_cmp(product.get(), n.get()) != 0 ||
      BN_cmp(d.get(), BN_value_one()) <= 0 || BN_cmp(d.get(), n.get()) >= 0 ||
      BN_mul(de1.get(), d.get(), e.get(), ctx.get()) != 1 || BN_sub_word(de1.get(), 1) != 1 ||
      BN_mod(rest.get(), de1.get(), p1.get(), ctx.get()) != 1 || !BN_is_zero(rest.get()) ||
      BN_mod(rest.get(), de1.get(), q1.get(), ctx.get()) != 1 || !BN_is_zero(rest.get()))
    return nullptr;

  // The CRT numbers, derived here whatever the caller had.
  Bn dp = SecretNumber(), dq = SecretNumber(), qinv = SecretNumber();
  if (!dp || !dq || !qinv || BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr)
    return nullptr;

  const std::pair<const char*, const BIGNUM*> numbers[] = {
      {OSSL_PKEY_PARAM_RSA_N, n.get()},          {OSSL_PKEY_PARAM_RSA_E, e.get()},
      {OSSL_PKEY_PARAM_RSA_D, d.get()},          {OSSL_PKEY_PARAM_RSA_FACTOR1, p.get()},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, q.get()},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get()},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get()}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get()},
  };
  std::unique_ptr<CRsaKeyEngine> engine = MakeEngine(library, true, numbers, 8, n.get());
  if (!engine) return nullptr;
  Refuse(result, kRsaOk);
  return std::unique_ptr<CRsaPrivateKey>(new CRsaPrivateKey(std::move(engine)));
}

bool RsaCheckPublicKey(const RsaPublicKeyBytes& key) {
  return CRsaPublicKey::Prepare(key, nullptr) != nullptr;
}

int RsaPublicOperation(const RsaPublicKeyBytes& key, const unsigned char* input,
                       size_t inputLength, unsigned char* output) {
  int result = kRsaBadKey;
  std::unique_ptr<CRsaPublicKey> prepared = CRsaPublicKey::Prepare(key, &result);
  return prepared ? prepared->Operation(input, inputLength, output) : result;
}

int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output) {
  int result = kRsaBadKey;
  std::unique_ptr<CRsaPrivateKey> prepared = CRsaPrivateKey::Prepare(key, &result);
  return prepared ? prepared->Operation(input, inputLength, output) : result;
}

bool RsaGenerateKey(unsigned bits, RsaPrivateKeyBytes* key) {
  if (key == nullptr || bits < kSmallestGeneratedBits ||
      bits > static_cast<unsigned>(kLargestModulusBits))
    return false;
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return false;
  COpenSslErrorMark mark;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(library->Context(), "RSA", nullptr));
  EVP_PKEY* generated = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) <= 0 ||
      EVP_PKEY_generate(ctx.get(), &generated) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> held(generated, EVP_PKEY_free);

  RsaPrivateKeyBytes out;
  const std::pair<const char*, std::vector<unsigned char>*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &out.modulus},
      {OSSL_PKEY_PARAM_RSA_E, &out.publicExponent},
      {OSSL_PKEY_PARAM_RSA_D, &out.privateExponent},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, &out.prime1},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &out.prime2},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, &out.exponent1},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &out.exponent2},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &out.coefficient},
  };
  for (const auto& part : parts) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(generated, part.first, &number) != 1) return false;
    Bn heldNumber(number);
    if (!ToBytes(number, part.second)) return false;
  }
  *key = std::move(out);
  return true;
}

bool RsaCheckPrivateKey(const RsaPrivateKeyBytes& key) {
  if (key.modulus.empty() || key.publicExponent.empty() || key.privateExponent.empty() ||
      key.prime1.empty() || key.prime2.empty())
    return false;
  return CRsaPrivateKey::Prepare(key, nullptr) != nullptr;
}

bool RsaPrivateExponentFromPrimes(const std::vector<unsigned char>& publicExponent,
                                  const std::vector<unsigned char>& prime1,
                                  const std::vector<unsigned char>& prime2,
                                  std::vector<unsigned char>* privateExponent) {
  if (privateExponent == nullptr) return false;
  COpenSslErrorMark mark;
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return false;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new_ex(library->Context()));
  Bn e = FromBytes(publicExponent, false);
  Bn p = FromBytes(prime1, true), q = FromBytes(prime2, true);
  Bn p1 = p ? MinusOne(p.get()) : nullptr, q1 = q ? MinusOne(q.get()) : nullptr;
  Bn h = SecretNumber(), d = SecretNumber();
  if (!ctx || !e || !p1 || !q1 || !h || !d ||
      BN_mul(h.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_cmp(h.get(), BN_value_one()) <= 0 ||
      BN_mod_inverse(d.get(), e.get(), h.get(), ctx.get()) == nullptr)
    return false;
  return ToBytes(d.get(), privateExponent);
}
