/*
 * Checks the frames, fades and resizing masks a dialog uses to show and hide its on-screen
 * keyboard. Toggle plays a click, the controller answers with animation steps, and the fake view
 * takes its frames to the end at once. The controller still counts as animating until a test calls
 * animationDidEnd, which lets a test click again in between. Frames have their origin at the
 * bottom, so a window growing downward gets a smaller y.
 */
#include "expandable_view_controller.h"

#include <gtest/gtest.h>

#include "fake_views.h"

namespace {

// A dialog whose keyboard is set up as the PIN dialogs do it.
class KeyboardDialog : public ExpandableViewController, public PassValueDelegate {
 public:
  // Loading happens in this constructor's body, when virtual calls already reach the windowDidLoad
  // below; from the base constructor they would not.
  explicit KeyboardDialog(ExpandableView* view) : ExpandableViewController(view) {
    ensureWindowLoaded();
  }
  void passValue(const std::string&) override {}
  void backspaceLastInput() override {}

 protected:
  void windowDidLoad() override { setUpKeyboard(this); }
};

class ExpansionTest : public ::testing::Test {
 protected:
  // The view's state is set first, as a click changes the button before its action runs, and
  // closeSafeKB reads that state later.
  void Toggle(int state) {
    view_.SetKeyToggleState(state);
    dialog_.showKeyBoard(state);
  }

  // Must stay ahead of dialog_, which is given its address: members are built in this order and
  // destroyed in reverse.
  FakeExpandableView view_;
  KeyboardDialog dialog_{&view_};
};

TEST_F(ExpansionTest, FirstExpansionGrowsTheWindowDownwardByTheKeyboard) {
  EXPECT_EQ(1, view_.keyboardAdded);
  Toggle(1);
  ASSERT_EQ(1u, view_.animations.size());
  const std::vector<AnimationStep>& steps = view_.animations[0];
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ(AnimationStep::kWindow, steps[0].target);
  // The keyboard is 160 high, so the height goes from 200 to 360 and y from 400 to 240.
  EXPECT_EQ((PanelRect{100, 240, 320, 360}), steps[0].endFrame);  // top edge stays at 600
  EXPECT_EQ(AnimationStep::kKeyboardView, steps[1].target);
  EXPECT_EQ(AnimationStep::kFadeIn, steps[1].effect);
  ASSERT_TRUE(steps[1].hasStartFrame);
  EXPECT_EQ((PanelRect{0, 0, 300, 0}), steps[1].startFrame);
  EXPECT_EQ((PanelRect{0, 0, 300, 160}), steps[1].endFrame);
  EXPECT_EQ(std::vector<unsigned>{kFlexibleBottomMargin}, view_.masks);
  EXPECT_TRUE(view_.windowMoves.empty());
  dialog_.animationDidEnd();
  // The flexible bottom margin lasts for the animation; its end sets the mask back to 0.
  EXPECT_EQ((std::vector<unsigned>{kFlexibleBottomMargin, 0}), view_.masks);
  EXPECT_FALSE(dialog_.isAnimating());
}

TEST_F(ExpansionTest, ALowWindowSlidesUpBeforeItGrows) {
  // Growing by 160 from y 50 would end at -110, which the screen limit raises to 0. The grown top
  // edge is then 360, so the window of height 200 must first move to y 160.
  view_.windowFrame = PanelRect{100, 50, 320, 200};
  view_.screenBottom = 0;
  Toggle(1);
  ASSERT_EQ(1u, view_.windowMoves.size());
  // Present height, at the place from which the grown frame fits.
  EXPECT_EQ((PanelRect{100, 160, 320, 200}), view_.windowMoves[0]);
  EXPECT_EQ((PanelRect{100, 0, 320, 360}), view_.animations[0][0].endFrame);
}

TEST_F(ExpansionTest, CollapsingShrinksBackAndReexpandingRestoresTheHeight) {
  Toggle(1);
  dialog_.animationDidEnd();
  const std::vector<std::string> firstLayout = view_.keyboard.digitTitles;
  Toggle(0);
  ASSERT_EQ(2u, view_.animations.size());
  const std::vector<AnimationStep>& steps = view_.animations[1];
  ASSERT_EQ(2u, steps.size());
  EXPECT_EQ(AnimationStep::kFadeOut, steps[0].effect);
  EXPECT_EQ((PanelRect{0, 0, 300, 0}), steps[0].endFrame);
  EXPECT_EQ((PanelRect{100, 400, 320, 200}), steps[1].endFrame);
  EXPECT_EQ(0, view_.keyboardFrame.height);
  dialog_.animationDidEnd();

  const int titled = view_.keyboard.titleCalls;
  // The collapse left the keyboard's frame at height 0, so the 160 expected below has to come from
  // what the controller remembered.
  Toggle(1);
  EXPECT_EQ(titled + kDigitKeyCount + kLetterKeyCount, view_.keyboard.titleCalls);  // reshuffled
  EXPECT_EQ((PanelRect{0, 0, 300, 160}), view_.keyboardFrame);
  EXPECT_EQ((PanelRect{100, 240, 320, 360}), view_.windowFrame);
}

TEST_F(ExpansionTest, QuickSecondClickFinishesTheRunningAnimationFirst) {
  Toggle(1);
  // The expansion has not been ended here. It is finished first, so the collapse starts from the
  // full frame: 240 + 160 gives y 400 again, and 360 - 160 gives height 200.
  Toggle(0);
  EXPECT_EQ(1, view_.finished);
  EXPECT_EQ((PanelRect{100, 400, 320, 200}), view_.windowFrame);
  EXPECT_TRUE(dialog_.isAnimating());
}

TEST_F(ExpansionTest, NothingToChangeDoesNothing) {
  Toggle(0);
  EXPECT_TRUE(view_.animations.empty());
  Toggle(1);
  // The view is already expanded to match the toggle, so this neither starts a second animation
  // nor finishes the one still running.
  dialog_.updateView();
  EXPECT_EQ(1u, view_.animations.size());
  EXPECT_EQ(0, view_.finished);
}

TEST_F(ExpansionTest, CloseSafeKeyboardCollapsesOnlyWhenTheToggleIsOn) {
  dialog_.closeSafeKB();
  EXPECT_TRUE(view_.animations.empty());
  Toggle(1);
  dialog_.closeSafeKB();
  EXPECT_EQ(0, view_.toggle);
  EXPECT_FALSE(dialog_.isExpanded());
  EXPECT_EQ(2u, view_.animations.size());
}

TEST(ExpansionWithoutViewTest, DialogsWithoutKeyboardIgnoreTheToggle) {
  KeyboardDialog dialog(nullptr);
  dialog.showKeyBoard(1);
  dialog.closeSafeKB();
  EXPECT_EQ(nullptr, dialog.keyboardViewController());
  EXPECT_FALSE(dialog.isAnimating());
}

}  // namespace
