// The cryptographic calls as an application in its own process makes them
// against a simulated token: the role rules of private-key use, signing,
// verification, decryption and digests, key generation, and wrapping and
// unwrapping under the keys' own rules and templates.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_call_fixture.h"
#include "openssl_fixtures.h"
#include "openssl_rsa.h"

namespace {

TEST_F(CryptoCallTest, PrivateKeysAreUsedByTheRolesRules) {
  Start();
  LogIn();
  const auto token = Pair(rw_, "token=1 modbits=1024 / token=1");
  const auto session = Pair(rw_, "token=0 modbits=1024 / token=0");
  ASSERT_EQ(Rv(CKR_OK), Do("logout " + rw_));
  const std::string data = Hex(Bytes(32, 0x5A));
  RunTable(*client_,
           {
               // No user: a token key is refused, a session key starts.
               {"start sign " + rw_ + " " + kRsaPkcs + " " + token.second,
                Rv(CKR_USER_NOT_LOGGED_IN), false},
               {"start decrypt " + rw_ + " " + kRsaPkcs + " " + token.second,
                Rv(CKR_USER_NOT_LOGGED_IN), false},
               {"start sign " + rw_ + " " + kRsaPkcs + " 77777", Rv(CKR_OBJECT_HANDLE_INVALID),
                false},
               {"start sign " + rw_ + " " + kRsaPkcs + " " + session.second, Rv(CKR_OK), false},
               // Using it needs the user all the same. The refusal ends the
               // operation, as any failure of the call does: the client that
               // logs in starts it anew and is not told CKR_OPERATION_ACTIVE.
               {"run sign " + rw_ + " " + data, Rv(CKR_USER_NOT_LOGGED_IN)},
               {"login " + rw_ + " 1 12345678", Rv(CKR_OK), false},
               {"run sign " + rw_ + " " + data, Rv(CKR_OPERATION_NOT_INITIALIZED)},
               {"start sign " + rw_ + " " + kRsaPkcs + " " + session.second, Rv(CKR_OK), false},
               {"run sign " + rw_ + " " + data, Rv(CKR_OK) + " 128"},
               {"logout " + rw_, Rv(CKR_OK), false},
               {"start decrypt " + rw_ + " " + kRsaPkcs + " " + session.second, Rv(CKR_OK), false},
               {"run decrypt " + rw_ + " " + Hex(Bytes(128, 1)), Rv(CKR_USER_NOT_LOGGED_IN)},
               {"start decrypt " + rw_ + " " + kRsaPkcs + " " + session.second, Rv(CKR_OK), false},
               // Without an operation running there is nothing to refuse.
               {"run sign " + rw_ + " " + data, Rv(CKR_OPERATION_NOT_INITIALIZED)},
               // No mechanism at all is a bad argument, whatever the key.
               {"start sign " + rw_ + " null " + token.second, Rv(CKR_ARGUMENTS_BAD), false},
               {"start decrypt " + rw_ + " null " + token.second, Rv(CKR_ARGUMENTS_BAD), false},
               {"start encrypt " + rw_ + " null " + token.first, Rv(CKR_ARGUMENTS_BAD), false},
               {"start verify " + rw_ + " null " + token.first, Rv(CKR_ARGUMENTS_BAD), false},
               {"start signrecover " + rw_ + " null " + token.second, Rv(CKR_ARGUMENTS_BAD), false},
               {"start verifyrecover " + rw_ + " null " + token.first, Rv(CKR_ARGUMENTS_BAD),
                false},
               {"start digest " + rw_ + " null", Rv(CKR_ARGUMENTS_BAD), false},
               {"run encrypt " + rw_ + " " + data, Rv(CKR_OPERATION_NOT_INITIALIZED)},
               {"run digest 12345 " + data, Rv(CKR_SESSION_HANDLE_INVALID)},
           });
}

TEST_F(CryptoCallTest, ATokenKeySignsAndDecryptsAsOpenSslExpects) {
  Start();
  LogIn();
  const auto pair = Pair(rw_, "token=1 modbits=1024 / token=1");
  const Bytes modulus = Value(pair.first, CKA_MODULUS);
  const Bytes exponent = Value(pair.first, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(128u, modulus.size());
  const std::string sha256Rsa = N(CKM_SHA256_RSA_PKCS);

  ASSERT_EQ(Rv(CKR_OK), Do("start sign " + rw_ + " " + sha256Rsa + " " + pair.second));
  const Bytes signature = Output(Do("run sign " + rw_ + " " + Hex(kMessage)));
  EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", kMessage, signature));
  // In parts, the same signature.
  ASSERT_EQ(Rv(CKR_OK), Do("start sign " + rw_ + " " + sha256Rsa + " " + pair.second));
  EXPECT_EQ(Rv(CKR_OK) + " 0", Do("update sign " + rw_ + " " + Hex(Bytes(kMessage.begin(), kMessage.begin() + 4))));
  EXPECT_EQ(Rv(CKR_OK) + " 0", Do("update sign " + rw_ + " " + Hex(Bytes(kMessage.begin() + 4, kMessage.end()))));
  EXPECT_EQ(signature, Output(Do("final sign " + rw_)));
  // The module verifies it with the public key, and no other message.
  Bytes tampered = kMessage;
  tampered[0] ^= 1;
  RunTable(*client_,
           {
               {"start verify " + rw_ + " " + sha256Rsa + " " + pair.first, Rv(CKR_OK), false},
               {"verify " + rw_ + " " + Hex(kMessage) + " " + Hex(signature), Rv(CKR_OK), false},
               {"start verify " + rw_ + " " + sha256Rsa + " " + pair.first, Rv(CKR_OK), false},
               {"verify " + rw_ + " " + Hex(tampered) + " " + Hex(signature),
                Rv(CKR_SIGNATURE_INVALID), false},
           });

  const Bytes secret = {'k', 'e', 'y', ' ', '1', '2', '3'};
  const Bytes cryptogram = OpenSslEncryptPkcs1(modulus, exponent, secret);
  ASSERT_EQ(Rv(CKR_OK), Do("start decrypt " + rw_ + " " + kRsaPkcs + " " + pair.second));
  // A length query (the cryptogram's length bounds the result) keeps the
  // decryption for the next call.
  EXPECT_EQ(Rv(CKR_OK) + " 128", Do("run decrypt " + rw_ + " " + Hex(cryptogram) + " null"));
  EXPECT_EQ(secret, Output(Do("run decrypt " + rw_ + " " + Hex(cryptogram))));

  ASSERT_EQ(Rv(CKR_OK), Do("start digest " + rw_ + " " + N(CKM_SHA256)));
  EXPECT_EQ(OpenSslDigest("SHA256", kMessage), Output(Do("run digest " + rw_ + " " + Hex(kMessage))));
}

// The token answers the hash and the signature command with 9000 and no
// data: that is no signature, whichever call asked for it.
TEST_F(CryptoCallTest, ATokenAnswerWithoutTheSignatureIsADeviceError) {
  Start();
  SimTokenProcess& token = *tokens_.back();
  LogIn();
  const NumberedPair pair = PairWithNumbers("token=1 modbits=1024 / token=1");
  const std::string start =
      "start sign " + rw_ + " " + N(CKM_SHA256_RSA_PKCS) + " " + pair.privateKey;
  ASSERT_EQ("ok", token.Control("fault answer 2a 9000 2"));
  ASSERT_EQ(Rv(CKR_OK), Do(start));
  EXPECT_EQ(CKR_DEVICE_ERROR, RvOf(Do("run sign " + rw_ + " " + Hex(kMessage))));
  ASSERT_EQ("ok", token.Control("fault answer 2a 9000 2"));
  ASSERT_EQ(Rv(CKR_OK), Do(start));
  EXPECT_EQ(Rv(CKR_OK) + " 0", Do("update sign " + rw_ + " " + Hex(kMessage)));
  EXPECT_EQ(CKR_DEVICE_ERROR, RvOf(Do("final sign " + rw_)));
  // With the token answering again, the signature is one.
  ASSERT_EQ(Rv(CKR_OK), Do(start));
  EXPECT_TRUE(OpenSslVerifyPkcs1(pair.modulus, pair.exponent, "SHA256", kMessage,
                                 Output(Do("run sign " + rw_ + " " + Hex(kMessage)))));
}

// A small parameter that claims 16384 bytes or more: a mechanism without a
// parameter ignores it, one with a parameter refuses it, and the host lives.
TEST_F(CryptoCallTest, AParameterClaimingMoreThanItsTypeNeverReachesTheHostsMemory) {
  Start();
  LogIn();
  const NumberedPair pair = PairWithNumbers("token=0 modbits=1024 / token=0");
  const std::string aes = SecretKey(kAesGen, "valuelen=16");
  const std::string small = Hex(Bytes(16, 0x11));
  for (const std::string claimed : {"16384", "1073741824"}) {
    SCOPED_TRACE(claimed);
    const std::string lying = ":" + small + "/" + claimed;
    ASSERT_EQ(Rv(CKR_OK),
              Do("start sign " + rw_ + " " + N(CKM_SHA256_RSA_PKCS) + lying + " " + pair.privateKey));
    const Bytes signature = Output(Do("run sign " + rw_ + " " + Hex(kMessage)));
    EXPECT_TRUE(OpenSslVerifyPkcs1(pair.modulus, pair.exponent, "SHA256", kMessage, signature));
    EXPECT_EQ(Rv(CKR_OK), Do("start verify " + rw_ + " " + N(CKM_SHA256_RSA_PKCS) + lying + " " +
                             pair.publicKey));
    EXPECT_EQ(Rv(CKR_OK), Do("verify " + rw_ + " " + Hex(kMessage) + " " + Hex(signature)));
    EXPECT_EQ(Rv(CKR_OK), Do("start encrypt " + rw_ + " " + kAesEcb + lying + " " + aes));
    EXPECT_EQ(Rv(CKR_OK) + " 16", Do("run encrypt " + rw_ + " " + small + " null"));
    EXPECT_EQ(16u, Output(Do("run encrypt " + rw_ + " " + small)).size());
    EXPECT_EQ(Rv(CKR_MECHANISM_PARAM_INVALID),
              Do("start decrypt " + rw_ + " " + N(CKM_AES_CBC_PAD) + lying + " " + aes));
  }
}

// AES key sizes are reported in bytes, as PKCS#11 gives them: a client that
// sizes its key by them gets one.
TEST_F(CryptoCallTest, AnAesKeyOfTheReportedSizeIsMadeAndNoLargerOne) {
  Start();
  LogIn();
  const std::string s = N(slot_);
  EXPECT_EQ(Rv(CKR_OK) + " " + N(CKF_GENERATE) + " 16 32", Do("mechinfo " + s + " " + kAesGen));
  EXPECT_EQ(Rv(CKR_OK) + " " + N(CKF_ENCRYPT | CKF_DECRYPT) + " 16 32",
            Do("mechinfo " + s + " " + kAesEcb));
  EXPECT_EQ(32u, Value(SecretKey(kAesGen, "valuelen=32 extractable=1"), CKA_VALUE).size());
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, RvOf(Do("genkey " + rw_ + " " + kAesGen +
                                        " token=0 private=0 valuelen=128")));
}

// A signature of a SignData document and a deciphering that wait for the
// token's button answer how the wait ended: a press gives what OpenSSL
// expects, a cancel on the token CKR_CANCEL, the token giving up its own
// code; a call that failed has ended its operation.
TEST_F(CryptoCallTest, CallsThatWaitForTheButtonAnswerHowTheWaitEnded) {
  Start();
  SimTokenProcess& token = *tokens_.back();
  ASSERT_EQ("ok", token.Control("decipher confirm on"));
  // The press-the-button window of the scripted framework, closed by the
  // module's poll thread.
  ASSERT_EQ(0u, Do("dialog-calls").rfind("ok", 0));
  LogIn();
  const auto pair = Pair(rw_, "token=1 modbits=1024 / token=1");
  const Bytes modulus = Value(pair.first, CKA_MODULUS);
  const Bytes exponent = Value(pair.first, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(128u, modulus.size());

  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><Fields>"
      "<Field name=\"Payee\">Lindqvist</Field><Field name=\"Amount\">42.00</Field>"
      "</Fields></SignData>";
  const Bytes document(text.begin(), text.end());
  const Bytes secret(16, 0x6B);
  const Bytes cryptogram = OpenSslEncryptPkcs1(modulus, exponent, secret);
  const std::string startSign =
      "start sign " + rw_ + " " + N(CKM_SHA256_RSA_PKCS) + " " + pair.second;
  const std::string startDecrypt = "start decrypt " + rw_ + " " + kRsaPkcs + " " + pair.second;
  const std::string sign = "run sign " + rw_ + " " + Hex(document);
  const std::string final = "final sign " + rw_;
  const std::string decrypt = "run decrypt " + rw_ + " " + Hex(cryptogram);
  const std::string unwrap = "unwrap " + rw_ + " " + kRsaPkcs + " " + pair.second + " " +
                             Hex(cryptogram) + " class=4 ktype=" + N(CKK_AES) +
                             " token=0 private=0";
  enum class Result { kNone, kSignature, kSecret };
  const struct {
    const char* name;
    std::vector<std::string> before;  // each answers CKR_OK
    std::string call;
    const char* button;
    CK_RV rv;
    Result result;
    const char* window;
  } rows[] = {
      {"C_Sign pressed", {startSign}, sign, "press", CKR_OK, Result::kSignature, "common sign"},
      {"C_Sign cancelled", {startSign}, sign, "cancel", CKR_CANCEL, Result::kNone, "common sign"},
      {"C_Sign timed out", {startSign}, sign, "timeout", CKR_VO_CONFIRM_TIMEOUT, Result::kNone,
       "common sign"},
      {"C_SignFinal pressed", {startSign, "update sign " + rw_ + " " + Hex(document)}, final,
       "press", CKR_OK, Result::kSignature, "common sign"},
      {"C_SignFinal cancelled", {startSign, "update sign " + rw_ + " " + Hex(document)}, final,
       "cancel", CKR_CANCEL, Result::kNone, "common sign"},
      {"C_Decrypt pressed", {startDecrypt}, decrypt, "press", CKR_OK, Result::kSecret, "sign"},
      {"C_Decrypt cancelled", {startDecrypt}, decrypt, "cancel", CKR_CANCEL, Result::kNone, "sign"},
      {"C_UnwrapKey timed out", {}, unwrap, "timeout", CKR_VO_CONFIRM_TIMEOUT, Result::kNone,
       "sign"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& command : row.before) ASSERT_EQ(CKR_OK, RvOf(Do(command))) << command;
    // Once the token waits for its button, the user ends the wait on it.
    std::string buttonAnswer;
    std::thread user([&] {
      for (int i = 0; i < 2000 && token.Control("button state") != "ok waiting"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      buttonAnswer = token.Control(std::string("button ") + row.button);
    });
    const std::string reply = Do(row.call);
    user.join();
    EXPECT_EQ("ok", buttonAnswer);
    EXPECT_EQ(row.rv, RvOf(reply)) << reply;
    if (row.result == Result::kSignature) {
      EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", document, Output(reply)));
    } else if (row.result == Result::kSecret) {
      EXPECT_EQ(secret, Output(reply));
    } else if (row.call != unwrap) {
      EXPECT_EQ(CKR_OPERATION_NOT_INITIALIZED, RvOf(Do(row.call)));
    }
    const std::string calls = Do("dialog-calls");
    std::vector<std::string> windows;
    std::istringstream lines(calls.size() > 3 ? calls.substr(3) : "");
    for (std::string line; std::getline(lines, line, ';');) windows.push_back(line);
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ((std::vector<std::string>{"close 1", std::string("press 1 2052 ") + row.window}),
              windows);
  }
  // The unwrapping that timed out made no key.
  RunTable(*client_, {
                         {"findinit " + rw_ + " class=4", Rv(CKR_OK), false},
                         {"find " + rw_ + " 5", Rv(CKR_OK) + " 0", false},
                         {"findfinal " + rw_, Rv(CKR_OK), false},
                     });
}

TEST_F(CryptoCallTest, AnOpenSessionStillCiphersAfterFinalize) {
  Start();
  const std::string key = SecretKey(kAesGen, "valuelen=16");
  const Bytes value = Value(key, CKA_VALUE);
  ASSERT_EQ(Rv(CKR_OK), Do("finalize"));
  const Bytes data(32, 0x33);
  RunTable(*client_, {
                         // The calls with the initialised test refuse.
                         {"genpair " + rw_ + " 0 modbits=1024 /", Rv(CKR_CRYPTOKI_NOT_INITIALIZED)},
                         {"wrap " + rw_ + " " + kRsaPkcs + " 1 " + key,
                          Rv(CKR_CRYPTOKI_NOT_INITIALIZED)},
                         {"start encrypt " + rw_ + " " + kAesEcb + " " + key, Rv(CKR_OK), false},
                     });
  EXPECT_EQ(OpenSslCipher("AES-128-ECB", value, {}, data, true, false),
            Output(Do("run encrypt " + rw_ + " " + Hex(data))));
  EXPECT_EQ(CKR_OK, RvOf(Do("genkey " + rw_ + " " + kAesGen + " token=0 private=0")));
}

TEST_F(CryptoCallTest, KeysAreGeneratedByTheirMechanismsRules) {
  Start();
  const std::string ro = N(Open(*client_, slot_, false));
  const std::string pair = "genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) + " modbits=1024";
  RunTable(*client_,
           {
               // Secret keys are private unless asked otherwise.
               {"genkey " + rw_ + " " + kAesGen + " token=0", Rv(CKR_USER_NOT_LOGGED_IN)},
               {"genkey " + rw_ + " " + kAesGen + " token=0 private=0", Rv(CKR_OK)},
               {"genkey " + rw_ + " null token=0", Rv(CKR_ARGUMENTS_BAD)},
               {"genkey " + rw_ + " " + kAesGen + " token=0 private=0 null-out",
                Rv(CKR_ARGUMENTS_BAD)},
               {"genkey " + rw_ + " " + N(CKM_DES2_KEY_GEN) + " private=0",
                Rv(CKR_ATTRIBUTE_TYPE_INVALID)},
               {"genkey " + rw_ + " 0x9999 private=0", Rv(CKR_MECHANISM_INVALID)},
               // The token has no vendor cipher.
               {"genkey " + rw_ + " " + N(CKM_SCB2_KEY_GEN) + " private=0",
                Rv(CKR_MECHANISM_INVALID)},
               {pair + " /", Rv(CKR_USER_NOT_LOGGED_IN)},
               {"login " + rw_ + " 1 12345678", Rv(CKR_OK), false},
               {"genkey " + ro + " " + kAesGen + " token=1", Rv(CKR_SESSION_READ_ONLY)},
               {"genpair " + ro + " 0 modbits=1024 /", Rv(CKR_SESSION_READ_ONLY)},
               {pair + " / null-public", Rv(CKR_ARGUMENTS_BAD)},
               {pair + " / null-private", Rv(CKR_ARGUMENTS_BAD)},
               {"genpair " + rw_ + " null modbits=1024 /", Rv(CKR_ARGUMENTS_BAD)},
               {"genpair " + rw_ + " " + kAesGen + " modbits=1024 /", Rv(CKR_MECHANISM_INVALID)},
               // A pair made on the host needs its size, and no shorter one
               // than the token would make.
               {"genpair " + rw_ + " 0 token=0 / token=0", Rv(CKR_TEMPLATE_INCONSISTENT)},
               {"genpair " + rw_ + " 0 token=0 modbits=512 / token=0", Rv(CKR_KEY_SIZE_RANGE)},
               {"genpair " + rw_ + " 0 token=0 modbits=1023 / token=0", Rv(CKR_KEY_SIZE_RANGE)},
               // nor a longer one than the host makes
               {"genpair " + rw_ + " 0 token=0 modbits=8193 / token=0", Rv(CKR_KEY_SIZE_RANGE)},
               {"genpair " + rw_ + " 0 token=0 modbits=0x10000000000 / token=0",
                Rv(CKR_KEY_SIZE_RANGE)},
           });

  EXPECT_EQ(16u, Value(SecretKey(kAesGen, ""), CKA_VALUE).size());
  EXPECT_EQ(32u, Value(SecretKey(kAesGen, "valuelen=32"), CKA_VALUE).size());
  EXPECT_EQ(24u, Value(SecretKey(N(CKM_DES3_KEY_GEN), ""), CKA_VALUE).size());

  // A token secret key is on the token for every process to find.
  const std::string kept =
      N(Made(Do("genkey " + rw_ + " " + kAesGen + " token=1 label=kept-key")));
  EXPECT_LT(std::stoul(kept), 0x10000u);
  PeerProcess& other = Client();
  const std::string session = N(Open(other, TokenSlot(other), true));
  RunTable(other, {
                      {"login " + session + " 1 12345678", Rv(CKR_OK), false},
                      {"findinit " + session + " label=kept-key", Rv(CKR_OK), false},
                      {"find " + session + " 5", Rv(CKR_OK) + " 1 " + kept, false},
                  });

  // One template asks for a token object: both halves live on the token,
  // in one key place.
  const auto onToken = Pair(rw_, "token=1 modbits=1024 / token=0");
  const Bytes index = Value(onToken.first, CKA_KEY_INDEX);
  ASSERT_EQ(1u, index.size());
  EXPECT_LT(index[0], 8);
  EXPECT_EQ(index, Value(onToken.second, CKA_KEY_INDEX));
  EXPECT_EQ(Bytes{1}, Value(onToken.second, CKA_TOKEN));
  EXPECT_EQ(Bytes{1}, Value(onToken.first, CKA_LOCAL));
  // Session halves are made on the host, the private one entered first,
  // with the exponent 65537 whatever was asked.
  const auto onHost = Pair(rw_, "token=0 modbits=1024 pubexp=03 / token=0");
  EXPECT_GE(std::stoul(onHost.second), 0x60000001u);
  EXPECT_EQ(std::stoul(onHost.second) + 1, std::stoul(onHost.first));
  EXPECT_EQ((Bytes{1, 0, 1}), Value(onHost.first, CKA_PUBLIC_EXPONENT));
  EXPECT_EQ(128u, Value(onHost.first, CKA_MODULUS).size());
  EXPECT_EQ(Bytes{0}, Value(onHost.second, CKA_TOKEN));
}

TEST_F(CryptoCallTest, WrappingAndUnwrappingFollowTheKeysRules) {
  Start();
  LogIn();
  const std::string ro = N(Open(*client_, slot_, false));
  const auto rsa = Pair(rw_, "token=0 modbits=1024 / token=0");
  const std::string& wrapping = rsa.first;
  const std::string& unwrapping = rsa.second;
  const std::string noWrap = Pair(rw_, "token=0 modbits=1024 wrap=0 / token=0").first;
  const std::string untrusted = Pair(rw_, "token=0 modbits=1024 trusted=0 / token=0").first;
  const std::string key = SecretKey(kAesGen, "");
  const std::string fixed = SecretKey(kAesGen, "extractable=0");
  const std::string trusting = SecretKey(kAesGen, "wrapwithtrusted=1");
  const std::string data = N(Made(Do("create " + rw_ + " class=0 label=d")));
  const std::string wrap = "wrap " + rw_ + " " + kRsaPkcs + " ";
  RunTable(*client_,
           {
               {"wrap " + rw_ + " " + kAesEcb + " " + wrapping + " " + key,
                Rv(CKR_MECHANISM_INVALID)},
               {wrap + wrapping + " " + fixed, Rv(CKR_KEY_NOT_WRAPPABLE)},
               {wrap + noWrap + " " + key, Rv(CKR_KEY_NOT_WRAPPABLE)},
               // A private key has no CKA_WRAP at all.
               {wrap + unwrapping + " " + key, Rv(CKR_OBJECT_HANDLE_INVALID)},
               {wrap + wrapping + " " + unwrapping, Rv(CKR_KEY_NOT_WRAPPABLE)},
               {wrap + data + " " + key, Rv(CKR_OBJECT_HANDLE_INVALID)},
               {wrap + wrapping + " " + data, Rv(CKR_OBJECT_HANDLE_INVALID)},
               {wrap + untrusted + " " + trusting, Rv(CKR_OBJECT_HANDLE_INVALID)},
               // Nor does the user's own pair trust itself by default.
               {wrap + wrapping + " " + trusting, Rv(CKR_OBJECT_HANDLE_INVALID)},
               {wrap + untrusted + " " + key, Rv(CKR_OK) + " 128"},
               {"wrap " + rw_ + " null " + wrapping + " " + key, Rv(CKR_ARGUMENTS_BAD)},
               {wrap + wrapping + " " + key + " null-length", Rv(CKR_ARGUMENTS_BAD)},
               {"wrap " + ro + " " + kRsaPkcs + " " + wrapping + " " + key,
                Rv(CKR_SESSION_READ_ONLY)},
               // The length first, then a buffer one byte short, then the key.
               {wrap + wrapping + " " + key + " null", Rv(CKR_OK) + " 128", false},
               {wrap + wrapping + " " + key + " short", Rv(CKR_BUFFER_TOO_SMALL) + " 128", false},
           });
  const Bytes wrapped = Output(Do(wrap + wrapping + " " + key));
  ASSERT_EQ(128u, wrapped.size());

  const std::string unwrap = "unwrap " + rw_ + " " + kRsaPkcs + " " + unwrapping + " " + Hex(wrapped);
  const std::string aes = " ktype=" + N(CKK_AES) + " token=0 private=0 extractable=1";
  RunTable(*client_,
           {
               {unwrap + " label=u" + aes, Rv(CKR_TEMPLATE_INCOMPLETE)},
               {unwrap + " class=3 label=u" + aes, Rv(CKR_TEMPLATE_INCOMPLETE)},
               {unwrap + " class=4" + aes + " null-out", Rv(CKR_ARGUMENTS_BAD)},
               {"unwrap " + rw_ + " " + kRsaPkcs + " " + unwrapping + " null class=4" + aes,
                Rv(CKR_ARGUMENTS_BAD)},
               {"unwrap " + rw_ + " " + kAesEcb + " " + unwrapping + " " + Hex(wrapped) +
                    " class=4" + aes,
                Rv(CKR_MECHANISM_INVALID)},
               {"unwrap " + ro + " " + kRsaPkcs + " " + unwrapping + " " + Hex(wrapped) +
                    " class=4" + aes,
                Rv(CKR_SESSION_READ_ONLY)},
               {"findinit " + rw_ + " label=u", Rv(CKR_OK), false},
               {"find " + rw_ + " 5", Rv(CKR_OK) + " 0", false},
               {"findfinal " + rw_, Rv(CKR_OK), false},
           });
  const std::string unwrapped = N(Made(Do(unwrap + " class=4" + aes)));
  EXPECT_EQ(Value(key, CKA_VALUE), Value(unwrapped, CKA_VALUE));

  // A session key unwrapped in another session goes when that session closes.
  const std::string other = N(Open(*client_, slot_, true));
  const std::string theirs = N(Made(Do("unwrap " + other + " " + kRsaPkcs + " " + unwrapping +
                                       " " + Hex(wrapped) + " class=4" + aes)));
  ASSERT_EQ(Rv(CKR_OK), client_->Command("close " + other));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
            RvOf(client_->Command("getattr " + rw_ + " " + theirs + " 3 16")));
  EXPECT_EQ(Value(key, CKA_VALUE), Value(unwrapped, CKA_VALUE));
}

TEST_F(CryptoCallTest, AKeyServesOnlyTheUsesItsAttributesAllow) {
  Start();
  LogIn();
  const std::string denied = Rv(CKR_KEY_FUNCTION_NOT_PERMITTED);
  // Each half allows only wrapping or unwrapping.
  const auto wrapOnly = Pair(rw_,
                             "token=0 modbits=1024 encrypt=0 verify=0 verifyrecover=0 wrap=1 / "
                             "token=0 sign=0 decrypt=0 signrecover=0 unwrap=1");
  // Deciphers, but may not unwrap.
  const std::string decryptOnly = Pair(rw_, "token=0 modbits=1024 / token=0 unwrap=0").second;
  const std::string fixedAes = SecretKey(kAesGen, "encrypt=0 decrypt=0");
  const std::string key = SecretKey(kAesGen, "");
  const Bytes block(16, 0x42);
  RunTable(*client_,
           {
               {"start sign " + rw_ + " " + kRsaPkcs + " " + wrapOnly.second, denied, false},
               {"start sign " + rw_ + " " + N(CKM_SHA256_RSA_PKCS) + " " + wrapOnly.second,
                denied, false},
               {"start decrypt " + rw_ + " " + kRsaPkcs + " " + wrapOnly.second, denied, false},
               {"start signrecover " + rw_ + " " + kRsaPkcs + " " + wrapOnly.second, denied,
                false},
               {"start encrypt " + rw_ + " " + kRsaPkcs + " " + wrapOnly.first, denied, false},
               {"start verify " + rw_ + " " + kRsaPkcs + " " + wrapOnly.first, denied, false},
               {"start verifyrecover " + rw_ + " " + kRsaPkcs + " " + wrapOnly.first, denied,
                false},
               {"start encrypt " + rw_ + " " + kAesEcb + " " + fixedAes, denied, false},
               {"start decrypt " + rw_ + " " + kAesEcb + " " + fixedAes, denied, false},
               // A refused start leaves nothing running.
               {"run encrypt " + rw_ + " " + Hex(block), Rv(CKR_OPERATION_NOT_INITIALIZED)},
               {"run decrypt " + rw_ + " " + Hex(block), Rv(CKR_OPERATION_NOT_INITIALIZED)},
               {"run sign " + rw_ + " " + Hex(block), Rv(CKR_OPERATION_NOT_INITIALIZED)},
               // An object that is no key keeps its own answer.
               {"start sign " + rw_ + " " + kRsaPkcs + " 77777", Rv(CKR_OBJECT_HANDLE_INVALID),
                false},
           });

  // Wrapping and unwrapping ask CKA_WRAP and CKA_UNWRAP, not the cipher uses.
  const Bytes wrapped = Output(Do("wrap " + rw_ + " " + kRsaPkcs + " " + wrapOnly.first + " " + key));
  ASSERT_EQ(128u, wrapped.size());
  const std::string aes = " class=4 ktype=" + N(CKK_AES) + " token=0 private=0";
  const std::string unwrap = "unwrap " + rw_ + " " + kRsaPkcs + " ";
  EXPECT_EQ(denied + " 12345", Do(unwrap + decryptOnly + " " + Hex(wrapped) + aes));
  const std::string unwrapped = N(Made(Do(unwrap + wrapOnly.second + " " + Hex(wrapped) + aes)));
  EXPECT_EQ(Value(key, CKA_VALUE), Value(unwrapped, CKA_VALUE));

  // A token key keeps its uses for a process that reads it from the token.
  const auto onToken =
      Pair(rw_, "token=1 modbits=1024 / token=1 label=verify-only sign=0");
  PeerProcess& other = Client();
  const std::string session = N(Open(other, TokenSlot(other), true));
  RunTable(other, {
                      {"login " + session + " 1 12345678", Rv(CKR_OK), false},
                      {"findinit " + session + " label=verify-only", Rv(CKR_OK), false},
                      {"find " + session + " 5", Rv(CKR_OK) + " 1 " + onToken.second, false},
                      {"findfinal " + session, Rv(CKR_OK), false},
                      {"start sign " + session + " " + kRsaPkcs + " " + onToken.second, denied,
                       false},
                      {"start decrypt " + session + " " + kRsaPkcs + " " + onToken.second,
                       Rv(CKR_OK), false},
                  });
}

TEST_F(CryptoCallTest, AKeysMaterialOriginAndTrustStayAsTheyWereMade) {
  Start();
  LogIn();
  const auto rsa = Pair(rw_, "token=0 modbits=1024 trusted=0 / token=0");
  const std::string aes = SecretKey(kAesGen, "");
  const std::string trusting = SecretKey(kAesGen, "wrapwithtrusted=1");
  const std::string data = N(Made(Do("create " + rw_ + " class=0 token=1 private=0 value=abc")));
  const Bytes value = Value(aes, CKA_VALUE);
  const Bytes modulus = Value(rsa.first, CKA_MODULUS);
  const std::string readOnly = Rv(CKR_ATTRIBUTE_READ_ONLY);
  const Bytes yes = {1}, no = {0};
  auto set = [&](const std::string& object, const std::string& words) {
    return "setattr " + rw_ + " " + object + " " + words;
  };
  RunTable(*client_,
           {
               {set(aes, Attr(CKA_VALUE, Bytes(16, 0x41))), readOnly, false},
               {set(aes, Attr(CKA_VALUE_LEN, ULongBytes(32))), readOnly, false},
               {set(aes, Attr(CKA_ALWAYS_SENSITIVE, yes)), readOnly, false},
               {set(aes, Attr(CKA_NEVER_EXTRACTABLE, yes)), readOnly, false},
               {set(aes, Attr(CKA_LOCAL, yes)), readOnly, false},
               {set(aes, "ktype=" + N(CKK_DES)), readOnly, false},
               {set(aes, "class=0"), readOnly, false},
               {set(aes, "token=1"), readOnly, false},
               {set(rsa.first, Attr(CKA_MODULUS, Bytes(128, 0xFF))), readOnly, false},
               {set(rsa.first, "pubexp=03"), readOnly, false},
               {set(rsa.first, "trusted=1"), readOnly, false},
               {set(rsa.second, Attr(CKA_PRIVATE_EXPONENT, Bytes(128, 0x03))), readOnly, false},
               {set(trusting, "wrapwithtrusted=0"), readOnly, false},
               {set(data, "class=1"), readOnly, false},
               {set(data, "token=0"), readOnly, false},
               {set(data, "private=1"), readOnly, false},
               // One fixed entry refuses the whole template.
               {set(aes, "label=changed " + Attr(CKA_VALUE, Bytes(16, 0x41))), readOnly, false},
               // What an application may change it still changes.
               {set(aes, "label=renamed sign=1 wrapwithtrusted=1 extractable=0 sensitive=1"),
                Rv(CKR_OK), false},
               {set(rsa.second, "sign=0 decrypt=0"), Rv(CKR_OK), false},
               {set(data, "value=xyz label=d"), Rv(CKR_OK), false},
               // The untrusted public key still cannot wrap a key that asks
               // for a trusted one.
               {"wrap " + rw_ + " " + kRsaPkcs + " " + rsa.first + " " + trusting,
                Rv(CKR_OBJECT_HANDLE_INVALID)},
           });
  EXPECT_EQ(modulus, Value(rsa.first, CKA_MODULUS));
  EXPECT_EQ(no, Value(rsa.first, CKA_TRUSTED));
  EXPECT_EQ(no, Value(aes, CKA_ALWAYS_SENSITIVE));
  EXPECT_EQ(Bytes({'r', 'e', 'n', 'a', 'm', 'e', 'd'}), Value(aes, CKA_LABEL));
  EXPECT_EQ(Rv(CKR_ATTRIBUTE_SENSITIVE), Do("value " + rw_ + " " + aes + " " + N(CKA_VALUE)));
  // The key still ciphers with the value it was made with.
  ASSERT_EQ(Rv(CKR_OK), Do("start encrypt " + rw_ + " " + kAesEcb + " " + aes));
  const Bytes block(16, 0x24);
  EXPECT_EQ(OpenSslCipher("AES-128-ECB", value, {}, block, true, false),
            Output(Do("run encrypt " + rw_ + " " + Hex(block))));
  EXPECT_EQ(Bytes({'x', 'y', 'z'}), Value(data, CKA_VALUE));
  EXPECT_EQ(yes, Value(data, CKA_TOKEN));
}

// Only the Security Officer makes a public key trusted: the user's
// generated, created and token-loaded public keys are not, a user's
// template may not claim it, and so a key that may only be wrapped under a
// trusted key is not wrapped under a pair the user made. A key that asks
// nothing wraps as before. (This token verifies no Security Officer's PIN
// on its own; the slot's test has the officer's template.)
TEST_F(CryptoCallTest, OnlyTheSecurityOfficerTrustsAKey) {
  Start();
  LogIn();
  const Bytes no = {0};
  const NumberedPair pair = PairWithNumbers("token=0 modbits=1024 / token=0");
  const auto onToken = Pair(rw_, "token=1 modbits=1024 label=kept / token=1 label=kept");
  const std::string numbers =
      " class=2 ktype=0 token=0 " + Attr(CKA_MODULUS, pair.modulus) + " " +
      Attr(CKA_PUBLIC_EXPONENT, pair.exponent);
  const std::string created = N(Made(Do("create " + rw_ + numbers)));
  EXPECT_EQ(no, Value(pair.publicKey, CKA_TRUSTED));
  EXPECT_EQ(no, Value(onToken.first, CKA_TRUSTED));
  EXPECT_EQ(no, Value(created, CKA_TRUSTED));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, RvOf(Do("create " + rw_ + numbers + " trusted=1")));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY,
            RvOf(Do("genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
                    " token=0 modbits=1024 trusted=1 / token=0")));
  EXPECT_EQ(CKR_OK, RvOf(Do("create " + rw_ + numbers + " trusted=0")));

