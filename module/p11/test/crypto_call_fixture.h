// The cryptographic calls' tests: an application in its own process
// (p11_client_peer) with a read/write session on the one simulated token,
// and the helpers that build its command words and read its replies.
#ifndef VO_P11_TEST_CRYPTO_CALL_FIXTURE_H
#define VO_P11_TEST_CRYPTO_CALL_FIXTURE_H

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "openssl_fixtures.h"

inline std::string N(CK_ULONG value) { return std::to_string(value); }

// The words of a reply after "ok".
inline std::vector<std::string> Words(const std::string& reply) {
  std::istringstream in(reply.substr(reply.size() > 3 ? 3 : reply.size()));
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The output bytes of an "ok 0 LENGTH [HEX]" reply.
inline Bytes Output(const std::string& reply) {
  const std::vector<std::string> words = Words(reply);
  EXPECT_TRUE(words.size() == 3 || (words.size() == 2 && words[1] == "0")) << reply;
  EXPECT_EQ("0", words.empty() ? "" : words[0]) << reply;
  return words.size() == 3 ? FromHex(words[2]) : Bytes();
}

inline const Bytes kMessage = {'p', 'a', 'y', ' ', '4', '2', ' ', 't', 'o', ' ', 'B'};

class CryptoCallTest : public ClientTest {
 protected:
  // A client on the one token with a read/write session.
  void Start() {
    PlugToken();
    client_ = &Client();
    slot_ = TokenSlot(*client_);
    rw_ = N(Open(*client_, slot_, true));
  }
  std::string Do(const std::string& command) { return client_->Command(command, 60000); }
  void LogIn() { ASSERT_EQ(Rv(CKR_OK), Do("login " + rw_ + " 1 12345678")); }

  // The handle a creating call answered; the call must have succeeded.
  CK_OBJECT_HANDLE Made(const std::string& reply) {
    EXPECT_EQ(CKR_OK, RvOf(reply)) << reply;
    return Second(reply);
  }
  std::pair<std::string, std::string> Pair(const std::string& session, const std::string& halves) {
    const std::vector<std::string> words =
        Words(Do("genpair " + session + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) + " " + halves));
    EXPECT_EQ(3u, words.size());
    EXPECT_EQ("0", words.empty() ? "" : words[0]);
    if (words.size() != 3) return {"0", "0"};
    return {words[1], words[2]};
  }
  // A key pair with the public numbers read back.
  struct NumberedPair {
    std::string publicKey, privateKey;
    Bytes modulus, exponent;
  };
  NumberedPair PairWithNumbers(const std::string& halves) {
    const auto pair = Pair(rw_, halves);
    return {pair.first, pair.second, Value(pair.first, CKA_MODULUS),
            Value(pair.first, CKA_PUBLIC_EXPONENT)};
  }
  std::string SecretKey(const std::string& mechanism, const std::string& words) {
    return N(Made(Do("genkey " + rw_ + " " + mechanism + " token=0 private=0 " + words)));
  }
  Bytes Value(const std::string& object, CK_ATTRIBUTE_TYPE type, const std::string& session = "") {
    const std::string reply =
        Do("value " + (session.empty() ? rw_ : session) + " " + object + " " + N(type));
    const std::vector<std::string> words = Words(reply);
    EXPECT_EQ(2u, words.size()) << reply;
    return words.size() == 2 ? FromHex(words[1]) : Bytes();
  }

  PeerProcess* client_ = nullptr;
  CK_SLOT_ID slot_ = 0;
  std::string rw_;
};

inline const std::string kAesGen = N(CKM_AES_KEY_GEN);
inline const std::string kAesEcb = N(CKM_AES_ECB);
inline const std::string kRsaPkcs = N(CKM_RSA_PKCS);

// attr=TYPE:HEX for C_SetAttributeValue.
inline std::string Attr(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  return "attr=" + N(type) + ":" + Hex(value);
}

inline Bytes ULongBytes(CK_ULONG value) {
  Bytes bytes(sizeof value);
  memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

#endif
