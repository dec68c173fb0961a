#include "rsa.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <atomic>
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
struct MontFree {
  void operator()(BN_MONT_CTX* mont) const { BN_MONT_CTX_free(mont); }
};
using Mont = std::unique_ptr<BN_MONT_CTX, MontFree>;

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

}  // namespace

namespace {
std::atomic<size_t> g_keysPrepared{0};
}  // namespace

size_t RsaKeysPrepared() { return g_keysPrepared.load(); }

// The numbers of a key and their Montgomery forms, made ready once; an
// operation only reads them, so operations on one key from several threads
// run side by side. The arithmetic is OpenSSL's big numbers, which no
// engine of the host can take over as it could an EVP key.
class CRsaKeyEngine {
 public:
  struct Numbers {
    Bn n, e;
    // Private keys only.
    Bn p, q, dp, dq, qinv;
  };

  // Null when OpenSSL fails.
  static std::unique_ptr<CRsaKeyEngine> Make(std::shared_ptr<const COpenSslLibrary> library,
                                             Numbers numbers) {
    const bool isPrivate = numbers.p != nullptr;
    std::vector<unsigned char> modulus;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new_ex(library->Context()));
    if (!ctx || !ToBytes(numbers.n.get(), &modulus)) return nullptr;
    Mont montN(BN_MONT_CTX_new()), montP, montQ;
    if (!montN || BN_MONT_CTX_set(montN.get(), numbers.n.get(), ctx.get()) != 1) return nullptr;
    if (isPrivate) {
      montP.reset(BN_MONT_CTX_new());
      montQ.reset(BN_MONT_CTX_new());
      if (!montP || !montQ || BN_MONT_CTX_set(montP.get(), numbers.p.get(), ctx.get()) != 1 ||
          BN_MONT_CTX_set(montQ.get(), numbers.q.get(), ctx.get()) != 1)
        return nullptr;
    }
    g_keysPrepared.fetch_add(1);
    return std::unique_ptr<CRsaKeyEngine>(new CRsaKeyEngine(std::move(library), std::move(numbers),
                                                            std::move(modulus), std::move(montN),
                                                            std::move(montP), std::move(montQ)));
  }

  CRsaKeyEngine(const CRsaKeyEngine&) = delete;
  CRsaKeyEngine& operator=(const CRsaKeyEngine&) = delete;

  size_t Length() const { return modulus_.size(); }

  int Run(const unsigned char* input, size_t inputLength, unsigned char* output) const {
    const size_t k = modulus_.size();
    // Both are k bytes long, the modulus without a leading zero.
    if (input == nullptr || output == nullptr || inputLength != k ||
        memcmp(input, modulus_.data(), k) >= 0)
      return kRsaBadInput;
    COpenSslErrorMark mark;
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new_ex(library_->Context()));
    if (!ctx) return kRsaFailed;
    Bn m(BN_bin2bn(input, static_cast<int>(k), nullptr)), result = SecretNumber();
    if (!m || !result) return kRsaFailed;
    const bool done =
        numbers_.p != nullptr
            ? Private(m.get(), result.get(), ctx.get())
            : BN_mod_exp_mont(result.get(), m.get(), numbers_.e.get(), numbers_.n.get(), ctx.get(),
                              montN_.get()) == 1;
    return done && BN_bn2binpad(result.get(), output, static_cast<int>(k)) == static_cast<int>(k)
               ? kRsaOk
               : kRsaFailed;
  }

 private:
  CRsaKeyEngine(std::shared_ptr<const COpenSslLibrary> library, Numbers numbers,
                std::vector<unsigned char> modulus, Mont montN, Mont montP, Mont montQ)
      : library_(std::move(library)),
        numbers_(std::move(numbers)),
        modulus_(std::move(modulus)),
        montN_(std::move(montN)),
        montP_(std::move(montP)),
        montQ_(std::move(montQ)) {}

  // m**d mod n through the primes, on m blinded by a fresh r**e, and
  // checked against the public exponent before it is given out.
  bool Private(const BIGNUM* m, BIGNUM* result, BN_CTX* ctx) const {
    const BIGNUM* n = numbers_.n.get();
    Bn r = SecretNumber(), inverse = SecretNumber(), blinded = SecretNumber();
    Bn m1 = SecretNumber(), m2 = SecretNumber(), h = SecretNumber(), check(BN_new());
    if (!r || !inverse || !blinded || !m1 || !m2 || !h || !check) return false;
    if (!RandomBelow(n, r.get(), ctx) ||
        BN_mod_inverse(inverse.get(), r.get(), n, ctx) == nullptr ||
        BN_mod_exp_mont(r.get(), r.get(), numbers_.e.get(), n, ctx, montN_.get()) != 1 ||
        BN_mod_mul(blinded.get(), m, r.get(), n, ctx) != 1)
      return false;
    if (BN_nnmod(m1.get(), blinded.get(), numbers_.p.get(), ctx) != 1 ||
        BN_mod_exp_mont_consttime(m1.get(), m1.get(), numbers_.dp.get(), numbers_.p.get(), ctx,
                                  montP_.get()) != 1 ||
        BN_nnmod(m2.get(), blinded.get(), numbers_.q.get(), ctx) != 1 ||
        BN_mod_exp_mont_consttime(m2.get(), m2.get(), numbers_.dq.get(), numbers_.q.get(), ctx,
                                  montQ_.get()) != 1 ||
        BN_mod_sub(h.get(), m1.get(), m2.get(), numbers_.p.get(), ctx) != 1 ||
        BN_mod_mul(h.get(), h.get(), numbers_.qinv.get(), numbers_.p.get(), ctx) != 1 ||
        BN_mul(result, h.get(), numbers_.q.get(), ctx) != 1 || BN_add(result, result, m2.get()) != 1 ||
        BN_mod_mul(result, result, inverse.get(), n, ctx) != 1)
      return false;
    // A fault in the arithmetic would give out a number that betrays the
    // primes.
    return BN_mod_exp_mont(check.get(), result, numbers_.e.get(), n, ctx, montN_.get()) == 1 &&
           BN_cmp(check.get(), m) == 0;
  }

  // A random number in [1, bound) with an inverse modulo bound, from
  // eight more bytes than the bound has, so that the reduction leaves no
  // noticeable bias.
  bool RandomBelow(const BIGNUM* bound, BIGNUM* out, BN_CTX* ctx) const {
    std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(bound)) + 8);
    Bn raw = SecretNumber(), gcd(BN_new());
    bool found = false;
    for (int attempt = 0; attempt < 16 && raw && gcd && !found; ++attempt) {
      found = library_->Random(bytes.data(), bytes.size(), true) &&
              BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), raw.get()) != nullptr &&
              BN_nnmod(out, raw.get(), bound, ctx) == 1 && !BN_is_zero(out) &&
              BN_gcd(gcd.get(), out, bound, ctx) == 1 && BN_is_one(gcd.get());
    }
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return found;
  }

  const std::shared_ptr<const COpenSslLibrary> library_;
  const Numbers numbers_;
  const std::vector<unsigned char> modulus_;
  const Mont montN_, montP_, montQ_;
};

