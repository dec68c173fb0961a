// The manager application's core against the real module (its test build)
// and simulated tokens, each in a process of its own: the token list
// follows insertions, removals and what another process writes, through
// the module's vendor wait; certificates written by another process decode;
// the PIN change, the forced change of the initial PIN and the rename reach
// the token.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cert_maker.h"
#include "ipc_sandbox.h"
#include "module_tokens.h"
#include "peer_process.h"
#include "program_run.h"
#include "sim_token_process.h"
#include "vo_cryptoki.h"

namespace {

constexpr int kLong = ModuleTokens::kLong;

class KeyDeskModuleTest : public ::testing::Test {
 protected:
  void TearDown() override { tokens_.EndPeers(); }

  std::vector<std::string> Environment() { return tokens_.Environment(); }
  SimTokenProcess& PlugToken(const std::string& label) { return tokens_.PlugToken(label); }
  PeerProcess& Client() { return tokens_.Client(); }
  CK_SLOT_ID SlotOf(PeerProcess& client, const std::string& label) {
    return tokens_.SlotOf(client, label);
  }
  std::string UserSession(PeerProcess& client, const std::string& label) {
    return tokens_.UserSession(client, label);
  }
  void WriteCertificate(PeerProcess& client, const std::string& session, const std::string& id,
                        const std::string& der) {
    tokens_.WriteCertificate(client, session, id, der);
  }
  void GenerateKeyPair(PeerProcess& client, const std::string& session, const std::string& id,
                       bool encrypt) {
    tokens_.GenerateKeyPair(client, session, id, encrypt);
  }

  // The application's core, bound to the module and watching the slots.
  PeerProcess& KeyDesk() {
    PeerProcess& keydesk = tokens_.Spawn(KEYDESK_PEER);
    EXPECT_EQ("ok", keydesk.Command(std::string("bind ") + P11_TEST_MODULE, kLong));
    EXPECT_EQ("ok", keydesk.Command("start", kLong));
    return keydesk;
  }