  const std::string trusting = SecretKey(kAesGen, "wrapwithtrusted=1");
  // No other template makes a trusted key either: a secret key and a
  // private key have no trust to claim (none of them wraps here), and a
  // trust claim on a key being unwrapped makes no key.
  const std::string aes = " class=4 ktype=" + N(CKK_AES) + " token=0 private=0 trusted=1";
  const Bytes wrappedKey = Output(Do("wrap " + rw_ + " " + kRsaPkcs + " " + pair.publicKey +
                                     " " + SecretKey(kAesGen, "")));
  for (const std::string& claim :
       {"genkey " + rw_ + " " + kAesGen + " token=0 private=0 trusted=1",
        "create " + rw_ + aes + " " + Attr(CKA_VALUE, Bytes(16, 0x41)),
        "unwrap " + rw_ + " " + kRsaPkcs + " " + pair.privateKey + " " + Hex(wrappedKey) + aes,
        "genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
            " token=0 modbits=1024 / token=0 trusted=1"}) {
    const std::string reply = Do(claim);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, RvOf(reply)) << claim << ": " << reply;
  }
  const std::string plain = SecretKey(kAesGen, "");
  const std::string wrap = "wrap " + rw_ + " " + kRsaPkcs + " ";
  for (const std::string& untrusted : {pair.publicKey, created, onToken.first})
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, RvOf(Do(wrap + untrusted + " " + trusting))) << untrusted;
  auto opened = [&](const Bytes& wrapped) {
    EXPECT_EQ(Rv(CKR_OK), Do("start decrypt " + rw_ + " " + kRsaPkcs + " " + pair.privateKey));
    return Output(Do("run decrypt " + rw_ + " " + Hex(wrapped)));
  };
  const Bytes plainWrapped = Output(Do(wrap + pair.publicKey + " " + plain));
  EXPECT_EQ(Value(plain, CKA_VALUE), opened(plainWrapped));

  // Another process reads the token's pair from its records: not trusted.
  PeerProcess& other = Client();
  const std::string session = N(Open(other, TokenSlot(other), false));
  ASSERT_EQ(Rv(CKR_OK), other.Command("findinit " + session + " label=kept class=2"));
  const std::string found = other.Command("find " + session + " 5");
  ASSERT_EQ(Rv(CKR_OK), other.Command("findfinal " + session));
  const std::vector<std::string> words = Words(found);
  ASSERT_EQ(3u, words.size()) << found;
  EXPECT_EQ("ok 0 00", other.Command("value " + session + " " + words[2] + " " +
                                      N(CKA_TRUSTED)));
}

