#include "rsa.h"

// OpenSSL's RSA objects: OpenSSL 3 marks the interface deprecated but
// keeps it, and it is the one on which a key is given OpenSSL's own RSA
// method whatever the library's default is.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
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

// Bytes that held key material or a message are overwritten before their
// memory goes back, over the whole buffer (a vector that shrank keeps
// them past its size).
void Wipe(std::vector<unsigned char>* bytes) {
  bytes->resize(bytes->capacity());
  if (!bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
  bytes->clear();
}

// Empty bytes read as zero.
Bn FromBytes(const std::vector<unsigned char>& bytes, bool secret) {
  Bn number = secret ? SecretNumber() : Bn(BN_new());
  if (number && !bytes.empty() &&
      BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), number.get()) == nullptr)
    number.reset();
  return number;
}

// Big-endian without leading zero bytes; zero is empty. What the bytes
// held before is wiped, as is a number that could not be written whole.
bool ToBytes(const BIGNUM* number, std::vector<unsigned char>* bytes) {
  std::vector<unsigned char> out(static_cast<size_t>(BN_num_bytes(number)));
  if (!out.empty() && BN_bn2bin(number, out.data()) != static_cast<int>(out.size())) {
    Wipe(&out);
    return false;
  }
  Wipe(bytes);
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

// A number's length in bits, from its big-endian bytes alone (leading
// zero bytes allowed); 0 for zero.
size_t BitLength(const std::vector<unsigned char>& bytes) {
  size_t first = 0;
  while (first < bytes.size() && bytes[first] == 0) ++first;
  if (first == bytes.size()) return 0;
  size_t bits = (bytes.size() - first - 1) * 8;
  for (unsigned top = bytes[first]; top != 0; top >>= 1) ++bits;
  return bits;
}

// Whether one big-endian number is below another, by their bytes.
bool Below(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && a[i] == 0) ++i;
  while (j < b.size() && b[j] == 0) ++j;
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return i < a.size() && memcmp(a.data() + i, b.data() + j, a.size() - i) < 0;
}

// A private key's numbers judged by their lengths before any of them
// reaches arithmetic: a modulus no longer than the module takes, every
// other number no longer than the modulus, each prime below it, and the
// primes as long together as two factors of it are (p q has the length of
// both or one bit less). Without a modulus the primes' lengths stand for
// it. What passes costs OpenSSL's check of an 8192-bit key at most; what
// does not costs nothing, however long a number an application gave.
bool NumbersWithinBounds(const RsaPrivateKeyBytes& key) {
  const size_t n = BitLength(key.modulus);
  const size_t p = BitLength(key.prime1), q = BitLength(key.prime2);
  const size_t limit = n != 0 ? n : p + q;
  if (limit == 0 || limit > static_cast<size_t>(kLargestModulusBits)) return false;
  for (const std::vector<unsigned char>* number :
       {&key.publicExponent, &key.privateExponent, &key.prime1, &key.prime2, &key.exponent1,
        &key.exponent2, &key.coefficient}) {
    if (BitLength(*number) > limit) return false;
  }
  if (n == 0) return true;
  if ((p != 0 && !Below(key.prime1, key.modulus)) || (q != 0 && !Below(key.prime2, key.modulus)))
    return false;
  return p == 0 || q == 0 || p + q == n || p + q == n + 1;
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

// The CRT numbers for the primes in this order: those the caller gave as
// they are (OpenSSL's check of the key compares them), the missing ones
// derived, d mod (p - 1), d mod (q - 1) and q^-1 mod p, as OpenSSL 3.0
// derives none of a key's numbers.
bool CrtNumbers(const RsaPrivateKeyBytes& key, const BIGNUM* d, const BIGNUM* p, const BIGNUM* q,
                BN_CTX* ctx, Bn* dp, Bn* dq, Bn* qinv) {
  *dp = FromBytes(key.exponent1, true);
  *dq = FromBytes(key.exponent2, true);
  *qinv = FromBytes(key.coefficient, true);
  Bn p1 = MinusOne(p), q1 = MinusOne(q);
  return *dp && *dq && *qinv && p1 && q1 &&
         (!key.exponent1.empty() || BN_mod(dp->get(), d, p1.get(), ctx) == 1) &&
         (!key.exponent2.empty() || BN_mod(dq->get(), d, q1.get(), ctx) == 1) &&
         (!key.coefficient.empty() || BN_mod_inverse(qinv->get(), q, p, ctx) != nullptr);
}

}  // namespace