namespace {

int Refuse(int* result, int code) {
  if (result != nullptr) *result = code;
  return code;
}

// The odd primes below 2048, which rule out most candidates for a prime
// before a Miller-Rabin round is paid for.
const std::vector<BN_ULONG>& SmallPrimes() {
  static const std::vector<BN_ULONG> primes = [] {
    std::vector<bool> composite(2048, false);
    std::vector<BN_ULONG> found;
    for (BN_ULONG i = 3; i < composite.size(); i += 2) {
      if (composite[i]) continue;
      found.push_back(i);
      for (BN_ULONG j = i * i; j < composite.size(); j += 2 * i) composite[j] = true;
    }
    return found;
  }();
  return primes;
}

// A random number of at most that many bits.
bool RandomBits(const COpenSslLibrary& library, int bits, BIGNUM* out) {
  std::vector<unsigned char> bytes(static_cast<size_t>(bits + 7) / 8);
  bool made = library.Random(bytes.data(), bytes.size(), true);
  if (made && bits % 8 != 0) bytes[0] &= static_cast<unsigned char>((1u << (bits % 8)) - 1);
  made = made && BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), out) != nullptr;
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return made;
}

// Miller-Rabin with 64 random bases: a composite passes with a chance
// below 2**-128.
bool ProbablyPrime(const COpenSslLibrary& library, const BIGNUM* w, BN_CTX* ctx) {
  Bn w1 = MinusOne(w), d = SecretNumber(), a = SecretNumber(), y = SecretNumber();
  Bn w3 = Copy(w, true);
  Mont mont(BN_MONT_CTX_new());
  if (!w1 || !d || !a || !y || !w3 || !mont || BN_sub_word(w3.get(), 3) != 1 ||
      BN_MONT_CTX_set(mont.get(), w, ctx) != 1)
    return false;
  int s = 0;
  while (!BN_is_bit_set(w1.get(), s)) ++s;
  if (BN_rshift(d.get(), w1.get(), s) != 1) return false;
  for (int round = 0; round < 64; ++round) {
    // a in [2, w - 2].
    if (!RandomBits(library, BN_num_bits(w) + 64, a.get()) ||
        BN_nnmod(a.get(), a.get(), w3.get(), ctx) != 1 || BN_add_word(a.get(), 2) != 1 ||
        BN_mod_exp_mont_consttime(y.get(), a.get(), d.get(), w, ctx, mont.get()) != 1)
      return false;
    if (BN_is_one(y.get()) || BN_cmp(y.get(), w1.get()) == 0) continue;
    int j = 1;
    for (; j < s; ++j) {
      if (BN_mod_sqr(y.get(), y.get(), w, ctx) != 1) return false;
      if (BN_cmp(y.get(), w1.get()) == 0) break;
      if (BN_is_one(y.get())) return false;
    }
    if (j == s) return false;
  }
  return true;
}