// No RSA private key computes here whose numbers would give wrong
// signatures: each is refused when it is made, in every form its numbers
// may come in, and a key that is sound still signs as OpenSSL does.
TEST_F(CryptoCallTest, PrivateKeysWhoseNumbersGiveWrongResultsAreRefusedWhenMade) {
  Start();
  LogIn();
  const std::string make = "create " + rw_ + " class=3 ktype=0 token=0";
  const std::string sha256 = N(CKM_SHA256_RSA_PKCS);
  auto words = [](const RsaKeyFixture& k, bool withD, bool withPrimes, bool withCrt) {
    std::string all = " " + Attr(CKA_MODULUS, k.n) + " " + Attr(CKA_PUBLIC_EXPONENT, k.e);
    if (withD) all += " " + Attr(CKA_PRIVATE_EXPONENT, k.d);
    if (withPrimes) all += " " + Attr(CKA_PRIME_1, k.p) + " " + Attr(CKA_PRIME_2, k.q);
    if (withCrt && !k.dp.empty())
      all += " " + Attr(CKA_EXPONENT_1, k.dp) + " " + Attr(CKA_EXPONENT_2, k.dq) + " " +
             Attr(CKA_COEFFICIENT, k.qp);
    return all;
  };
  auto signature = [&](const std::string& key) {
    EXPECT_EQ(Rv(CKR_OK), Do("start sign " + rw_ + " " + sha256 + " " + key));
    return Do("run sign " + rw_ + " " + Hex(kMessage));
  };

  const RsaKeyFixture sound = MakeRsaKey(1024);
  const std::string soundKey = N(Made(Do(make + words(sound, true, true, true))));
  EXPECT_EQ(OpenSslSign(sound, "SHA256", kMessage), Output(signature(soundKey)));
  // A key bound for the token is checked before anything of it goes there:
  // a sound one reaches the token, which takes no imported keys.
  const std::string makeOnToken = "create " + rw_ + " class=3 ktype=0 token=1";
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, RvOf(Do(makeOnToken + words(sound, true, true, true))));
  // C_UnwrapKey makes no private key at all, whatever its numbers.
  const auto pair = Pair(rw_, "token=0 modbits=1024 / token=0");
  const Bytes wrapped = Output(Do("wrap " + rw_ + " " + kRsaPkcs + " " + pair.first + " " +
                                  SecretKey(kAesGen, "")));

  for (const BadRsaKey& bad : MakeBadRsaKeys(1024)) {
    const RsaKeyFixture& k = bad.numbers;
    {
      SCOPED_TRACE(bad.name + ", whole key, on the token");
      EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID,
                RvOf(Do(makeOnToken + words(k, true, true, true))));
      EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
                RvOf(Do("unwrap " + rw_ + " " + kRsaPkcs + " " + pair.second + " " +
                        Hex(wrapped) + " class=3 ktype=0 token=0" +
                        words(k, true, true, true))));
    }
    std::vector<std::pair<std::string, std::string>> forms = {
        {"whole key", words(k, true, true, true)}};
    if (bad.name == "composite p") {
      forms.push_back({"n, e, d", words(k, true, false, false)});
      forms.push_back({"n, e, p, q", words(k, false, true, false)});
    }
    for (const auto& form : forms) {
      SCOPED_TRACE(bad.name + ", " + form.first);
      const std::string reply = Do(make + form.second);
      EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, RvOf(reply)) << reply;
      if (RvOf(reply) != CKR_OK) continue;
      // Made all the same: whatever it signs must verify.
      const std::string signed_ = signature(N(Second(reply)));
      if (RvOf(signed_) != CKR_OK) continue;
      const std::string publicKey = N(Made(Do("create " + rw_ + " class=2 ktype=0 token=0 " +
                                               Attr(CKA_MODULUS, k.n) + " " +
                                               Attr(CKA_PUBLIC_EXPONENT, k.e))));
      EXPECT_EQ(Rv(CKR_OK), Do("start verify " + rw_ + " " + sha256 + " " + publicKey));
      EXPECT_EQ(Rv(CKR_OK), Do("verify " + rw_ + " " + Hex(kMessage) + " " +
                               Hex(Output(signed_))));
    }
  }
}

