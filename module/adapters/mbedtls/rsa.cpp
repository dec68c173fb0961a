/*
 * Checks and generates RSA keys and runs the raw public and private operations on big-endian byte
 * strings. Each operation loads the key bytes into a fresh library context, has the library
 * complete and check them, and only then looks at the input, so a bad key is reported before a bad
 * input. Private operations and key generation also need a seeded random generator. Small owner
 * classes free the library objects on every return path, and no state is kept between calls.
 */
#include "rsa.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include <cstring>
#include <utility>

namespace {

// An RSA context that frees itself.
class RsaContext {
 public:
  RsaContext() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }
  ~RsaContext() { mbedtls_rsa_free(&ctx_); }
  RsaContext(const RsaContext&) = delete;
  RsaContext& operator=(const RsaContext&) = delete;
  mbedtls_rsa_context* get() { return &ctx_; }

 private:
  mbedtls_rsa_context ctx_;
};

// The import call reads a null pointer as a part that was not given, whereas data() of an empty
// vector need not be null.
const unsigned char* Ptr(const std::vector<unsigned char>& v) {
  return v.empty() ? nullptr : v.data();
}

// Random numbers for blinding and key generation, seeded from the system.
class SeededRandom {
 public:
  SeededRandom() {
    mbedtls_entropy_init(&entropy_);
    mbedtls_ctr_drbg_init(&drbg_);
    // The generator keeps a pointer to entropy_ for later reseeding. That is why entropy_ is
    // prepared first and freed last, and why the object must not be copied.
    seeded_ = mbedtls_ctr_drbg_seed(&drbg_, mbedtls_entropy_func, &entropy_, nullptr, 0) == 0;
  }
  ~SeededRandom() {
    mbedtls_ctr_drbg_free(&drbg_);
    mbedtls_entropy_free(&entropy_);
  }
  SeededRandom(const SeededRandom&) = delete;
  SeededRandom& operator=(const SeededRandom&) = delete;
  bool seeded() const { return seeded_; }
  void* state() { return &drbg_; }
  // Has the callback shape the library expects; state must be the pointer that state() returns.
  static int Generate(void* state, unsigned char* out, size_t length) {
    return mbedtls_ctr_drbg_random(state, out, length);
  }

 private:
  mbedtls_entropy_context entropy_;
  mbedtls_ctr_drbg_context drbg_;
  bool seeded_ = false;
};

// An integer that frees itself.
class Mpi {
 public:
  Mpi() { mbedtls_mpi_init(&value_); }
  ~Mpi() { mbedtls_mpi_free(&value_); }
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  mbedtls_mpi* get() { return &value_; }
  bool Read(const std::vector<unsigned char>& bytes) {
    return mbedtls_mpi_read_binary(&value_, Ptr(bytes), bytes.size()) == 0;
  }
  bool Write(std::vector<unsigned char>* bytes) {
    // The buffer gets exactly the bytes the number needs, so no leading zeros appear: 65537
    // becomes 01 00 01.
    bytes->assign(mbedtls_mpi_size(&value_), 0);
    return mbedtls_mpi_write_binary(&value_, bytes->data(), bytes->size()) == 0;
  }

 private:
  mbedtls_mpi value_;
};

// The CRT values in key are not passed on; completing the context derives them. Completion can
// also fill some gaps, such as primes missing beside n, d and e, so success here does not prove
// that each field was present. The check must follow completion because it needs the whole key.
bool ImportPrivate(RsaContext& ctx, const RsaPrivateKeyBytes& key) {
  return mbedtls_rsa_import_raw(ctx.get(), Ptr(key.modulus), key.modulus.size(), Ptr(key.prime1),
                                key.prime1.size(), Ptr(key.prime2), key.prime2.size(),
                                Ptr(key.privateExponent), key.privateExponent.size(),
                                Ptr(key.publicExponent), key.publicExponent.size()) == 0 &&
         mbedtls_rsa_complete(ctx.get()) == 0 && mbedtls_rsa_check_privkey(ctx.get()) == 0;
}

bool LoadPublic(RsaContext& ctx, const RsaPublicKeyBytes& key) {
  // Both numbers are required here, since the import would accept an absent one without complaint.
  if (key.modulus.empty() || key.exponent.empty()) return false;
  if (mbedtls_rsa_import_raw(ctx.get(), Ptr(key.modulus), key.modulus.size(), nullptr, 0,
                             nullptr, 0, nullptr, 0, Ptr(key.exponent),
                             key.exponent.size()) != 0)
    return false;
  if (mbedtls_rsa_complete(ctx.get()) != 0) return false;
  return mbedtls_rsa_check_pubkey(ctx.get()) == 0;
}

}  // namespace

