// Simulated tokens in processes of their own, and PKCS#11 client processes
// bound to the real module's test build that write to them, for the tests
// of the application against the real module. Everything lives in the
// test's sandbox.
#ifndef BRISKO_KEYDESK_TEST_MODULE_TOKENS_H
#define BRISKO_KEYDESK_TEST_MODULE_TOKENS_H

#include <memory>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "vo_cryptoki.h"

std::vector<std::string> Split(const std::string& text, char separator);

class ModuleTokens {
 public:
  static constexpr int kLong = 60000;

  explicit ModuleTokens(const IpcSandbox& sandbox) : sandbox_(sandbox) {}
  // Ends the peers that are still there.
  ~ModuleTokens();

  // What puts a process that binds the module into the sandbox and onto
  // its bus, with no window program for the dialog framework.
  std::vector<std::string> Environment() const;

  // A formatted token with its own label (user PIN 12345678), plugged in:
  // as formatted, its user PIN must still be changed; in use, its owner
  // has changed it already.
  enum class Pin { kAsFormatted, kInUse };
  SimTokenProcess& PlugToken(const std::string& label, Pin pin = Pin::kAsFormatted,
                             const std::vector<std::string>& extraArgs = {});
  PeerProcess& Spawn(const char* program);
  // Another application, which writes to the tokens.
  PeerProcess& Client();
  CK_SLOT_ID SlotOf(PeerProcess& client, const std::string& label);
  // A read/write session on the token, and one its user is logged in to.
  std::string OpenSession(PeerProcess& client, const std::string& label);
  std::string UserSession(PeerProcess& client, const std::string& label);
  // Wrong PINs until the token locks its user PIN.
  void LockUserPin(PeerProcess& client, const std::string& label);
  // A certificate object with the id; its container is named after the
  // id, so that the module need not read an RSA key out of it.
  void WriteCertificate(PeerProcess& client, const std::string& session, const std::string& id,
                        const std::string& der);
  // A key pair made on the token, its public half with the id and the
  // encrypt flag given.
  void GenerateKeyPair(PeerProcess& client, const std::string& session, const std::string& id,
                       bool encrypt);
  // Initialised anew through the vendor table with the initial user PIN
  // "46190735", which its owner must then change.
  void IssueWithInitialPin(PeerProcess& client, const std::string& label,
                           const std::string& newLabel);
  // Ends every peer, each with status 0.
  void EndPeers();

 private:
  const IpcSandbox& sandbox_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  std::vector<std::unique_ptr<SimTokenProcess>> tokens_;
};

#endif