TEST_F(CryptoCallTest, ASensitiveValueIsNeitherShownNorFoundBySearch) {
  Start();
  LogIn();
  const std::string key = SecretKey(N(CKM_GENERIC_SECRET_KEY_GEN), "valuelen=2 label=short");
  const std::string kept = SecretKey(N(CKM_GENERIC_SECRET_KEY_GEN), "valuelen=2 label=kept");
  const Bytes value = Value(key, CKA_VALUE);
  const Bytes keptValue = Value(kept, CKA_VALUE);
  ASSERT_EQ(2u, value.size());
  auto found = [&](const std::string& words) {
    EXPECT_EQ(Rv(CKR_OK), Do("findinit " + rw_ + " " + words));
    const std::string reply = Do("find " + rw_ + " 5");
    EXPECT_EQ(Rv(CKR_OK), Do("findfinal " + rw_));
    return reply;
  };
  const std::string byValue = Attr(CKA_VALUE, value);
  EXPECT_EQ(Rv(CKR_OK) + " 1 " + key, found(byValue));
  // Once sensitive or fixed, a search by value would be a guessing oracle.
  ASSERT_EQ(Rv(CKR_OK), Do("setattr " + rw_ + " " + key + " sensitive=1"));
  ASSERT_EQ(Rv(CKR_OK), Do("setattr " + rw_ + " " + kept + " extractable=0"));
  EXPECT_EQ(Rv(CKR_ATTRIBUTE_SENSITIVE), Do("value " + rw_ + " " + key + " " + N(CKA_VALUE)));
  EXPECT_EQ(Rv(CKR_OK) + " 0", found(byValue));
  EXPECT_EQ(Rv(CKR_OK) + " 0", found("label=kept " + Attr(CKA_VALUE, keptValue)));
  EXPECT_EQ(Rv(CKR_OK) + " 1 " + key, found("label=short"));
  // Nothing matches the private numbers of an RSA key either.
  const auto rsa = Pair(rw_, "token=0 modbits=1024 / token=0 private=0 label=pair");
  EXPECT_EQ(Rv(CKR_OK) + " 0",
            found("label=pair " + Attr(CKA_PRIVATE_EXPONENT, Bytes(128, 0))));
}

