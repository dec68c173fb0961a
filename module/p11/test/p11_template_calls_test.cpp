// What an application's templates and numbers may make, as an application
// in its own process meets it: a template names each attribute once, a
// private key's numbers are bounded by their lengths before any
// arithmetic, and no template of a user's makes a key or a certificate
// trusted.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crypto_call_fixture.h"
#include "ipc_names.h"

namespace {

class TemplateCallTest : public CryptoCallTest {
 protected:
  // Every object the session sees.
  size_t ObjectCount() {
    EXPECT_EQ(Rv(CKR_OK), Do("findinit " + rw_));
    const std::vector<std::string> words = Words(Do("find " + rw_ + " 4096"));
    EXPECT_EQ(Rv(CKR_OK), Do("findfinal " + rw_));
    return words.size() >= 2 ? std::stoul(words[1]) : 0;
  }
  // What the attribute calls show of an object, for a before and after.
  std::string Snapshot(const std::string& object) {
    std::string shown;
    for (CK_ATTRIBUTE_TYPE type : {CKA_CLASS, CKA_KEY_TYPE, CKA_LABEL, CKA_SENSITIVE,
                                   CKA_EXTRACTABLE, CKA_WRAP_WITH_TRUSTED, CKA_TRUSTED})
      shown += Do("value " + rw_ + " " + object + " " + N(type)) + ";";
    return shown;
  }
  // The handles a successful making call answered, for taking them out again.
  std::vector<std::string> MadeHandles(const std::string& command, const std::string& reply) {
    std::vector<std::string> words = Words(reply);
    if (words.empty()) return {};
    words.erase(words.begin());
    if (command.compare(0, 7, "genpair") != 0 && words.size() > 1) words.resize(1);
    return words;
  }
};

// Every call that makes or changes an object refuses a template that names
// an attribute twice (CKR_TEMPLATE_INCONSISTENT), whichever entry comes
// first and whether or not the values agree, and makes or changes nothing;
// the same template with the entry once is taken. (A rule that read the
// first CKA_TRUSTED while the object took the last made a user's key
// trusted.) A key that may only be wrapped under a trusted key is then
// wrapped under no key a user made.
TEST_F(TemplateCallTest, ATemplateNamingAnAttributeTwiceMakesAndChangesNothing) {
  Start();
  LogIn();
  const NumberedPair pair = PairWithNumbers("token=0 modbits=1024 / token=0");
  const Bytes wrapped = Output(
      Do("wrap " + rw_ + " " + kRsaPkcs + " " + pair.publicKey + " " + SecretKey(kAesGen, "")));
  Bytes certModulus;
  const Bytes der = MakeRsaCertificate(1024, &certModulus);
  const std::string numbers =
      Attr(CKA_MODULUS, pair.modulus) + " " + Attr(CKA_PUBLIC_EXPONENT, pair.exponent);
  const std::string sessionAes = SecretKey(kAesGen, "label=target");
  const std::string tokenAes =
      N(Made(Do("genkey " + rw_ + " " + kAesGen + " token=1 private=0 label=target")));
  const std::string createdPublic =
      N(Made(Do("create " + rw_ + " class=2 ktype=0 token=0 " + numbers)));

  const std::string genpair = "genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN);
  const std::string secretClass = N(CKO_SECRET_KEY), aes = N(CKK_AES), des3 = N(CKK_DES3);
  const std::string rsa = N(CKK_RSA), data = N(CKO_DATA);
  const std::set<std::string> secretTakes = {"class", "ktype", "sensitive", "extractable",
                                             "wrapwithtrusted"};
  const std::set<std::string> publicTakes = {"class", "ktype", "trusted"};
  const std::set<std::string> flagsTakes = {"sensitive", "extractable", "wrapwithtrusted"};
  struct Form {
    std::string name;
    std::string head;                // the command up to the entries under test
    std::vector<std::string> words;  // the template's other entries
    std::string tail;                // what follows the template
    std::string ownClass, otherClass, ownType, otherType;
    std::set<std::string> takes;     // the entries taken once with their own value
    std::string target;              // the object C_SetAttributeValue changes
  };
  const std::string createHead = "create " + rw_;
  const std::string unwrapHead =
      "unwrap " + rw_ + " " + kRsaPkcs + " " + pair.privateKey + " " + Hex(wrapped);
  const std::vector<Form> forms = {
      {"C_CreateObject, session secret key", createHead,
       {"class=" + secretClass, "ktype=" + aes, "token=0", "private=0", "valuesize=16"}, "",
       secretClass, data, aes, des3, secretTakes, ""},
      {"C_CreateObject, token secret key", createHead,
       {"class=" + secretClass, "ktype=" + aes, "token=1", "private=0", "valuesize=16"}, "",
       secretClass, data, aes, des3, secretTakes, ""},
      {"C_CreateObject, public key", createHead,
       {"class=2", "ktype=" + rsa, "token=0", numbers}, "", "2", "3", rsa, aes, publicTakes, ""},
      {"C_CreateObject, certificate", createHead,
       {"class=1", "certtype=0", "token=0", "cert=" + Hex(der)}, "", "1", "2", rsa, aes,
       {"class", "trusted"}, ""},
      {"C_GenerateKey, session key", "genkey " + rw_ + " " + kAesGen, {"token=0", "private=0"},
       "", secretClass, data, aes, des3, secretTakes, ""},
      {"C_GenerateKey, token key", "genkey " + rw_ + " " + kAesGen, {"token=1", "private=0"}, "",
       secretClass, data, aes, des3, secretTakes, ""},
      {"C_GenerateKeyPair, public template", genpair, {"token=0", "modbits=1024"}, " / token=0",
       "2", "3", rsa, aes, publicTakes, ""},
      {"C_GenerateKeyPair, token pair's public template", genpair, {"token=1", "modbits=1024"},
       " / token=1", "2", "3", rsa, aes, publicTakes, ""},
      {"C_GenerateKeyPair, private template", genpair + " token=0 modbits=1024 /", {"token=0"},
       "", "3", "2", rsa, aes, secretTakes, ""},
      {"C_UnwrapKey", unwrapHead,
       {"class=" + secretClass, "ktype=" + aes, "token=0", "private=0"}, "", secretClass, data,
       aes, des3, secretTakes, ""},
      {"C_SetAttributeValue, session key", "setattr " + rw_ + " " + sessionAes, {}, "",
       secretClass, data, aes, des3, flagsTakes, sessionAes},
      {"C_SetAttributeValue, token key", "setattr " + rw_ + " " + tokenAes, {}, "", secretClass,
       data, aes, des3, flagsTakes, tokenAes},
      {"C_SetAttributeValue, public key", "setattr " + rw_ + " " + createdPublic, {}, "", "2",
       "3", rsa, aes, {}, createdPublic},
  };
  const std::vector<std::string> keys = {"trusted",     "class",          "ktype", "sensitive",
                                         "extractable", "wrapwithtrusted"};

  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    auto command = [&](const std::string& key, const std::vector<std::string>& values) {
      std::string text = form.head;
      for (const std::string& value : values) text += " " + key + "=" + value;
      for (const std::string& word : form.words) {
        if (word.compare(0, key.size() + 1, key + "=") != 0) text += " " + word;
      }
      return text + form.tail;
    };
    const size_t objects = ObjectCount();
    const std::string before = form.target.empty() ? "" : Snapshot(form.target);
    for (const std::string& key : keys) {
      SCOPED_TRACE(key);
      const std::string own = key == "class"         ? form.ownClass
                              : key == "ktype"       ? form.ownType
                              : key == "extractable" ? "1"
                                                     : "0";
      const std::string other = key == "class"         ? form.otherClass
                                : key == "ktype"       ? form.otherType
                                : key == "extractable" ? "0"
                                                       : "1";
      const std::vector<std::vector<std::string>> twice = {
          {own, own}, {other, other}, {own, other}, {other, own}};
      for (const auto& values : twice) {
        const std::string reply = Do(command(key, values));
        EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, RvOf(reply)) << command(key, values) << " → " << reply;
      }
      EXPECT_EQ(objects, ObjectCount()) << "made by a template naming " << key << " twice";
      if (!form.target.empty()) {
        EXPECT_EQ(before, Snapshot(form.target));
      }
      if (form.takes.count(key) == 0) continue;
      // Once, the entry is taken; what it made goes again.
      const std::string once = command(key, {own});
      const std::string reply = Do(once);
      EXPECT_EQ(CKR_OK, RvOf(reply)) << once << " → " << reply;
      if (!form.target.empty() || RvOf(reply) != CKR_OK) continue;
      for (const std::string& made : MadeHandles(once, reply))
        EXPECT_EQ(Rv(CKR_OK), Do("destroy " + rw_ + " " + made));
    }
  }

  // The export: a user's templates that claim trust twice make no key, so
  // no key a user made is trusted and none wraps a key that may only be
  // wrapped under a trusted one; a key that asks nothing still wraps.
  const std::string trusting = SecretKey(kAesGen, "wrapwithtrusted=1 sensitive=1");
  const std::string plain = SecretKey(kAesGen, "");
  const auto onToken = Pair(rw_, "token=1 modbits=1024 / token=1");
  std::vector<std::string> userKeys = {pair.publicKey, createdPublic, onToken.first};
  for (const std::string& claim :
       {genpair + " trusted=0 trusted=1 token=0 modbits=1024 / token=0",
        genpair + " trusted=0 trusted=1 token=1 modbits=1024 / token=1",
        createHead + " class=2 ktype=0 token=0 trusted=0 trusted=1 " + numbers}) {
    const std::string reply = Do(claim);
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, RvOf(reply)) << claim;
    if (RvOf(reply) == CKR_OK) userKeys.push_back(MadeHandles(claim, reply)[0]);
  }
  for (const std::string& user : userKeys) {
    EXPECT_EQ(Bytes({0}), Value(user, CKA_TRUSTED)) << user;
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              RvOf(Do("wrap " + rw_ + " " + kRsaPkcs + " " + user + " " + trusting)))
        << user;
    EXPECT_EQ(CKR_OK, RvOf(Do("wrap " + rw_ + " " + kRsaPkcs + " " + user + " " + plain)));
  }

  // Search templates keep their answers: a type named twice with one
  // value is asked once, with two values matches nothing.
  EXPECT_EQ(Rv(CKR_OK), Do("findinit " + rw_ + " label=target label=target"));
  const std::vector<std::string> found = Words(Do("find " + rw_ + " 10"));
  EXPECT_EQ(Rv(CKR_OK), Do("findfinal " + rw_));
  ASSERT_EQ(4u, found.size());
  EXPECT_EQ(std::set<std::string>({sessionAes, tokenAes}), std::set<std::string>({found[2], found[3]}));
  EXPECT_EQ(Rv(CKR_OK), Do("findinit " + rw_ + " label=target label=other"));
  EXPECT_EQ(Rv(CKR_OK) + " 0", Do("find " + rw_ + " 10"));
  EXPECT_EQ(Rv(CKR_OK), Do("findfinal " + rw_));
}

