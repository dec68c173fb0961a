// Tokens the simulated token makes by itself when it has no state file yet:
// "--fresh initialised" is formatted and ready for use, "--fresh factory"
// formatted with the initial user PIN, which its user must change first.
// A client uses either at once, with nothing else preparing them.
#include <string>

#include "client_fixture.h"

namespace {

struct FreshCase {
  const char* kind;
  const char* userPin;
  bool mustChange;
};

void PrintTo(const FreshCase& fresh, std::ostream* out) { *out << fresh.kind; }

class FreshTokenTest : public ClientTest, public ::testing::WithParamInterface<FreshCase> {};

constexpr CK_FLAGS kReady = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;

TEST_P(FreshTokenTest, ClientsUseTheTokenAtOnce) {
  const FreshCase& fresh = GetParam();
  SimTokenProcess token;
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                          {"--state", sandbox_.Directory() + "/fresh.state", "--fresh", fresh.kind}));
  PeerProcess& client = Client();
  const CK_SLOT_ID slot = TokenSlot(client);
  const std::string info = client.Command("tokeninfo " + std::to_string(slot));
  ASSERT_EQ(CKR_OK, RvOf(info)) << info;
  const CK_FLAGS flags = Second(info);
  EXPECT_EQ(kReady, flags & kReady) << info;
  EXPECT_EQ(fresh.mustChange, (flags & CKF_USER_PIN_TO_BE_CHANGED) != 0) << info;
  EXPECT_EQ(0u, flags & (CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_LOCKED)) << info;
  EXPECT_NE(std::string::npos, info.find("|Vostrelle USB Key               |")) << info;

  const std::string rw = std::to_string(Open(client, slot, true));
  RunTable(client, {
                       {"login " + rw + " 1 " + fresh.userPin, Rv(CKR_OK), false},
                       {"logout " + rw, Rv(CKR_OK), false},
                       // What the manager application does with the initial PIN.
                       {"setpin " + rw + " " + fresh.userPin + " 24681357", Rv(CKR_OK), false},
                   });
  const std::string changed = client.Command("tokeninfo " + std::to_string(slot));
  ASSERT_EQ(CKR_OK, RvOf(changed)) << changed;
  EXPECT_EQ(0u, Second(changed) & CKF_USER_PIN_TO_BE_CHANGED) << changed;
  EXPECT_EQ(Rv(CKR_OK), client.Command("login " + rw + " 1 24681357"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FreshTokenTest,
                         ::testing::Values(FreshCase{"initialised", "12345678", false},
                                           FreshCase{"factory", "46190735", true}),
                         [](const ::testing::TestParamInfo<FreshCase>& info) {
                           return std::string(info.param.kind);
                         });

}  // namespace