TEST_F(CryptoCallTest, AKeysOriginAttributesTellItsHistoryNotTheTemplatesClaim) {
  Start();
  LogIn();
  const Bytes yes = {1}, no = {0};
  const std::string claims = " " + Attr(CKA_ALWAYS_SENSITIVE, yes) + " " +
                             Attr(CKA_NEVER_EXTRACTABLE, yes) + " " + Attr(CKA_LOCAL, yes);
  const std::string guarded = SecretKey(kAesGen, "sensitive=1 extractable=0");
  const std::string open = SecretKey(kAesGen, "sensitive=0 extractable=1" + claims);
  const std::string aes = " class=4 ktype=" + N(CKK_AES) + " token=0 private=0";
  const std::string imported = N(Made(Do("create " + rw_ + aes +
                                         " valuesize=16 sensitive=1 extractable=0" + claims)));
  const auto rsa = Pair(rw_, "token=0 modbits=1024 / token=0");
  const Bytes wrapped = Output(Do("wrap " + rw_ + " " + kRsaPkcs + " " + rsa.first + " " + open));
  const std::string unwrapped =
      N(Made(Do("unwrap " + rw_ + " " + kRsaPkcs + " " + rsa.second + " " + Hex(wrapped) + aes +
                " sensitive=1 extractable=0" + claims)));
  const std::string privateKey = N(Made(Do("create " + rw_ + " class=3 token=0 private=0")));

  struct Row {
    std::string name, key;
    Bytes local, alwaysSensitive, neverExtractable;
  };
  const Row rows[] = {
      {"generated, guarded", guarded, yes, yes, yes},
      {"generated, open", open, yes, no, no},
      {"created from a value", imported, no, no, no},
      {"unwrapped", unwrapped, no, no, no},
      {"generated private key", rsa.second, yes, yes, yes},
      {"created private key", privateKey, no, no, no},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.local, Value(row.key, CKA_LOCAL)) << row.name;
    EXPECT_EQ(row.alwaysSensitive, Value(row.key, CKA_ALWAYS_SENSITIVE)) << row.name;
    EXPECT_EQ(row.neverExtractable, Value(row.key, CKA_NEVER_EXTRACTABLE)) << row.name;
  }
  // Made sensitive later, it was not always so.
  ASSERT_EQ(Rv(CKR_OK), Do("setattr " + rw_ + " " + open + " sensitive=1 extractable=0"));
  EXPECT_EQ(no, Value(open, CKA_ALWAYS_SENSITIVE));
  EXPECT_EQ(no, Value(open, CKA_NEVER_EXTRACTABLE));
}

