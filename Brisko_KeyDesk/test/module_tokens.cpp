/*
 * Builds on a sandbox it only borrows: simulated tokens start from state files written there, and
 * peer processes get an environment that names the same bus. Peers are driven by text commands
 * whose replies, such as "ok 0 5", are split at spaces and checked in place. A failed check is
 * mostly recorded without stopping the test, so helpers still return a fallback value. Clients
 * find a token by its label, then open a session and log in before they write.
 */
#include "module_tokens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cert_maker.h"
#include "token_image.h"

// Empty parts in the middle are kept, but one after a final separator is not: "a  b " gives "a",
// "", "b". Empty text gives no parts, so callers check the size before they index.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

ModuleTokens::~ModuleTokens() {
  // Members are destroyed in reverse order of declaration, which would end the tokens first;
  // clearing by hand ends the peers while their tokens still run.
  peers_.clear();
  tokens_.clear();
}

void ModuleTokens::EndPeers() {
  for (auto& peer : peers_) {
    peer->Command("exit", kLong);
    EXPECT_EQ(0, peer->Wait(kLong));
  }
  // References handed out by Spawn and Client dangle from here on.
  peers_.clear();
}

std::vector<std::string> ModuleTokens::Environment() const {
  std::vector<std::string> environment = sandbox_.PeerEnvironment();
  environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
  environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
  environment.push_back("VO_TEST_MONITOR_PAUSE_MS=1000");
  return environment;
}

SimTokenProcess& ModuleTokens::PlugToken(const std::string& label, Pin pin,
                                         const std::vector<std::string>& extraArgs) {
  tokens_.emplace_back(new SimTokenProcess);
  SimTokenProcess& token = *tokens_.back();
  // The location also names the state file, so tokens plugged into one sandbox do not share state.
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  const std::string state = sandbox_.Directory() + "/token-" + std::to_string(location) + ".state";
  TokenImage image = FormattedImage(15000, 10000, label);
  // The header's token flags (32 bits at byte 74), which a formatted
  // token sets to "user PIN to be changed".
  if (pin == Pin::kInUse) std::fill(image.header.begin() + 74, image.header.begin() + 78, 0);
  EXPECT_TRUE(WriteSimTokenState(state, image));
  std::vector<std::string> args = {"--state", state};
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  EXPECT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, args));
  return token;
}

PeerProcess& ModuleTokens::Spawn(const char* program) {
  peers_.emplace_back(new PeerProcess);
  EXPECT_TRUE(peers_.back()->Spawn(program, {}, Environment()));
  return *peers_.back();
}

PeerProcess& ModuleTokens::Client() {
  PeerProcess& client = Spawn(P11_CLIENT_PEER);
  EXPECT_EQ("ok 0", client.Command("init", kLong));
  return client;
}

CK_SLOT_ID ModuleTokens::SlotOf(PeerProcess& client, const std::string& label) {
  const std::vector<std::string> words = Split(client.Command("slots 1"), ' ');
  // The slot numbers start at the fourth word. The bar and the space around the label keep "A"
  // from matching a token labelled "AB".
  for (size_t i = 3; i < words.size(); ++i) {
    const std::string info = client.Command("tokeninfo " + words[i]);
    if (info.find("|" + label + " ") != std::string::npos) return std::stoul(words[i]);
  }
  ADD_FAILURE() << "no token " << label;
  return 0;
}

std::string ModuleTokens::OpenSession(PeerProcess& client, const std::string& label) {
  // 6 is CKF_RW_SESSION (2) plus CKF_SERIAL_SESSION (4).
  const std::vector<std::string> opened =
      Split(client.Command("open " + std::to_string(SlotOf(client, label)) + " 6"), ' ');
  EXPECT_EQ(3u, opened.size());
  EXPECT_EQ("0", opened.size() > 1 ? opened[1] : "");
  return opened.size() > 2 ? opened[2] : "0";
}

std::string ModuleTokens::UserSession(PeerProcess& client, const std::string& label) {
  const std::string session = OpenSession(client, label);
  EXPECT_EQ("ok 0", client.Command("login " + session + " 1 12345678"));
  return session;
}

void ModuleTokens::LockUserPin(PeerProcess& client, const std::string& label) {
  // The session stays logged out, as a login on top of another would not test the PIN.
  const std::string session = OpenSession(client, label);
  const std::string locked = "ok " + std::to_string(CKR_PIN_LOCKED);
  std::string reply;
  // Stops at the first "ok 164" (CKR_PIN_LOCKED); the bound keeps a token that never locks from
  // hanging the test.
  for (int i = 0; i < 16 && reply != locked; ++i)
    reply = client.Command("login " + session + " 1 87654321");
  EXPECT_EQ(locked, reply);
}

void ModuleTokens::WriteCertificate(PeerProcess& client, const std::string& session,
                                    const std::string& id, const std::string& der) {
  // The container name is the id's characters in hex with a closing zero byte: id "41" gives
  // 343100.
  const std::string reply = client.Command(
      "create " + session + " class=1 certtype=0 token=1 id=" + id +
          " cert=" + HexOf(Bytes(der.begin(), der.end())) +
          " attr=" + std::to_string(CKA_CONTAINER_NAME) + ":" +
          HexOf(Bytes(id.begin(), id.end())) + "00",
      kLong);
  EXPECT_EQ(0u, reply.find("ok 0 ")) << id << ": " << reply;
}

void ModuleTokens::GenerateKeyPair(PeerProcess& client, const std::string& session,
                                   const std::string& id, bool encrypt) {
  // The slash parts the public template from the private one. The private key needs a session with
  // its user logged in.
  const std::string reply = client.Command(
      "genpair " + session + " " + std::to_string(CKM_RSA_PKCS_KEY_PAIR_GEN) +
          " modbits=1024 token=1 id=" + id + " encrypt=" + (encrypt ? "1" : "0") +
          " / token=1 private=1 id=" + id,
      kLong);
  EXPECT_EQ(0u, reply.find("ok 0 ")) << id << ": " << reply;
}

void ModuleTokens::IssueWithInitialPin(PeerProcess& client, const std::string& label,
                                       const std::string& newLabel) {
  // Looked up before the token is relabelled; the same slot then serves for the check.
  const std::string slot = std::to_string(SlotOf(client, label));
  ASSERT_EQ("ok 0", client.Command("aux-init " + slot + " " + newLabel + " 88888888 46190735", kLong));
  const std::string info = client.Command("tokeninfo " + slot);
  EXPECT_NE(0u, std::stoul(Split(info, ' ')[2]) & CKF_USER_PIN_TO_BE_CHANGED) << info;
}