namespace {
std::atomic<size_t> g_keysPrepared{0};
std::atomic<size_t> g_keyChecks{0};
std::atomic<size_t> g_fullKeyChecks{0};

struct RsaFree {
  void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

// An RSA key on OpenSSL's own implementation, set on the key itself rather
// than taken from whatever the library would pick as its default.
Rsa NewRsa() {
  Rsa rsa(RSA_new());
  if (rsa && RSA_set_method(rsa.get(), RSA_PKCS1_OpenSSL()) != 1) rsa.reset();
  return rsa;
}

}  // namespace

size_t RsaKeysPrepared() { return g_keysPrepared.load(); }

size_t RsaKeyChecksRun() { return g_keyChecks.load(); }

size_t RsaFullKeyChecksRun() { return g_fullKeyChecks.load(); }

// A key made ready once: OpenSSL's RSA object, which keeps its Montgomery
// forms and its blinding from one operation to the next, for as long as
// the key is kept. OpenSSL's RSA objects take operations from several
// threads at once.
class CRsaKeyEngine {
 public:
  // Null when OpenSSL fails; takes the numbers either way.
  static std::unique_ptr<CRsaKeyEngine> Make(Rsa rsa) {
    std::vector<unsigned char> modulus;
    if (!rsa || !ToBytes(RSA_get0_n(rsa.get()), &modulus)) return nullptr;
    g_keysPrepared.fetch_add(1);
    return std::unique_ptr<CRsaKeyEngine>(new CRsaKeyEngine(std::move(rsa), std::move(modulus)));
  }

  CRsaKeyEngine(const CRsaKeyEngine&) = delete;
  CRsaKeyEngine& operator=(const CRsaKeyEngine&) = delete;

  size_t Length() const { return modulus_.size(); }

  // The key's operation without padding.
  int Raw(const unsigned char* input, size_t inputLength, unsigned char* output) const {
    const int refused = CheckBlock(input, inputLength);
    if (refused != kRsaOk) return refused;
    if (output == nullptr) return kRsaBadInput;
    COpenSslErrorMark mark;
    const int k = static_cast<int>(Length());
    const int n = IsPrivate()
                      ? RSA_private_encrypt(k, input, output, rsa_.get(), RSA_NO_PADDING)
                      : RSA_public_encrypt(k, input, output, rsa_.get(), RSA_NO_PADDING);
    return n == k ? kRsaOk : kRsaFailed;
  }

  // Whether the public exponent takes a private result back to its input
  // (both Length() bytes).
  bool Reverses(const unsigned char* input, const unsigned char* result) const {
    std::vector<unsigned char> back(Length());
    COpenSslErrorMark mark;
    const int k = static_cast<int>(Length());
    const bool same = RSA_public_encrypt(k, result, back.data(), rsa_.get(), RSA_NO_PADDING) == k &&
                      CRYPTO_memcmp(back.data(), input, back.size()) == 0;
    Wipe(&back);
    return same;
  }

  int SignPkcs1(const unsigned char* data, size_t length, unsigned char* output) const {
    if ((data == nullptr && length > 0) || output == nullptr || !IsPrivate()) return kRsaBadInput;
    if (Length() < kPkcs1Overhead || length > Length() - kPkcs1Overhead) return kRsaBadInput;
    COpenSslErrorMark mark;
    static const unsigned char kNothing = 0;
    const int n = RSA_private_encrypt(static_cast<int>(length), length > 0 ? data : &kNothing,
                                      output, rsa_.get(), RSA_PKCS1_PADDING);
    return n == static_cast<int>(Length()) ? kRsaOk : kRsaFailed;
  }

  // OpenSSL's private or public operation with the check of a block of
  // type 2 (private) or type 1 (public), which answers -1 for a block of
  // another kind.
  int OpenPkcs1(const unsigned char* input, size_t inputLength,
                std::vector<unsigned char>* data) const {
    const int refused = CheckBlock(input, inputLength);
    if (refused != kRsaOk) return refused;
    if (data == nullptr) return kRsaBadInput;
    std::vector<unsigned char> out(Length());
    COpenSslErrorMark mark;
    const int k = static_cast<int>(Length());
    const int n = IsPrivate()
                      ? RSA_private_decrypt(k, input, out.data(), rsa_.get(), RSA_PKCS1_PADDING)
                      : RSA_public_decrypt(k, input, out.data(), rsa_.get(), RSA_PKCS1_PADDING);
    if (n < 0 || n > k) {
      Wipe(&out);
      return kRsaBadPadding;
    }
    Wipe(data);
    data->assign(out.begin(), out.begin() + n);
    Wipe(&out);
    return kRsaOk;
  }