// A prime of exactly that many bits with its two top bits set (so that
// two of them make a modulus of the sum of their lengths) and p - 1 prime
// to e.
bool GeneratePrime(const COpenSslLibrary& library, int bits, const BIGNUM* e, BN_CTX* ctx,
                   BIGNUM* prime) {
  Bn p1 = SecretNumber(), gcd(BN_new());
  if (!p1 || !gcd) return false;
  for (;;) {
    if (!RandomBits(library, bits, prime) || BN_set_bit(prime, bits - 1) != 1 ||
        BN_set_bit(prime, bits - 2) != 1 || BN_set_bit(prime, 0) != 1)
      return false;
    bool divisible = false;
    for (BN_ULONG small : SmallPrimes()) {
      const BN_ULONG rest = BN_mod_word(prime, small);
      if (rest == static_cast<BN_ULONG>(-1)) return false;
      if (rest == 0) {
        divisible = true;
        break;
      }
    }
    if (divisible) continue;
    if (BN_copy(p1.get(), prime) == nullptr || BN_sub_word(p1.get(), 1) != 1 ||
        BN_gcd(gcd.get(), p1.get(), e, ctx) != 1)
      return false;
    if (!BN_is_one(gcd.get())) continue;
    if (ProbablyPrime(library, prime, ctx)) return true;
  }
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
  CRsaKeyEngine::Numbers numbers;
  numbers.n = std::move(n);
  numbers.e = std::move(e);
  std::unique_ptr<CRsaKeyEngine> engine = CRsaKeyEngine::Make(library, std::move(numbers));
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

  CRsaKeyEngine::Numbers numbers;
  numbers.n = std::move(n);
  numbers.e = std::move(e);
  numbers.p = std::move(p);
  numbers.q = std::move(q);
  numbers.dp = std::move(dp);
  numbers.dq = std::move(dq);
  numbers.qinv = std::move(qinv);
  std::unique_ptr<CRsaKeyEngine> engine = CRsaKeyEngine::Make(library, std::move(numbers));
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
      bits > kLargestGeneratedRsaBits)
    return false;
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return false;
  COpenSslErrorMark mark;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new_ex(library->Context()));
  Bn e(BN_new()), p = SecretNumber(), q = SecretNumber(), n(BN_new()), distance(BN_new());
  if (!ctx || !e || !p || !q || !n || !distance || BN_set_word(e.get(), 65537) != 1) return false;
  const int pBits = static_cast<int>(bits + 1) / 2, qBits = static_cast<int>(bits) - pBits;
  // Primes too close together give themselves away (Fermat).
  for (;;) {
    if (!GeneratePrime(*library, pBits, e.get(), ctx.get(), p.get()) ||
        !GeneratePrime(*library, qBits, e.get(), ctx.get(), q.get()) ||
        BN_sub(distance.get(), p.get(), q.get()) != 1 || BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1)
      return false;
    if (BN_num_bits(distance.get()) > pBits - 100 && BN_num_bits(n.get()) == static_cast<int>(bits))
      break;
  }
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);

  // d = e**-1 modulo lcm(p - 1, q - 1), then the CRT numbers.
  Bn p1 = MinusOne(p.get()), q1 = MinusOne(q.get());
  Bn gcd = SecretNumber(), product = SecretNumber(), lcm = SecretNumber(), d = SecretNumber();
  Bn dp = SecretNumber(), dq = SecretNumber(), qinv = SecretNumber();
  if (!p1 || !q1 || !gcd || !product || !lcm || !d || !dp || !dq || !qinv ||
      BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
      BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get()) != 1 ||
      BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get()) == nullptr ||
      BN_mod(dp.get(), d.get(), p1.get(), ctx.get()) != 1 ||
      BN_mod(dq.get(), d.get(), q1.get(), ctx.get()) != 1 ||
      BN_mod_inverse(qinv.get(), q.get(), p.get(), ctx.get()) == nullptr)
    return false;

  RsaPrivateKeyBytes out;
  const std::pair<const BIGNUM*, std::vector<unsigned char>*> parts[] = {
      {n.get(), &out.modulus},      {e.get(), &out.publicExponent}, {d.get(), &out.privateExponent},
      {p.get(), &out.prime1},       {q.get(), &out.prime2},         {dp.get(), &out.exponent1},
      {dq.get(), &out.exponent2},   {qinv.get(), &out.coefficient},
  };
  for (const auto& part : parts) {
    if (!ToBytes(part.first, part.second)) return false;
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