// A private key's numbers are bounded by their lengths before any
// arithmetic: a prime, an exponent or the coefficient of 16 or 64 KiB, or a
// modulus of 16 or 64 KiB, is refused at once and never reaches OpenSSL's
// check (a 64 KiB prime held the token for minutes in its gcd, and every
// other process's call on the token waited). Meanwhile another process
// goes on calling on the same token.
//
// The time of a refusal is the call's own, measured in the process that
// makes it; a loaded machine can only add to it, so the best of five tries
// is held to 50 ms (the fault took 13.9 s and more for the smallest case).
// That OpenSSL's check never ran is counted, and that the refusal needs
// no hold of the token is shown with a stopped process holding the slot's
// lock, neither of which any load can blur. The other process's longest
// call round while the refusals ran is held to 5 s, far above a round's
// time and far below the fault's waits.
TEST_F(TemplateCallTest, OverlongKeyNumbersAreRefusedAtOnceWhileAnotherProcessGoesOn) {
  Start();
  LogIn();
  PeerProcess& other = Client();
  ASSERT_EQ("ok", other.Command("churn " + N(TokenSlot(other))));
  auto rounds = [&other](long long* longestUs) {
    const std::vector<std::string> words = Words(other.Command("churn-count"));
    EXPECT_EQ(2u, words.size());
    if (words.size() != 2) return 0ul;
    if (longestUs != nullptr) *longestUs = std::stoll(words[1]);
    return std::stoul(words[0]);
  };
  auto waitForRounds = [&](unsigned long wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (rounds(nullptr) < wanted && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return rounds(nullptr) >= wanted;
  };
  // Under way, and its longest round counted from here.
  ASSERT_TRUE(waitForRounds(2));

  const RsaKeyFixture key = MakeRsaKey(1024);
  const std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> sound = {
      {CKA_MODULUS, key.n},     {CKA_PUBLIC_EXPONENT, key.e}, {CKA_PRIVATE_EXPONENT, key.d},
      {CKA_PRIME_1, key.p},     {CKA_PRIME_2, key.q},         {CKA_EXPONENT_1, key.dp},
      {CKA_EXPONENT_2, key.dq}, {CKA_COEFFICIENT, key.qp}};
  // The key's numbers, the one of the replaced type by the value given.
  auto words = [&](CK_ATTRIBUTE_TYPE replaced, const Bytes& value) {
    std::string all;
    for (const auto& number : sound)
      all += " " + Attr(number.first, number.first == replaced ? value : number.second);
    return all;
  };
  const std::string whole = words(CKA_LABEL, {});
  const std::string make = "create " + rw_ + " class=3 ktype=0 token=0 private=1";
  const std::vector<std::string> checksBefore = Words(Do("rsa-checks"));
  ASSERT_EQ(2u, checksBefore.size());

  const Bytes kib16(16 * 1024, 0xFF), kib64(64 * 1024, 0xFF);
  const struct {
    const char* name;
    CK_ATTRIBUTE_TYPE type;
    const Bytes& value;
  } cases[] = {
      {"prime 1, 16 KiB", CKA_PRIME_1, kib16},
      {"prime 1, 64 KiB", CKA_PRIME_1, kib64},
      {"prime 2, 16 KiB", CKA_PRIME_2, kib16},
      {"prime 2, 64 KiB", CKA_PRIME_2, kib64},
      {"private exponent, 16 KiB", CKA_PRIVATE_EXPONENT, kib16},
      {"private exponent, 64 KiB", CKA_PRIVATE_EXPONENT, kib64},
      {"public exponent, 64 KiB", CKA_PUBLIC_EXPONENT, kib64},
      {"exponent 1, 16 KiB", CKA_EXPONENT_1, kib16},
      {"exponent 1, 64 KiB", CKA_EXPONENT_1, kib64},
      {"exponent 2, 64 KiB", CKA_EXPONENT_2, kib64},
      {"coefficient, 16 KiB", CKA_COEFFICIENT, kib16},
      {"coefficient, 64 KiB", CKA_COEFFICIENT, kib64},
      {"modulus, 16 KiB", CKA_MODULUS, kib16},
      {"modulus, 64 KiB", CKA_MODULUS, kib64},
  };
  const size_t objects = ObjectCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    long long best = -1;
    for (int attempt = 0; attempt < 5 && (best < 0 || best >= 50000); ++attempt) {
      const std::string reply = Do(make + words(c.type, c.value));
      EXPECT_EQ(CKR_ATTRIBUTE_VALUE_INVALID, RvOf(reply)) << reply;
      const std::vector<std::string> took = Words(Do("last-call-us"));
      ASSERT_EQ(1u, took.size());
      const long long us = std::stoll(took[0]);
      ASSERT_GE(us, 0);
      EXPECT_LT(us, 5000000) << "a refusal that took seconds";
      if (best < 0 || us < best) best = us;
    }
    EXPECT_LT(best, 50000) << "the best of the tries, in microseconds";
  }
  EXPECT_EQ(checksBefore, Words(Do("rsa-checks"))) << "OpenSSL's check ran";
  EXPECT_EQ(objects, ObjectCount());

  // The other process's calls went on: rounds after the refusals, and no
  // round that waited for them.
  long long longestUs = -1;
  const unsigned long seen = rounds(&longestUs);
  EXPECT_LT(longestUs, 5000000);
  EXPECT_TRUE(waitForRounds(seen + 2));
  ASSERT_EQ(0u, other.Command("churn-stop", 60000).compare(0, 3, "ok "));

  // Refused without the token: also while a stopped process holds the
  // slot's lock, which every call that works on the token waits for.
  std::unique_ptr<PeerProcess> holder(new PeerProcess);
  ASSERT_TRUE(holder->Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  const std::string slotLock = SlotMutexName(slot_);
  ASSERT_EQ("ok 0", holder->Command("mutex-open " + slotLock, 120000));
  ASSERT_EQ("ok 0", holder->Command("mutex-lock " + slotLock, 120000));
  ASSERT_TRUE(holder->Kill(SIGSTOP));
  ASSERT_TRUE(holder->WaitUntilStopped(30000));
  for (const auto& c : cases) {
    EXPECT_EQ(Rv(CKR_ATTRIBUTE_VALUE_INVALID) + " 0",
              client_->Command(make + words(c.type, c.value), 20000))
        << c.name;
  }
  ASSERT_TRUE(holder->Kill(SIGKILL));
  holder->Wait();

  // A sound key is made, after OpenSSL's whole check of it.
  EXPECT_EQ(CKR_OK, RvOf(Do(make + whole)));
  EXPECT_EQ(std::stoul(checksBefore[1]) + 1, std::stoul(Words(Do("rsa-checks"))[1]));
}

// A key that is given private numbers reads the modulus it computes with:
// without one it is incomplete (it read empty, and its signature's length
// query answered 0).
TEST_F(TemplateCallTest, APrivateKeyWithoutItsModulusIsIncomplete) {
  Start();
  LogIn();
  const RsaKeyFixture key = MakeRsaKey(1024);
  const std::string numbers =
      " " + Attr(CKA_PUBLIC_EXPONENT, key.e) + " " + Attr(CKA_PRIVATE_EXPONENT, key.d) + " " +
      Attr(CKA_PRIME_1, key.p) + " " + Attr(CKA_PRIME_2, key.q);
  const std::string make = "create " + rw_ + " class=3 ktype=0 private=1";
  const size_t objects = ObjectCount();
  for (const char* token : {" token=0", " token=1"}) {
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, RvOf(Do(make + token + numbers))) << token;
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE,
              RvOf(Do(make + token + numbers + " " + Attr(CKA_MODULUS, {}))))
        << token;
  }
  EXPECT_EQ(objects, ObjectCount());
  const std::string made =
      N(Made(Do(make + " token=0" + numbers + " " + Attr(CKA_MODULUS, key.n))));
  EXPECT_EQ(key.n, Value(made, CKA_MODULUS));
  ASSERT_EQ(Rv(CKR_OK), Do("start sign " + rw_ + " " + kRsaPkcs + " " + made));
  EXPECT_EQ(Rv(CKR_OK) + " 128", Do("run sign " + rw_ + " " + Hex(kMessage) + " null"));
}