TEST_F(CryptoCallTest, WrappingNeverTakesOverTheApplicationsOwnEncryption) {
  Start();
  LogIn();
  const auto rsa = Pair(rw_, "token=0 modbits=1024 / token=0");
  const std::string first = SecretKey(kAesGen, "");
  const std::string second = SecretKey(kAesGen, "");
  const std::string own = SecretKey(kAesGen, "");
  const std::string wrap = "wrap " + rw_ + " " + kRsaPkcs + " " + rsa.first + " ";
  const std::string unwrap = "unwrap " + rw_ + " " + kRsaPkcs + " " + rsa.second + " ";
  const std::string aes = " class=4 ktype=" + N(CKK_AES) + " token=0 private=0";

  // The application's encryption is still its own, with its own key,
  // after a C_WrapKey in between.
  const Bytes part1(32, 0x11), part2(16, 0x22);
  ASSERT_EQ(Rv(CKR_OK), Do("start encrypt " + rw_ + " " + kAesEcb + " " + own));
  Bytes ciphered = Output(Do("update encrypt " + rw_ + " " + Hex(part1)));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, RvOf(Do(wrap + first)));
  const Bytes more = Output(Do("update encrypt " + rw_ + " " + Hex(part2)));
  ciphered.insert(ciphered.end(), more.begin(), more.end());
  EXPECT_EQ(Rv(CKR_OK) + " 0", Do("final encrypt " + rw_));
  Bytes whole = part1;
  whole.insert(whole.end(), part2.begin(), part2.end());
  EXPECT_EQ(OpenSslCipher("AES-128-ECB", Value(own, CKA_VALUE), {}, whole, true, false), ciphered);

  // After a length query for one key, another key is wrapped under its
  // own encryption, never under what the query left.
  EXPECT_EQ(Rv(CKR_OK) + " 128", Do(wrap + first + " null"));
  Bytes wrapped = Output(Do(wrap + second));
  std::string unwrapped = N(Made(Do(unwrap + Hex(wrapped) + aes)));
  EXPECT_EQ(Value(second, CKA_VALUE), Value(unwrapped, CKA_VALUE));

  // An encryption the application starts after a length query is its own.
  EXPECT_EQ(Rv(CKR_OK) + " 128", Do(wrap + first + " null"));
  ASSERT_EQ(Rv(CKR_OK), Do("start encrypt " + rw_ + " " + kAesEcb + " " + own));
  EXPECT_EQ(CKR_OPERATION_ACTIVE, RvOf(Do(wrap + first)));
  EXPECT_EQ(OpenSslCipher("AES-128-ECB", Value(own, CKA_VALUE), {}, part1, true, false),
            Output(Do("run encrypt " + rw_ + " " + Hex(part1))));

  // The length query's own encryption goes on when the same keys come back.
  EXPECT_EQ(Rv(CKR_OK) + " 128", Do(wrap + first + " null"));
  wrapped = Output(Do(wrap + first));
  unwrapped = N(Made(Do(unwrap + Hex(wrapped) + aes)));
  EXPECT_EQ(Value(first, CKA_VALUE), Value(unwrapped, CKA_VALUE));
}

