// A host that makes an OpenSSL engine its default for everything before it
// loads the module with dlopen, as `openssl ... -engine pkcs11` does, and
// then uses the token. VO_ENGINE_HOST_ENGINE names the engine:
//  - "refusing": an engine of this program's own that claims every digest,
//    cipher, RSA key method, RSA method and random source the module uses
//    and refuses each of them, so any module call OpenSSL hands to it fails;
//  - "pkcs11": the pkcs11 engine of libengine-pkcs11-openssl over the
//    module VO_ENGINE_HOST_PKCS11_MODULE (SoftHSMv2, say);
//  - "none": no engine, the same host otherwise.
// The module is VO_ENGINE_HOST_MODULE.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <dlfcn.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hex_text.h"
#include "peer_main.h"
#include "vo_cryptoki.h"

namespace {

CK_FUNCTION_LIST_PTR g_p11 = nullptr;
ENGINE* g_engine = nullptr;
OSSL_PROVIDER* g_base = nullptr;
// The refusing engine's methods: the RSA one is not the engine's to free,
// the key method is (ENGINE_free frees dynamic ones).
RSA_METHOD* g_refusingRsa = nullptr;
EVP_PKEY_METHOD* g_emptyKeyMethod = nullptr;
std::string g_stateBefore;

std::string Code(CK_RV rv) { return std::to_string(rv); }

// The refusing engine's parts.
const int kDigestNids[] = {NID_md5, NID_sha1, NID_sha224, NID_sha256, NID_sha384, NID_sha512};
const int kCipherNids[] = {NID_aes_128_ecb, NID_aes_192_ecb, NID_aes_256_ecb,
                           NID_aes_128_cbc, NID_aes_192_cbc, NID_aes_256_cbc,
                           NID_des_ecb,     NID_des_ede3_ecb, NID_des_ede3_cbc};
const int kPkeyNids[] = {EVP_PKEY_RSA};

// What OpenSSL handed to the engine, on standard error for the test's log.
void Refused(const char* what, int nid) {
  fprintf(stderr, "p11_engine_host: the engine was asked for %s %d\n", what, nid);
}

int RefuseDigests(ENGINE*, const EVP_MD** digest, const int** nids, int nid) {
  if (digest == nullptr) {
    *nids = kDigestNids;
    return static_cast<int>(sizeof kDigestNids / sizeof kDigestNids[0]);
  }
  *digest = nullptr;
  Refused("digest", nid);
  return 0;
}

int RefuseCiphers(ENGINE*, const EVP_CIPHER** cipher, const int** nids, int nid) {
  if (cipher == nullptr) {
    *nids = kCipherNids;
    return static_cast<int>(sizeof kCipherNids / sizeof kCipherNids[0]);
  }
  *cipher = nullptr;
  Refused("cipher", nid);
  return 0;
}

// A key method that knows no operation at all.
int RefusePkeyMethods(ENGINE*, EVP_PKEY_METHOD** method, const int** nids, int) {
  if (method == nullptr) {
    *nids = kPkeyNids;
    return 1;
  }
  // Also asked when the engine goes, to free the method (it is dynamic).
  *method = g_emptyKeyMethod;
  return g_emptyKeyMethod != nullptr ? 1 : 0;
}

int RefuseRsa(int, const unsigned char*, unsigned char*, RSA*, int) {
  Refused("RSA operation", 0);
  return -1;
}
int RefuseRandom(unsigned char*, int) {
  Refused("random bytes", 0);
  return 0;
}
int RandomStatus() { return 1; }
RAND_METHOD g_refusingRandom = {nullptr, RefuseRandom, nullptr, nullptr, RefuseRandom, RandomStatus};

ENGINE* RefusingEngine() {
  ENGINE* engine = ENGINE_new();
  RSA_METHOD* rsa = g_refusingRsa = RSA_meth_new("refusing", 0);
  g_emptyKeyMethod = EVP_PKEY_meth_new(EVP_PKEY_RSA, 0);
  if (engine == nullptr || rsa == nullptr || g_emptyKeyMethod == nullptr || RSA_meth_set_pub_enc(rsa, RefuseRsa) != 1 ||
      RSA_meth_set_pub_dec(rsa, RefuseRsa) != 1 || RSA_meth_set_priv_enc(rsa, RefuseRsa) != 1 ||
      RSA_meth_set_priv_dec(rsa, RefuseRsa) != 1 || ENGINE_set_id(engine, "vo-refusing") != 1 ||
      ENGINE_set_name(engine, "refuses everything") != 1 ||
      ENGINE_set_digests(engine, RefuseDigests) != 1 ||
      ENGINE_set_ciphers(engine, RefuseCiphers) != 1 ||
      ENGINE_set_pkey_meths(engine, RefusePkeyMethods) != 1 || ENGINE_set_RSA(engine, rsa) != 1 ||
      ENGINE_set_RAND(engine, &g_refusingRandom) != 1 || ENGINE_add(engine) != 1)
    return nullptr;
  return engine;
}

// The pkcs11 engine as `openssl -engine pkcs11` finds it; null when it is
// not installed.
ENGINE* Pkcs11Engine() {
  const char* module = getenv("VO_ENGINE_HOST_PKCS11_MODULE");
  ENGINE* engine = ENGINE_by_id("pkcs11");
  if (engine == nullptr || module == nullptr) return nullptr;
  if (ENGINE_ctrl_cmd_string(engine, "MODULE_PATH", module, 0) != 1) return nullptr;
  return engine;
}

// Which engine and method OpenSSL would pick for each thing the module
// does, the providers of the default library context and the error queue.
std::string HostState() {
  std::string state;
  auto engine = [&state](const char* what, ENGINE* e) {
    state += std::string(what) + "=" + (e != nullptr ? ENGINE_get_id(e) : "none") + " ";
    if (e != nullptr) ENGINE_finish(e);
  };
  engine("rsa", ENGINE_get_default_RSA());
  engine("rand", ENGINE_get_default_RAND());
  engine("pkey-rsa", ENGINE_get_pkey_meth_engine(EVP_PKEY_RSA));
  for (int nid : kDigestNids) engine(OBJ_nid2sn(nid), ENGINE_get_digest_engine(nid));
  for (int nid : kCipherNids) engine(OBJ_nid2sn(nid), ENGINE_get_cipher_engine(nid));
  char pointers[64];
  snprintf(pointers, sizeof pointers, "rsa-method=%p rand-method=%p ",
           static_cast<const void*>(RSA_get_default_method()),
           static_cast<const void*>(RAND_get_rand_method()));
  state += pointers;
  state += "providers=";
  OSSL_PROVIDER_do_all(
      nullptr,
      [](OSSL_PROVIDER* provider, void* out) {
        *static_cast<std::string*>(out) += std::string(OSSL_PROVIDER_get0_name(provider)) + ",";
        return 1;
      },
      &state);
  state += " error=" + std::to_string(ERR_peek_last_error());
  return state;
}

bool SetUpHost() {
  // The machine's configuration stays out of it.
  setenv("OPENSSL_CONF", "/dev/null", 1);
  const char* which = getenv("VO_ENGINE_HOST_ENGINE");
  if (which == nullptr) return false;
  // The default context holds the base provider alone: nothing there can
  // hash or sign, and a fallback load would show.
  g_base = OSSL_PROVIDER_load(nullptr, "base");
  if (g_base == nullptr) return false;
  if (strcmp(which, "none") != 0) {
    g_engine = strcmp(which, "refusing") == 0 ? RefusingEngine() : Pkcs11Engine();
    // Without it "engine" answers that there is none.
    if (g_engine == nullptr) return true;
    if (ENGINE_init(g_engine) != 1 || ENGINE_set_default(g_engine, ENGINE_METHOD_ALL) != 1)
      return false;
  }
  // An error of the host's own that must still be there at the end.
  ERR_clear_error();
  ERR_raise(ERR_LIB_USER, 42);
  g_stateBefore = HostState();
  return true;
}

bool LoadModule() {
  const char* path = getenv("VO_ENGINE_HOST_MODULE");
  void* library = path != nullptr ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
  if (library == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  return getList != nullptr && getList(&g_p11) == CKR_OK && g_p11 != nullptr;
}

CK_BBOOL g_true = CK_TRUE;
CK_BBOOL g_false = CK_FALSE;

// A step that failed: "err STEP RV".
struct Failure {
  std::string step;
  CK_RV rv;
};

#define VO_STEP(name, call)                       \
  do {                                            \
    const CK_RV stepRv = (call);                  \
    if (stepRv != CKR_OK) throw Failure{name, stepRv}; \
  } while (0)

void Expect(const char* step, bool holds) {
  if (!holds) throw Failure{step, CKR_GENERAL_ERROR};
}

using Bytes = std::vector<unsigned char>;

// A key pair on the token or in the session, which signs, verifies,
// encrypts and decrypts with PKCS#1.
void UseKeyPair(CK_SESSION_HANDLE session, bool onToken, const std::string& tag) {
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL* place = onToken ? &g_true : &g_false;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, place, sizeof(CK_BBOOL)},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_VERIFY, &g_true, sizeof(CK_BBOOL)},
                                   {CKA_ENCRYPT, &g_true, sizeof(CK_BBOOL)}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, place, sizeof(CK_BBOOL)},
                                    {CKA_PRIVATE, &g_true, sizeof(CK_BBOOL)},
                                    {CKA_SIGN, &g_true, sizeof(CK_BBOOL)},
                                    {CKA_DECRYPT, &g_true, sizeof(CK_BBOOL)}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  VO_STEP("keygen-" + tag, g_p11->C_GenerateKeyPair(session, &generate, publicTemplate, 4,
                                                    privateTemplate, 4, &publicKey, &privateKey));
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // A SHA-256 DigestInfo: what a key on the token signs.
  Bytes digestInfo = FromHex(
      "3031300d060960864801650304020105000420"
      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  unsigned char* data = digestInfo.data();
  const CK_ULONG dataLength = digestInfo.size();
  unsigned char signature[128];
  CK_ULONG signatureLength = sizeof signature;
  VO_STEP("sign-init-" + tag, g_p11->C_SignInit(session, &pkcs, privateKey));
  VO_STEP("sign-" + tag, g_p11->C_Sign(session, data, dataLength, signature, &signatureLength));
  VO_STEP("verify-init-" + tag, g_p11->C_VerifyInit(session, &pkcs, publicKey));
  VO_STEP("verify-" + tag, g_p11->C_Verify(session, data, dataLength, signature, signatureLength));
  // A changed signature no longer verifies.
  signature[5] ^= 1;
  VO_STEP("verify-init-" + tag, g_p11->C_VerifyInit(session, &pkcs, publicKey));
  Expect(("verify-changed-" + tag).c_str(),
         g_p11->C_Verify(session, data, dataLength, signature, signatureLength) ==
             CKR_SIGNATURE_INVALID);

  unsigned char cipher[128], back[128];
  CK_ULONG cipherLength = sizeof cipher, backLength = sizeof back;
  VO_STEP("encrypt-init-" + tag, g_p11->C_EncryptInit(session, &pkcs, publicKey));
  VO_STEP("encrypt-" + tag, g_p11->C_Encrypt(session, data, dataLength, cipher, &cipherLength));
  VO_STEP("decrypt-init-" + tag, g_p11->C_DecryptInit(session, &pkcs, privateKey));
  VO_STEP("decrypt-" + tag, g_p11->C_Decrypt(session, cipher, cipherLength, back, &backLength));
  Expect(("decrypt-answer-" + tag).c_str(),
         Bytes(back, back + backLength) == Bytes(data, data + dataLength));
  if (onToken) {
    VO_STEP("destroy-public", g_p11->C_DestroyObject(session, publicKey));
    VO_STEP("destroy-private", g_p11->C_DestroyObject(session, privateKey));
  }
}