 private:
  // A type-1 or type-2 block: 00, the type, eight padding bytes, 00.
  static constexpr size_t kPkcs1Overhead = 11;

  CRsaKeyEngine(Rsa rsa, std::vector<unsigned char> modulus)
      : rsa_(std::move(rsa)), modulus_(std::move(modulus)) {}

  bool IsPrivate() const { return RSA_get0_d(rsa_.get()) != nullptr; }

  // An input block is as long as the modulus and below it (both
  // big-endian, the modulus without a leading zero).
  int CheckBlock(const unsigned char* input, size_t inputLength) const {
    const size_t k = modulus_.size();
    if (input == nullptr || inputLength != k || k > INT_MAX ||
        memcmp(input, modulus_.data(), k) >= 0)
      return kRsaBadInput;
    return kRsaOk;
  }

  const Rsa rsa_;
  const std::vector<unsigned char> modulus_;
};

namespace {

int Refuse(int* result, int code) {
  if (result != nullptr) *result = code;
  return code;
}

}  // namespace

CRsaKey::CRsaKey(std::unique_ptr<CRsaKeyEngine> engine) : engine_(std::move(engine)) {}

CRsaKey::~CRsaKey() = default;

size_t CRsaKey::Length() const { return engine_->Length(); }

int CRsaKey::Operation(const unsigned char* input, size_t inputLength,
                       unsigned char* output) const {
  return engine_->Raw(input, inputLength, output);
}

int CRsaPublicKey::RecoverPkcs1(const unsigned char* signature, size_t length,
                                std::vector<unsigned char>* data) const {
  return engine_->OpenPkcs1(signature, length, data);
}

int CRsaPrivateKey::SignPkcs1(const unsigned char* data, size_t length,
                              unsigned char* output) const {
  return engine_->SignPkcs1(data, length, output);
}

int CRsaPrivateKey::DecryptPkcs1(const unsigned char* input, size_t inputLength,
                                 std::vector<unsigned char>* message) const {
  return engine_->OpenPkcs1(input, inputLength, message);
}

std::unique_ptr<CRsaPublicKey> CRsaPublicKey::Prepare(const RsaPublicKeyBytes& key, int* result) {
  Refuse(result, kRsaBadKey);
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return nullptr;
  COpenSslErrorMark mark;
  Bn n = FromBytes(key.modulus, false), e = FromBytes(key.exponent, false);
  if (!n || !e || !PublicNumbersValid(n.get(), e.get())) return nullptr;
  Rsa rsa = NewRsa();
  if (!rsa || RSA_set0_key(rsa.get(), n.get(), e.get(), nullptr) != 1) return nullptr;
  n.release();
  e.release();
  std::unique_ptr<CRsaKeyEngine> engine = CRsaKeyEngine::Make(std::move(rsa));
  if (!engine) return nullptr;
  Refuse(result, kRsaOk);
  return std::unique_ptr<CRsaPublicKey>(new CRsaPublicKey(std::move(engine)));
}

namespace {

// A key's numbers in the order n, e, d, p, q, d mod (p - 1), d mod (q - 1),
// q^-1 mod p.
using KeyNumbers = std::array<const BIGNUM*, 8>;

struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* build) const { OSSL_PARAM_BLD_free(build); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct GenCbFree {
  void operator()(BN_GENCB* callback) const { BN_GENCB_free(callback); }
};

// An RSA object of copies of the numbers.
Rsa RsaOf(const KeyNumbers& numbers) {
  Rsa rsa = NewRsa();
  Bn copies[8];
  for (size_t i = 0; i < numbers.size(); ++i) {
    copies[i] = Copy(numbers[i], i >= 2);
    if (!copies[i]) return nullptr;
  }
  if (!rsa || RSA_set0_key(rsa.get(), copies[0].get(), copies[1].get(), copies[2].get()) != 1)
    return nullptr;
  for (size_t i = 0; i < 3; ++i) copies[i].release();
  if (RSA_set0_factors(rsa.get(), copies[3].get(), copies[4].get()) != 1) return nullptr;
  for (size_t i = 3; i < 5; ++i) copies[i].release();
  if (RSA_set0_crt_params(rsa.get(), copies[5].get(), copies[6].get(), copies[7].get()) != 1)
    return nullptr;
  for (size_t i = 5; i < 8; ++i) copies[i].release();
  return rsa;
}

// OpenSSL's check of a whole key, on a key made in the module's context
// (its primality tests draw their witnesses there): e odd and above one, p
// and q prime, n = p q, d e = 1 modulo lcm(p - 1, q - 1) and the three
// CRT numbers. Its private check (1 <= d < n) adds nothing to the module's
// rules; its public check is left out, as it also refuses a modulus with
// a prime factor below 752, which the module has always taken.
bool OpenSslFindsKeySound(const COpenSslLibrary& library, const KeyNumbers& numbers) {
  g_keyChecks.fetch_add(1);
  g_fullKeyChecks.fetch_add(1);
  static const char* const kNames[8] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!build) return false;
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Numbers in OpenSSL's secure memory go to a part of the parameters
    // that is wiped when they are freed.
    if (OSSL_PARAM_BLD_push_BN(build.get(), kNames[i], numbers[i]) != 1) return false;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> maker(
      EVP_PKEY_CTX_new_from_name(library.Context(), "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!params || !maker || EVP_PKEY_fromdata_init(maker.get()) != 1 ||
      EVP_PKEY_fromdata(maker.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(made);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> checker(
      EVP_PKEY_CTX_new_from_pkey(library.Context(), key.get(), nullptr));
  return checker && EVP_PKEY_pairwise_check(checker.get()) == 1;
}

// The same check but for primality, for a key used once, whose result is
// checked instead: OpenSSL's RSA_check_key_ex with a callback that stops
// each primality test after its trial division, before it draws a
// witness. What the check found is read from the error queue, which is the
// module's own libcrypto's (CMakeLists.txt): clearing it first drops
// nothing of the host's.
bool OpenSslFindsKeySoundButForPrimality(RSA* rsa) {
  g_keyChecks.fetch_add(1);
  std::unique_ptr<BN_GENCB, GenCbFree> stop(BN_GENCB_new());
  if (!stop) return false;
  BN_GENCB_set(stop.get(), [](int, int, BN_GENCB*) { return 0; }, nullptr);
  ERR_clear_error();
  const int checked = RSA_check_key_ex(rsa, stop.get());
  if (checked == 1) return true;  // primes that trial division settles
  bool onlyPrimality = checked == 0, found = false;
  for (unsigned long code; (code = ERR_get_error()) != 0;) {
    found = true;
    const int reason = ERR_GET_REASON(code);
    onlyPrimality = onlyPrimality && ERR_GET_LIB(code) == ERR_LIB_RSA &&
                    (reason == RSA_R_P_NOT_PRIME || reason == RSA_R_Q_NOT_PRIME);
  }
  return onlyPrimality && found;
}

// The engine of a private key after every check of its numbers; OpenSSL's
// primality tests of both primes only with testPrimes.
std::unique_ptr<CRsaKeyEngine> PreparePrivate(const RsaPrivateKeyBytes& key, int* result,
                                              bool testPrimes) {
  Refuse(result, kRsaBadKey);
  if (!NumbersWithinBounds(key)) return nullptr;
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
  if (BN_is_zero(d.get())) {
    Bn p1 = MinusOne(p.get()), q1 = MinusOne(q.get());
    Bn gcd = SecretNumber(), product = SecretNumber(), lcm = SecretNumber();
    if (!p1 || !q1 || !gcd || !product || !lcm ||
        BN_gcd(gcd.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_mul(product.get(), p1.get(), q1.get(), ctx.get()) != 1 ||
        BN_div(lcm.get(), nullptr, product.get(), gcd.get(), ctx.get()) != 1 ||
        BN_mod_inverse(d.get(), e.get(), lcm.get(), ctx.get()) == nullptr)
      return nullptr;
  }

  // The module's rules besides OpenSSL's check: the public ones, both
  // primes above one and 1 < d < n.
  if (!PublicNumbersValid(n.get(), e.get()) || BN_cmp(p.get(), BN_value_one()) <= 0 ||
      BN_cmp(q.get(), BN_value_one()) <= 0 || BN_cmp(d.get(), BN_value_one()) <= 0 ||
      BN_cmp(d.get(), n.get()) >= 0)
    return nullptr;

  // OpenSSL's check, with the CRT numbers given for the primes in the order
  // given or, as some writers keep them, in the other.
  const bool crtGiven =
      !key.exponent1.empty() || !key.exponent2.empty() || !key.coefficient.empty();
  for (const bool swapped : {false, true}) {
    if (swapped && !crtGiven) break;
    const BIGNUM* first = swapped ? q.get() : p.get();
    const BIGNUM* second = swapped ? p.get() : q.get();
    Bn dp, dq, qinv;
    if (!CrtNumbers(key, d.get(), first, second, ctx.get(), &dp, &dq, &qinv)) continue;
    const KeyNumbers numbers = {n.get(), e.get(), d.get(), first, second,
                                dp.get(), dq.get(), qinv.get()};
    Rsa rsa = RsaOf(numbers);
    if (!rsa) return nullptr;
    // OpenSSL's check without its primality tests first: numbers that form
    // no key (n other than p q among them) are refused at the cost of a few
    // multiplications, not of the dozens of exponentiations those tests take.
    if (!OpenSslFindsKeySoundButForPrimality(rsa.get())) continue;
    if (testPrimes && !OpenSslFindsKeySound(*library, numbers)) continue;
    std::unique_ptr<CRsaKeyEngine> engine = CRsaKeyEngine::Make(std::move(rsa));
    if (engine) Refuse(result, kRsaOk);
    return engine;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<CRsaPrivateKey> CRsaPrivateKey::Prepare(const RsaPrivateKeyBytes& key,
                                                        int* result) {
  std::unique_ptr<CRsaKeyEngine> engine = PreparePrivate(key, result, true);
  if (!engine) return nullptr;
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

// A key used once is spared the primality test, which costs some dozens of
// operations: its one result is checked with the public exponent instead,
// and a result that does not go back to the input is never handed out.
int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output) {
  int result = kRsaBadKey;
  std::unique_ptr<CRsaKeyEngine> engine = PreparePrivate(key, &result, false);
  if (!engine) return result;
  if (output == nullptr) return kRsaBadInput;
  std::vector<unsigned char> computed(engine->Length());
  result = engine->Raw(input, inputLength, computed.data());
  if (result == kRsaOk && !engine->Reverses(input, computed.data())) result = kRsaFailed;
  if (result == kRsaOk) memcpy(output, computed.data(), computed.size());
  Wipe(&computed);
  return result;
}

bool RsaGenerateKey(unsigned bits, RsaPrivateKeyBytes* key) {
  if (key == nullptr || bits < kSmallestGeneratedBits || bits > kLargestGeneratedRsaBits)
    return false;
  if (COpenSslLibrary::Get() == nullptr) return false;
  COpenSslErrorMark mark;
  Rsa rsa = NewRsa();
  Bn e(BN_new());
  if (!rsa || !e || BN_set_word(e.get(), RSA_F4) != 1 ||
      RSA_generate_key_ex(rsa.get(), static_cast<int>(bits), e.get(), nullptr) != 1 ||
      RSA_bits(rsa.get()) != static_cast<int>(bits))
    return false;
  RsaPrivateKeyBytes out;
  const std::pair<const BIGNUM*, std::vector<unsigned char>*> parts[] = {
      {RSA_get0_n(rsa.get()), &out.modulus},
      {RSA_get0_e(rsa.get()), &out.publicExponent},
      {RSA_get0_d(rsa.get()), &out.privateExponent},
      {RSA_get0_p(rsa.get()), &out.prime1},
      {RSA_get0_q(rsa.get()), &out.prime2},
      {RSA_get0_dmp1(rsa.get()), &out.exponent1},
      {RSA_get0_dmq1(rsa.get()), &out.exponent2},
      {RSA_get0_iqmp(rsa.get()), &out.coefficient},
  };
  for (const auto& part : parts) {
    if (part.first == nullptr || !ToBytes(part.first, part.second)) {
      for (const auto& wiped : parts) Wipe(wiped.second);
      return false;
    }
  }
  // What the key held before goes wiped.
  for (std::vector<unsigned char>* old :
       {&key->modulus, &key->publicExponent, &key->privateExponent, &key->prime1, &key->prime2,
        &key->exponent1, &key->exponent2, &key->coefficient})
    Wipe(old);
  *key = std::move(out);
  return true;
}

bool RsaNumbersWithinBounds(const RsaPrivateKeyBytes& key) { return NumbersWithinBounds(key); }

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
  // Bounded before any arithmetic, as every key's numbers are.
  const size_t limit = static_cast<size_t>(kLargestModulusBits);
  if (BitLength(prime1) > limit || BitLength(prime2) > limit || BitLength(publicExponent) > limit)
    return false;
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
