// The press-the-button and wait windows: the text they show (never the
// request's), in the request's language, and how they end.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_views.h"
#include "message_window_controllers.h"
#include "panel_resources.h"

namespace {

// Records the calls in order, so a test can compare the whole sequence. The title goes into its
// own member and stays out of that sequence.
class FakeMessageWindow : public MessageWindowView {
 public:
  void SetMessage(const std::string& text) override { events.push_back("message:" + text); }
  void SetTitle(const std::string& text) override { title = text; }
  std::string title;
  void Show() override { events.push_back("Show"); }
  // Does not block: whileModal stands for what happens while the window is open, and the run ends
  // when it returns. AbortModal is merely logged, so its place before "RunModal returned" is the
  // evidence that the controller ended the run.
  void RunModal() override {
    events.push_back("RunModal");
    if (whileModal) whileModal();
    events.push_back("RunModal returned");
  }
  void AbortModal() override { events.push_back("AbortModal"); }
  void CloseWindow() override { events.push_back("CloseWindow"); }

  std::vector<std::string> events;
  std::function<void()> whileModal;
};

const char kPressEnglish[] =
    "Please click 'OK' on keyboard of the Vadodave Rudezuv ORO-Rurive,\n otherwise click 'C' to "
    "cancel.";
const char kWaitEnglish[] =
    "The DOvo is in operation now, please wait...\r\n\r\nDO NOT remove the DOvo!";

class MessageWindowTest : public ::testing::Test {
 protected:
  // The directory is global, so the destructor resets it for whichever test runs next.
  MessageWindowTest() { SetPanelResourcesDirectory(ShippedResources()); }
  ~MessageWindowTest() override { SetPanelResourcesDirectory(""); }
  FakeMessageWindow view_;
};

TEST_F(MessageWindowTest, PressWindowShowsItsOwnTextAndReturnsOnlyOnceClosed) {
  PressConfirmController press(&view_);
  // The close has to come from inside the modal run, because rezaZU does not return before that
  // run ends.
  view_.whileModal = [&] { press.closeWindow(); };
  press.rezaZU("common sign", 1033);
  EXPECT_EQ(view_.events,
            (std::vector<std::string>{std::string("message:") + kPressEnglish, "RunModal",
                                      "CloseWindow", "AbortModal", "RunModal returned"}));
  EXPECT_EQ(press.message(), kPressEnglish);
  EXPECT_EQ("Confirm on the key", view_.title);
}

TEST_F(MessageWindowTest, WaitWindowReturnsAtOnceAndLooksItsTextUpAtEachShowing) {
  WaitingController wait(&view_);
  wait.rezaZU("busy", 1033);
  EXPECT_EQ("Please wait", view_.title);
  wait.rezaZU("busy", 2052);
  // Copied now because the next showing replaces the text that message() reports.
  const std::string chinese = wait.message();
  // Titled in the request's language too.
  EXPECT_EQ("\xE8\xAF\xB7\xE7\xA8\x8D\xE5\x80\x99", view_.title);
  // A language without a file falls back to English.
  wait.rezaZU("busy", 1041);
  // No modal run is open here, so closing logs CloseWindow without an AbortModal.
  wait.closeWindow();
  // Shows that 2052 really got its own text and did not fall back to English.
  EXPECT_NE(chinese, kWaitEnglish);
  EXPECT_NE(chinese.find("DOvo"), std::string::npos);
  EXPECT_EQ(view_.events,
            (std::vector<std::string>{std::string("message:") + kWaitEnglish, "Show",
                                      "message:" + chinese, "Show",
                                      std::string("message:") + kWaitEnglish, "Show",
                                      "CloseWindow"}));
}

}  // namespace