TEST_F(CryptoCallTest, TemplatesOfTokenKeysMeanTheSameInAProcessThatReadThemFromTheToken) {
  Start();
  LogIn();
  // Both templates ask for a triple-DES key; the application's buffers are
  // overwritten right after the call.
  const std::string des3 = N(CKK_DES3);
  const std::string asks = N(CKA_KEY_TYPE) + ":" + des3;
  const auto guard =
      Pair(rw_, "token=1 modbits=1024 label=guard wraptemplate=" + asks +
                    " / token=1 label=guard unwraptemplate=" + asks);
  const std::string wrap = " " + kRsaPkcs + " ";
  const std::string des3Key = SecretKey(N(CKM_DES3_KEY_GEN), "");
  const std::string aesKey = SecretKey(kAesGen, "");
  EXPECT_EQ(CKR_OK, RvOf(Do("wrap " + rw_ + wrap + guard.first + " " + des3Key)));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
            RvOf(Do("wrap " + rw_ + wrap + guard.first + " " + aesKey)));

  // Another process has the keys from the token's records only.
  PeerProcess& other = Client();
  const std::string session = N(Open(other, TokenSlot(other), true));
  auto find = [&](const std::string& cls) {
    EXPECT_EQ(Rv(CKR_OK), other.Command("findinit " + session + " label=guard class=" + cls));
    const std::string found = other.Command("find " + session + " 5");
    EXPECT_EQ(Rv(CKR_OK), other.Command("findfinal " + session));
    EXPECT_EQ(Rv(CKR_OK) + " 1", found.substr(0, 6)) << found;
    return found.size() > 7 ? found.substr(7) : std::string("0");
  };
  ASSERT_EQ(Rv(CKR_OK), other.Command("login " + session + " 1 12345678"));
  const std::string publicKey = find("2");
  const std::string privateKey = find("3");
  EXPECT_EQ(guard.first, publicKey);
  auto key = [&](const std::string& mechanism) {
    const std::string reply =
        other.Command("genkey " + session + " " + mechanism + " token=0 private=0");
    EXPECT_EQ(CKR_OK, RvOf(reply)) << reply;
    return N(Second(reply));
  };
  const std::string otherDes3 = key(N(CKM_DES3_KEY_GEN));
  const std::string otherAes = key(kAesGen);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
            RvOf(other.Command("wrap " + session + wrap + publicKey + " " + otherAes)));
  const std::string reply = other.Command("wrap " + session + wrap + publicKey + " " + otherDes3);
  const std::vector<std::string> words = Words(reply);
  ASSERT_EQ(3u, words.size()) << reply;
  ASSERT_EQ("0", words[0]);

  // Unwrapped as triple DES it stays; as AES it is taken out again.
  const std::string unwrap = "unwrap " + session + wrap + privateKey + " " + words[2] +
                             " class=4 token=0 private=0 label=back ktype=";
  EXPECT_EQ(Rv(CKR_OBJECT_HANDLE_INVALID) + " 0", other.Command(unwrap + N(CKK_AES)));
  EXPECT_EQ(Rv(CKR_OK), other.Command("findinit " + session + " label=back"));
  EXPECT_EQ(Rv(CKR_OK) + " 0", other.Command("find " + session + " 5"));
  EXPECT_EQ(Rv(CKR_OK), other.Command("findfinal " + session));
  EXPECT_EQ(CKR_OK, RvOf(other.Command(unwrap + des3)));
}