  IpcSandbox sandbox_;
  ModuleTokens tokens_{sandbox_};
};

std::string Der(const CertSpec& spec, Bytes* modulus = nullptr) {
  const Bytes der = MakeCertificate(spec, modulus);
  return std::string(der.begin(), der.end());
}

CertSpec Named(const std::string& commonName, CertKey key = CertKey::kP256) {
  CertSpec spec;
  spec.key = key;
  spec.subject = {{"O", "Bank"}, {"CN", commonName}};
  return spec;
}

TEST_F(KeyDeskModuleTest, TheListFollowsInsertionRemovalAndAnotherProcessesCertificate) {
  PlugToken("Alpha");
  PeerProcess& keydesk = KeyDesk();
  // Present at start: reported by the first scan.
  EXPECT_EQ("ok Alpha:0", keydesk.Command("await Alpha:0", kLong));
  SimTokenProcess& beta = PlugToken("Beta");
  EXPECT_EQ("ok Alpha:0,Beta:0", keydesk.Command("await Alpha:0,Beta:0", kLong));
  EXPECT_EQ("ok 2", keydesk.Command("browser"));

  // Another process stores a certificate on Alpha: the list reads every
  // token again.
  PeerProcess& client = Client();
  const std::string session = UserSession(client, "Alpha");
  WriteCertificate(client, session, "w1", Der(Named("Written")));
  EXPECT_EQ("ok Alpha:1,Beta:0", keydesk.Command("await Alpha:1,Beta:0", kLong));
  const std::string certs = keydesk.Command("certs Alpha");
  EXPECT_NE(std::string::npos, certs.find("-1-exh|Written|Written|")) << certs;

  ASSERT_EQ("ok", beta.Control("unplug"));
  EXPECT_EQ("ok Alpha:1", keydesk.Command("await Alpha:1", kLong));
  // Refreshes announce no insertion.
  EXPECT_EQ("ok 2", keydesk.Command("browser"));

  // The end of monitoring finalizes the module, which ends the thread's
  // blocked wait.
  EXPECT_EQ("ok ended", keydesk.Command("stop", kLong));
}

TEST_F(KeyDeskModuleTest, CertificatesWrittenToATokenDecodeToTheirTexts) {
  PlugToken("Certs");
  PlugToken("Many");
  PeerProcess& client = Client();
  const std::string session = UserSession(client, "Certs");
  CertSpec rsa1024 = Named("RSA 1024", CertKey::kRsa1024);
  rsa1024.serial = {0x0A};
  CertSpec rsa2048 = Named("RSA 2048", CertKey::kRsa2048);
  rsa2048.serial = {0x00, 0x9C, 0x01};
  CertSpec bmp = Named("bmp:\xE6\x9D\x8E\xE5\x9B\x9B");
  CertSpec late = Named("Late");
  late.notBefore = "491231235959Z";
  late.notAfter = "20501231235959Z";
  WriteCertificate(client, session, "r1", Der(rsa1024));
  GenerateKeyPair(client, session, "r1", false);
  WriteCertificate(client, session, "r2", Der(rsa2048));
  GenerateKeyPair(client, session, "r2", true);
  WriteCertificate(client, session, "ec", Der(Named("P-256")));
  WriteCertificate(client, session, "sm", Der(Named("SM2 holder", CertKey::kSm2)));
  WriteCertificate(client, session, "bm", Der(bmp));
  WriteCertificate(client, session, "gt", Der(late));
  WriteCertificate(client, session, "xx", "this value is no certificate");
  WriteCertificate(client, session, "ls", Der(Named("Last")));

  const std::string many = UserSession(client, "Many");
  for (int i = 1; i <= 21; ++i) {
    CertSpec spec = Named("N" + std::to_string(i));
    spec.serial = {static_cast<unsigned char>(i)};
    WriteCertificate(client, many, "m" + std::to_string(i), Der(spec));
  }

  PeerProcess& keydesk = KeyDesk();
  ASSERT_EQ("ok Certs:7,Many:21", keydesk.Command("await Certs:7,Many:21", kLong));

  // Each record: key, subject, issuer, serial, not before, not after, size.
  const std::string reply = keydesk.Command("certs Certs");
  ASSERT_EQ(0u, reply.find("ok ")) << reply;
  std::set<std::string> expected = {
      "sig|RSA 1024|RSA 1024|0A|2020-1-1|2030-1-1|128",
      "exh|RSA 2048|RSA 2048|9C01|2020-1-1|2030-1-1|256",
      "exh|P-256|P-256|01|2020-1-1|2030-1-1|65",
      "exh|SM2 holder|Test Issuer|01|2020-1-1|2030-1-1|65",
      "exh|\xE6\x9D\x8E\xE5\x9B\x9B|\xE6\x9D\x8E\xE5\x9B\x9B|01|2020-1-1|2030-1-1|65",
      "exh|Late|Late|01|2049-12-31|2050-12-31|65",
      "exh|Last|Last|01|2020-1-1|2030-1-1|65",
  };
  std::set<std::string> numbers;
  for (const std::string& record : Split(reply.substr(3), '\t')) {
    // "SLOT-NUMBER-CLASS|...": the class stays, the slot and number go.
    const std::vector<std::string> key = Split(record.substr(0, record.find('|')), '-');
    ASSERT_EQ(3u, key.size()) << record;
    numbers.insert(key[1]);
    EXPECT_EQ(1u, expected.erase(key[2] + record.substr(record.find('|')))) << record;
  }
  EXPECT_TRUE(expected.empty()) << "not listed: " << *expected.begin();
  // Numbered in search order: eight values, the one that is no
  // certificate left out.
  EXPECT_EQ(7u, numbers.size());
  for (const std::string& number : numbers) {
    EXPECT_GE(std::stoi(number), 1);
    EXPECT_LE(std::stoi(number), 8);
  }

  const std::vector<std::string> all = Split(keydesk.Command("certs Many").substr(3), '\t');
  ASSERT_EQ(21u, all.size());
  std::set<std::string> subjects;
  for (const std::string& record : all) subjects.insert(Split(record, '|')[1]);
  EXPECT_EQ(21u, subjects.size());
  EXPECT_EQ(1u, subjects.count("N21"));
}

TEST_F(KeyDeskModuleTest, APinChangeWithTheRightOldPinSucceedsAndAWrongOneTellsTheTriesLeft) {
  PlugToken("Pins");
  PeerProcess& keydesk = KeyDesk();
  ASSERT_EQ("ok Pins:0", keydesk.Command("await Pins:0", kLong));
  PeerProcess& client = Client();
  const std::vector<std::string> opened =
      Split(client.Command("open " + std::to_string(SlotOf(client, "Pins")) + " 6"), ' ');
  ASSERT_EQ(3u, opened.size());
  const std::string session = opened[2];
  EXPECT_EQ("ok 0 6", client.Command("aux-retries " + session + " 1"));
  EXPECT_EQ("ok 6", keydesk.Command("retries Pins"));

  EXPECT_EQ("ok " + std::to_string(0x8001) + " " + std::to_string(CKR_PIN_INCORRECT),
            keydesk.Command("changepin Pins 87654321 a1b2c3d4", kLong));
  // The count the token itself keeps, as another process reads it too.
  EXPECT_EQ("ok 0 5", client.Command("aux-retries " + session + " 1"));
  EXPECT_EQ("ok 5", keydesk.Command("retries Pins"));

  EXPECT_EQ("ok " + std::to_string(0x8000) + " 0",
            keydesk.Command("changepin Pins 12345678 a1b2c3d4", kLong));
  EXPECT_EQ("ok 0 6", client.Command("aux-retries " + session + " 1"));
  EXPECT_EQ("ok " + std::to_string(CKR_PIN_INCORRECT),
            client.Command("login " + session + " 1 12345678"));
  EXPECT_EQ("ok 0", client.Command("login " + session + " 1 a1b2c3d4"));
}

TEST_F(KeyDeskModuleTest, ATokenWithTheInitialPinAsksForTheForcedChangeWhichClearsTheFlag) {
  PlugToken("Blank");
  tokens_.IssueWithInitialPin(Client(), "Blank", "Issued");
  PeerProcess& keydesk = KeyDesk();
  ASSERT_EQ("ok Issued:0", keydesk.Command("await Issued:0", kLong));
  EXPECT_EQ("ok Issued", keydesk.Command("forced"));
  EXPECT_EQ("ok 1", keydesk.Command("needchange Issued"));

  // The forced sheet presents the initial PIN as the old one.
  EXPECT_EQ("ok " + std::to_string(0x8000) + " 0",
            keydesk.Command("changepin Issued 46190735 Zx81ab4c", kLong));
  EXPECT_EQ("ok Issued:0", keydesk.Command("refresh", kLong));
  EXPECT_EQ("ok Issued:0", keydesk.Command("await Issued:0", kLong));
  EXPECT_EQ("ok 0", keydesk.Command("needchange Issued"));
  // A refresh asks for no forced change.
  EXPECT_EQ("ok Issued", keydesk.Command("forced"));

  PeerProcess& other = Client();
  const std::string info = other.Command("tokeninfo " + std::to_string(SlotOf(other, "Issued")));
  EXPECT_EQ(0u, std::stoul(Split(info, ' ')[2]) & CKF_USER_PIN_TO_BE_CHANGED) << info;
}

TEST_F(KeyDeskModuleTest, ARenameWritesTheLabelOtherProgramsShow) {
  PlugToken("Before");
  PeerProcess& keydesk = KeyDesk();
  ASSERT_EQ("ok Before:0", keydesk.Command("await Before:0", kLong));
  EXPECT_EQ("ok " + std::to_string(0x8000), keydesk.Command("rename Before Branch Key 7", kLong));
  EXPECT_EQ("ok Branch Key 7:0", keydesk.Command("refresh", kLong));

  std::map<std::string, std::string> environment;
  for (const std::string& entry : Environment())
    environment[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
#ifdef KEYDESK_SANITIZER_RUNTIME
  // pkcs11-tool is not built with the sanitizers the module carries.
  environment["LD_PRELOAD"] = std::string(KEYDESK_SANITIZER_RUNTIME) + " libstdc++.so.6";
  environment["ASAN_OPTIONS"] = "detect_leaks=0";
#endif
  const ProgramResult listed =
      RunProgram({"/usr/bin/pkcs11-tool", "--module", P11_TEST_MODULE, "-L"}, environment, kLong);
  EXPECT_TRUE(listed.Exited(0)) << listed.output << listed.errors;
  EXPECT_NE(std::string::npos, listed.output.find(": Branch Key 7\n")) << listed.output;
}

TEST_F(KeyDeskModuleTest, TheSessionOfADiscardedTokenIsClosed) {
  PlugToken("Kept");
  PeerProcess& keydesk = KeyDesk();
  ASSERT_EQ("ok Kept:0", keydesk.Command("await Kept:0", kLong));
  const std::vector<std::string> first = Split(keydesk.Command("session Kept"), ' ');
  ASSERT_EQ(3u, first.size());
  EXPECT_EQ("0", first[1]);
  EXPECT_EQ("ok 0", keydesk.Command("sessioninfo " + first[2]));
  // Every refresh reads the token anew through a session of its own; the
  // one it replaced is gone from the module.
  for (int i = 0; i < 3; ++i) EXPECT_EQ("ok Kept:0", keydesk.Command("refresh", kLong));
  const std::vector<std::string> last = Split(keydesk.Command("session Kept"), ' ');
  ASSERT_EQ(3u, last.size());
  EXPECT_NE(first[2], last[2]);
  EXPECT_EQ("ok 0", keydesk.Command("sessioninfo " + last[2]));
  EXPECT_EQ("ok " + std::to_string(CKR_SESSION_HANDLE_INVALID),
            keydesk.Command("sessioninfo " + first[2]));
}

}  // namespace
