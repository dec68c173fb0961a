// Hosts that made an OpenSSL engine their default for everything before
// they loaded the module: the module's cryptography must not go near the
// engine, must give the answers it gives anywhere else, and must leave the
// host's OpenSSL set-up as it found it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "process_fixture.h"

namespace {

constexpr char kSoftHsm[] = "/usr/lib/softhsm/libsofthsm2.so";
constexpr int kLong = 60000;

class EngineHostTest : public ProcessTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // A SoftHSMv2 set-up of the test's own for the pkcs11 engine to load.
  std::string SoftHsmConfiguration() {
    const std::string tokens = sandbox_.Directory() + "/softhsm-tokens";
    mkdir(tokens.c_str(), 0700);
    const std::string path = sandbox_.Directory() + "/softhsm2.conf";
    std::ofstream(path) << "directories.tokendir = " << tokens << "\nobjectstore.backend = file\n";
    return path;
  }
};

TEST_P(EngineHostTest, TheTokenWorksAndTheHostsSetUpStaysAsItWas) {
  const std::string engine = GetParam();
  std::vector<std::string> environment = {"VO_ENGINE_HOST_ENGINE=" + engine,
                                          std::string("VO_ENGINE_HOST_MODULE=") + P11_TEST_MODULE,
                                          "VO_TEST_MONITOR_PAUSE_MS=1000"};
  if (engine == "pkcs11") {
    if (access(kSoftHsm, R_OK) != 0) GTEST_SKIP() << "SoftHSMv2 is not installed";
    environment.push_back(std::string("VO_ENGINE_HOST_PKCS11_MODULE=") + kSoftHsm);
    environment.push_back("SOFTHSM2_CONF=" + SoftHsmConfiguration());
#if defined(__SANITIZE_ADDRESS__)
    // The pkcs11 engine never frees the methods it registers (libp11).
    const char* options = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                          ":detect_leaks=0");
#endif
  }
  PeerProcess& host = StartProcess(false, P11_ENGINE_HOST_PATH, environment);
  const std::string which = host.Command("engine");
  if (engine == "pkcs11" && which == "ok none")
    GTEST_SKIP() << "the pkcs11 engine (libengine-pkcs11-openssl) is not installed";
  const std::string expected = engine == "pkcs11" ? "pkcs11" : engine == "refusing" ? "vo-refusing" : "none";
  ASSERT_EQ("ok " + expected, which);

  PlugToken();
  ASSERT_EQ("ok 0", host.Command("init", kLong));
  ASSERT_EQ("ok", host.Command("present 30000", kLong));
  EXPECT_EQ("ok", host.Command("journey 12345678", kLong));
  // Twice: what the module made ready the first time serves again.
  EXPECT_EQ("ok", host.Command("journey 12345678", kLong));
  EXPECT_EQ("ok same", host.Command("state"));
  EXPECT_EQ("ok 0", host.Command("finalize", kLong));
  EXPECT_EQ("ok same", host.Command("state"));
}

// Without an engine first: the same journey with the host's set-up left alone.
INSTANTIATE_TEST_SUITE_P(Engines, EngineHostTest, ::testing::Values("none", "refusing", "pkcs11"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const std::string name = info.param;
                           return name == "pkcs11"     ? "Pkcs11OverSoftHsm"
                                  : name == "refusing" ? "RefusingEverything"
                                                       : "NoEngine";
                         });

}  // namespace