bool RsaCheckPublicKey(const RsaPublicKeyBytes& key) {
  RsaContext ctx;
  return LoadPublic(ctx, key);
}

int RsaPublicOperation(const RsaPublicKeyBytes& key, const unsigned char* input,
                       size_t inputLength, unsigned char* output) {
  RsaContext ctx;
  if (!LoadPublic(ctx, key)) return kRsaBadKey;
  // The block must be as long as the modulus: 256 bytes for a 2048-bit key. Shorter values need
  // leading zero bytes from the caller.
  if (input == nullptr || output == nullptr || inputLength != mbedtls_rsa_get_len(ctx.get()))
    return kRsaBadInput;
  int rc = mbedtls_rsa_public(ctx.get(), input, output);
  if (rc == MBEDTLS_ERR_RSA_BAD_INPUT_DATA || rc == MBEDTLS_ERR_MPI_BAD_INPUT_DATA)
    return kRsaBadInput;
  return rc == 0 ? kRsaOk : kRsaFailed;
}

int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output) {
  RsaContext ctx;
  if (!ImportPrivate(ctx, key)) return kRsaBadKey;
  if (input == nullptr || output == nullptr || inputLength != mbedtls_rsa_get_len(ctx.get()))
    return kRsaBadInput;

  // Blinding needs random numbers.
  SeededRandom random;
  // Without a seed there is no blinding, so the operation is refused instead of run unblinded.
  if (!random.seeded()) return kRsaFailed;
  int rc = mbedtls_rsa_private(ctx.get(), SeededRandom::Generate, random.state(), input, output);
  if (rc == MBEDTLS_ERR_RSA_BAD_INPUT_DATA || rc == MBEDTLS_ERR_MPI_BAD_INPUT_DATA)
    return kRsaBadInput;
  return rc == 0 ? kRsaOk : kRsaFailed;
}

bool RsaGenerateKey(unsigned bits, RsaPrivateKeyBytes* key) {
  if (key == nullptr) return false;
  SeededRandom random;
  RsaContext ctx;
  if (!random.seeded() ||
      mbedtls_rsa_gen_key(ctx.get(), SeededRandom::Generate, random.state(), bits, 65537) != 0)
    return false;
  // The library keeps its own numbers; these receive copies that can be turned into bytes.
  Mpi n, p, q, d, e, dp, dq, qp;
  if (mbedtls_rsa_export(ctx.get(), n.get(), p.get(), q.get(), d.get(), e.get()) != 0 ||
      mbedtls_rsa_export_crt(ctx.get(), dp.get(), dq.get(), qp.get()) != 0)
    return false;
  // The parts are collected in a local key and moved out only when each one has been written, so a
  // failure halfway leaves the caller's key alone.
  RsaPrivateKeyBytes out;
  if (!n.Write(&out.modulus) || !e.Write(&out.publicExponent) ||
      !d.Write(&out.privateExponent) || !p.Write(&out.prime1) || !q.Write(&out.prime2) ||
      !dp.Write(&out.exponent1) || !dq.Write(&out.exponent2) || !qp.Write(&out.coefficient))
    return false;
  *key = std::move(out);
  return true;
}

bool RsaCheckPrivateKey(const RsaPrivateKeyBytes& key) {
  // The import could derive some of these parts, so their presence has to be tested separately.
  if (key.modulus.empty() || key.publicExponent.empty() || key.privateExponent.empty() ||
      key.prime1.empty() || key.prime2.empty())
    return false;
  RsaContext ctx;
  return ImportPrivate(ctx, key);
}

bool RsaPrivateExponentFromPrimes(const std::vector<unsigned char>& publicExponent,
                                  const std::vector<unsigned char>& prime1,
                                  const std::vector<unsigned char>& prime2,
                                  std::vector<unsigned char>* privateExponent) {
  if (privateExponent == nullptr) return false;
  // h becomes (p - 1)(q - 1) and d the inverse of e modulo h. With e = 3, p = 5 and q = 11, h is
  // 40 and d is 27, because 3 * 27 = 81 = 2 * 40 + 1. With e = 5 the inverse does not exist, as 5
  // divides 40, and the call fails before privateExponent is written.
  Mpi e, p, q, p1, q1, h, d;
  if (!e.Read(publicExponent) || !p.Read(prime1) || !q.Read(prime2) ||
      mbedtls_mpi_sub_int(p1.get(), p.get(), 1) != 0 ||
      mbedtls_mpi_sub_int(q1.get(), q.get(), 1) != 0 ||
      mbedtls_mpi_mul_mpi(h.get(), p1.get(), q1.get()) != 0 ||
      mbedtls_mpi_inv_mod(d.get(), e.get(), h.get()) != 0)
    return false;
  return d.Write(privateExponent);
}