// Digest and cipher answers of the published test vectors.
void KnownAnswers(CK_SESSION_HANDLE session) {
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
  unsigned char abc[] = "abc";
  unsigned char digest[32];
  CK_ULONG digestLength = sizeof digest;
  VO_STEP("digest-init", g_p11->C_DigestInit(session, &sha256));
  VO_STEP("digest", g_p11->C_Digest(session, abc, 3, digest, &digestLength));
  Expect("digest-answer",
         Hex(Bytes(digest, digest + digestLength)) ==
             "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE aes = CKK_AES;
  Bytes key = FromHex("000102030405060708090a0b0c0d0e0f");
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, &aes, sizeof aes},
                                {CKA_TOKEN, &g_false, sizeof(CK_BBOOL)},
                                {CKA_ENCRYPT, &g_true, sizeof(CK_BBOOL)},
                                {CKA_VALUE, key.data(), key.size()}};
  CK_OBJECT_HANDLE aesKey = 0;
  VO_STEP("aes-key", g_p11->C_CreateObject(session, keyTemplate, 5, &aesKey));
  CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
  Bytes plain = FromHex("00112233445566778899aabbccddeeff");
  unsigned char out[16];
  CK_ULONG outLength = sizeof out;
  VO_STEP("aes-init", g_p11->C_EncryptInit(session, &ecb, aesKey));
  VO_STEP("aes", g_p11->C_Encrypt(session, plain.data(), plain.size(), out, &outLength));
  Expect("aes-answer",
         Hex(Bytes(out, out + outLength)) == "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// The whole use of the token: its information (the command channel),
// the login (the PIN under the transport key), signatures on the token
// and on the host, digests and ciphers, the logout.
std::string Journey(const std::string& pin) {
  try {
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    VO_STEP("slots", g_p11->C_GetSlotList(CK_TRUE, slots, &count));
    Expect("slots-count", count > 0);
    CK_TOKEN_INFO info;
    VO_STEP("token-info", g_p11->C_GetTokenInfo(slots[0], &info));
    CK_SESSION_HANDLE session = 0;
    VO_STEP("session", g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                            nullptr, &session));
    Bytes pinBytes(pin.begin(), pin.end());
    VO_STEP("login", g_p11->C_Login(session, CKU_USER, pinBytes.data(), pinBytes.size()));
    UseKeyPair(session, true, "token");
    UseKeyPair(session, false, "session");
    KnownAnswers(session);
    VO_STEP("logout", g_p11->C_Logout(session));
    VO_STEP("close", g_p11->C_CloseSession(session));
  } catch (const Failure& failure) {
    // The next journey starts logged out again.
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (g_p11->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count > 0)
      g_p11->C_CloseAllSessions(slots[0]);
    return "err " + failure.step + " " + Code(failure.rv);
  }
  return "ok";
}

}  // namespace