TEST_F(CryptoCallTest, AKeyPairMadeByTheTokenIsAnnouncedToTheOtherProcesses) {
  Start();
  LogIn();
  PeerProcess& listener = StartProcess();
  // The first call of the vendor wait opens the listener's queue.
  ASSERT_EQ("ok 8 0 0 0", listener.Command("poll-ex"));
  const std::string slot = N(slot_);
  auto next = [&] { return listener.Command("next-ex 10000", 20000); };

  const auto pair = Pair(rw_, "token=1 modbits=1024 / token=1");
  EXPECT_EQ("ok 0 " + slot + " 262 0", next());
  EXPECT_EQ("ok 0 " + slot + " 263 0", next());
  // The store's writes follow, the private key's record last.
  std::string event;
  for (int i = 0; i < 20 && event != "ok 0 " + slot + " 3 " + pair.second; ++i) event = next();
  ASSERT_EQ("ok 0 " + slot + " 3 " + pair.second, event);

  // A pair made on the host tells nobody; one the token refuses (it makes
  // no key of 1000 bits) ends with the failure event.
  Pair(rw_, "token=0 modbits=1024 / token=0");
  EXPECT_EQ(CKR_DEVICE_ERROR,
            RvOf(Do("genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
                    " token=1 modbits=1000 / token=1")));
  EXPECT_EQ("ok 0 " + slot + " 262 0", next());
  EXPECT_EQ("ok 0 " + slot + " 264 0", next());
  EXPECT_EQ("ok 8 0 0 0", listener.Command("poll-ex"));
}

}  // namespace
