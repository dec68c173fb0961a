// Which application comes back to the front when the last dialog has gone:
// decided from the activations seen, acted on only with no dialog open and
// exactly one running process of the remembered application.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front_app_tracker.h"

namespace {

// Plays the desktop from a table: a test sets the processes running under each identifier, then
// reads which identifiers were asked for and which pids were activated. An identifier without an
// entry has no running process.
class FakeDesktop : public FrontAppPlatform {
 public:
  std::vector<FrontApplication> RunningApplications(const std::string& identifier) override {
    asked.push_back(identifier);
    return running[identifier];
  }
  void Activate(const FrontApplication& application) override { activated.push_back(application.pid); }

  std::map<std::string, std::vector<FrontApplication>> running;
  std::vector<std::string> asked;
  std::vector<int64_t> activated;
};

FrontApplication App(const std::string& windowClass, const std::string& executable, int64_t pid) {
  FrontApplication application;
  application.windowClass = windowClass;
  application.executable = executable;
  application.pid = pid;
  // Gives each pid its own window number, for example 1600 for pid 100.
  application.window = static_cast<uint64_t>(pid) * 16;
  return application;
}

struct TrackerCase {
  const char* name;
  std::vector<FrontApplication> activations;
  bool noDialogOpen;
  // The pids expected to be activated, in order; empty means that nothing may come to the front.
  std::vector<int64_t> activated;
};

class FrontAppTrackerTest : public ::testing::TestWithParam<TrackerCase> {
 protected:
  FrontAppTrackerTest() {
    // One process for each known identifier, so the tests start from the case in which activation
    // is allowed.
    desktop_.running[kBrowserIdentifier] = {App("firefox-esr", "firefox-esr", 100)};
    desktop_.running[kManagerIdentifier] = {App("Brisko_KeyDesk", "Brisko_KeyDesk", 200)};
  }
  FakeDesktop desktop_;
  std::vector<std::string> log_;
  // Declared last because it uses the desktop and the log; both must exist before it and outlive
  // it.
  FrontAppTracker tracker_{&desktop_, [this](const std::string& line) { log_.push_back(line); }};
};

TEST_P(FrontAppTrackerTest, BringsBackTheRememberedApplication) {
  // The whole sequence is fed in before the question is asked, so a later activation can replace
  // or clear an earlier choice.
  for (const FrontApplication& application : GetParam().activations) tracker_.appDidActivate(application);
  tracker_.activeSafari(GetParam().noDialogOpen);
  EXPECT_EQ(desktop_.activated, GetParam().activated);
}

// The plugin host row reports pid 300 but expects 100: the activation only selects the browser,
// and the pid comes from the list of running processes. The lambda at the end names each test
// after its row, so the names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Activations, FrontAppTrackerTest,
    ::testing::Values(
        TrackerCase{"Browser", {App("firefox-esr", "firefox-esr", 100)}, true, {100}},
        TrackerCase{"BrowserByProgramName", {App("", "firefox", 100)}, true, {100}},
        TrackerCase{"PluginHostMeansTheBrowser", {App("", "plugin-container", 300)}, true, {100}},
        TrackerCase{"ManagerApplication", {App("", "Brisko_KeyDesk", 200)}, true, {200}},
        TrackerCase{"OtherApplicationClearsTheChoice",
                    {App("firefox-esr", "firefox-esr", 100), App("Gedit", "gedit", 400)}, true, {}},
        TrackerCase{"NothingSeen", {}, true, {}},
        TrackerCase{"DialogStillOpen", {App("firefox-esr", "firefox-esr", 100)}, false, {}}),
    [](const ::testing::TestParamInfo<TrackerCase>& info) { return info.param.name; });

TEST_F(FrontAppTrackerTest, NotExactlyOneRunningProcessActivatesNothingAndListsThem) {
  tracker_.appDidActivate(App("firefox-esr", "firefox-esr", 100));
  // Two browser processes now run, 100 and 101, and neither may be picked. Clearing the list below
  // tests the other side, with none running.
  desktop_.running[kBrowserIdentifier].push_back(App("firefox-esr", "firefox-esr", 101));
  tracker_.activeSafari(true);
  desktop_.running[kBrowserIdentifier].clear();
  tracker_.activeSafari(true);
  EXPECT_TRUE(desktop_.activated.empty());
  ASSERT_GE(log_.size(), 2u);
  // The second call logs the choice and then its empty list, so the third line from the end is the
  // first call's list, which must name the added process.
  EXPECT_NE(log_[log_.size() - 3].find("pid: 101"), std::string::npos) << log_[log_.size() - 3];
  EXPECT_EQ(log_.back(), "appList:()");
}

TEST_F(FrontAppTrackerTest, LogLinesNameTheActivationAndTheChoice) {
  // Asked before any activation, it logs a null choice.
  tracker_.activeSafari(true);
  tracker_.appDidActivate(App("firefox-esr", "firefox-esr", 100));
  // With a dialog still open the choice is logged all the same, but the desktop is not asked for
  // processes, as the last check confirms.
  tracker_.activeSafari(false);
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "app:(null)",
                      "userInfo: {class: firefox-esr, program: firefox-esr, pid: 100}, "
                      "boundIdentifier: firefox-esr",
                      "m_strAppToActive:firefox-esr", "app:firefox-esr"}));
  EXPECT_TRUE(desktop_.asked.empty());
}

}  // namespace