int main() {
  if (!SetUpHost() || !LoadModule()) return 2;
  PeerCommandTable commands{
      // engine: the engine made the default, or "none" when it is not
      // installed.
      {"engine",
       [](std::istringstream&) {
         return std::string("ok ") + (g_engine != nullptr ? ENGINE_get_id(g_engine) : "none");
       }},
      {"init", [](std::istringstream&) { return "ok " + Code(g_p11->C_Initialize(nullptr)); }},
      {"finalize", [](std::istringstream&) { return "ok " + Code(g_p11->C_Finalize(nullptr)); }},
      // present <ms>: until a slot shows a token.
      {"present",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         const bool present = WaitFor(ms, [] {
           CK_ULONG count = 0;
           return g_p11->C_GetSlotList(CK_TRUE, nullptr, &count) == CKR_OK && count > 0;
         });
         return std::string(present ? "ok" : "err timeout");
       }},
      // journey <pin>: "ok", or the step that failed and its result.
      {"journey",
       [](std::istringstream& args) {
         std::string pin;
         args >> pin;
         return Journey(pin);
       }},
      // state: whether the host's OpenSSL set-up is as it was before the
      // module was loaded ("ok same"), or what it is now.
      {"state",
       [](std::istringstream&) {
         const std::string now = HostState();
         return now == g_stateBefore ? std::string("ok same") : "err " + now + " was " + g_stateBefore;
       }},
  };
  const int status = RunPeer(commands);
  // What the host set up goes at its end, as a well-kept host's does.
  if (g_engine != nullptr) {
    ENGINE_finish(g_engine);
    ENGINE_free(g_engine);
  }
  RSA_meth_free(g_refusingRsa);
  OSSL_PROVIDER_unload(g_base);
  return status;
}