// A certificate is trusted only when the Security Officer makes it so: a
// user's certificates, session and token, read CKA_TRUSTED false in the
// process that made them and in another that reads them from the token. A
// claim of trust is refused, logged in or not; a claim of none is taken.
TEST_F(TemplateCallTest, AUsersCertificatesAreNotTrustedHereNorInAnotherProcess) {
  Start();
  LogIn();
  Bytes modulus;
  const std::string cert = " class=1 certtype=0 cert=" + Hex(MakeRsaCertificate(1024, &modulus));
  const std::string make = "create " + rw_ + cert;
  const std::string inSession = N(Made(Do(make + " token=0 label=mine")));
  const std::string onToken = N(Made(Do(make + " token=1 label=mine")));
  const std::string saidNo = N(Made(Do(make + " token=1 label=mine trusted=0")));
  const Bytes no = {0};
  for (const std::string& certificate : {inSession, onToken, saidNo})
    EXPECT_EQ(no, Value(certificate, CKA_TRUSTED)) << certificate;
  const Bytes wideYes = ULongBytes(1);
  for (const std::string& claim :
       {std::string(" token=0 trusted=1"), std::string(" token=1 trusted=1"),
        " token=1 " + Attr(CKA_TRUSTED, wideYes)})
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, RvOf(Do(make + claim))) << claim;
  EXPECT_EQ(Rv(CKR_ATTRIBUTE_READ_ONLY), Do("setattr " + rw_ + " " + onToken + " trusted=1"));
  ASSERT_EQ(Rv(CKR_OK), Do("logout " + rw_));
  EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, RvOf(Do(make + " token=1 trusted=1")));

  // Another process has the token's certificates from their records.
  PeerProcess& other = Client();
  const std::string session = N(Open(other, TokenSlot(other), false));
  ASSERT_EQ(Rv(CKR_OK), other.Command("findinit " + session + " label=mine class=1"));
  const std::vector<std::string> found = Words(other.Command("find " + session + " 5"));
  ASSERT_EQ(Rv(CKR_OK), other.Command("findfinal " + session));
  ASSERT_EQ(4u, found.size());
  for (size_t i = 2; i < found.size(); ++i)
    EXPECT_EQ("ok 0 00", other.Command("value " + session + " " + found[i] + " " +
                                        N(CKA_TRUSTED)));
}

}  // namespace
