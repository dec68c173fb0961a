/*
 * Grows and shrinks a dialog's window around its on-screen keyboard and looks up the dialog texts.
 * showKeyBoard records the wanted state in _expanded, and updateView compares it with
 * _currentView, computes the frames and starts one animation. The view reports the end through
 * animationDidEnd, which releases the layout mask set for the animation. Controllers built without
 * a view skip the keyboard work but can still look up texts.
 */
#include "expandable_view_controller.h"

#include "panel_resources.h"
#include "panel_text.h"
#include "wxmultilang.h"

namespace {

constexpr double kKeyboardHeight = 160;

}  // namespace

ExpandableViewController::ExpandableViewController(ExpandableView* view) : m_expandView(view) {}

ExpandableViewController::~ExpandableViewController() = default;

void ExpandableViewController::ensureWindowLoaded() {
  if (m_windowLoaded) return;
  // Set before the hook runs, so that a call from inside windowDidLoad does not load the window a
  // second time.
  m_windowLoaded = true;
  windowDidLoad();
}

void ExpandableViewController::setUpKeyboard(PassValueDelegate* delegate) {
  if (m_expandView == nullptr) return;
  m_keyboardViewController =
      std::make_unique<SoftKeyboardViewController>(m_expandView->KeyboardView());
  m_keyboardViewController->setDelegate(delegate);
  m_keyboardViewController->awakeFromNib();
  m_expandView->AddKeyboardViewToWindow();
}

void ExpandableViewController::showKeyBoard(int senderState) {
  if (m_expandView == nullptr) return;
  _expanded = senderState == 1;
  if (_expanded) {
    PanelRect frame = m_expandView->KeyboardViewFrame();
    if (frame.height == 0) {
      // A keyboard collapsed earlier kept zero height; give it its room again.
      m_expandView->SetKeyboardViewFrame(PanelRect{0, 0, frame.width, kKeyboardHeight});
    }
    if (m_keyboardViewController) m_keyboardViewController->genRandomkeyboard();
  }
  updateView();
}

void ExpandableViewController::updateView() {
  if (m_expandView == nullptr) return;
  const AreaView target = _expanded ? kKeyboardAreaView : kNoView;
  if (target == _currentView) return;
  if (_animation) {
    // FinishAnimation does not report the end, so animationDidEnd is called by hand before new
    // frames are read from the view.
    m_expandView->FinishAnimation();
    animationDidEnd();
  }
  double change = 0;
  PanelRect newFrame;
  PanelRect oldFrame;
  if (target != kNoView) {
    newFrame = m_expandView->KeyboardViewFrame();
    change += newFrame.height;
  }
  if (_currentView != kNoView) {
    oldFrame = m_expandView->KeyboardViewFrame();
    change -= oldFrame.height;
  }
  PanelRect window = m_expandView->WindowFrame();
  window.height += change;
  // Lowering y by the height gained keeps the top edge still: y 300 and height 200 become y 140
  // and height 360 for a change of 160, with the top at 500 both times.
  window.y -= change;
  if (change > 0) {
    const PanelRect allowed = m_expandView->ConstrainFrameToScreen(window);
    if (allowed != window) {
      // Slide first to where the grown window fits, at its present height.
      m_expandView->SetWindowFrame(
          PanelRect{allowed.x, allowed.y + change, allowed.width, allowed.height - change}, true);
      window = allowed;
    }
  }
  m_expandView->SetMiddleBoxAutoresizingMask(kFlexibleBottomMargin);

  std::vector<AnimationStep> steps;
  if (_currentView != kNoView) {
    // When collapsing, newFrame is still all zero, so the keyboard fades out towards height 0.
    // That is the height showKeyBoard has to restore before the next expansion.
    PanelRect end{newFrame.x, newFrame.y, oldFrame.width, newFrame.height};
    if (newFrame.height > oldFrame.height) {
      end.y = newFrame.height - oldFrame.height;
      end.height = oldFrame.height;
    }
    steps.push_back({AnimationStep::kKeyboardView, AnimationStep::kFadeOut, false, {}, end});
  }
  steps.push_back({AnimationStep::kWindow, AnimationStep::kNoEffect, false, {}, window});
  if (target != kNoView) {
    // When expanding, oldFrame is all zero, so the keyboard starts at height 0 with its full width
    // and grows to newFrame.
    PanelRect start{oldFrame.x, oldFrame.y, newFrame.width, oldFrame.height};
    if (oldFrame.height > newFrame.height) {
      start.y = oldFrame.height - newFrame.height;
      start.height = newFrame.height;
    }
    steps.push_back({AnimationStep::kKeyboardView, AnimationStep::kFadeIn, true, start, newFrame});
  }
  // Recorded before the animation starts, so a repeated request for the same state returns early
  // instead of starting again.
  _currentView = target;
  _animation = true;
  m_expandView->StartAnimation(steps);
}

void ExpandableViewController::animationDidEnd() {
  _animation = false;
  if (m_expandView != nullptr) m_expandView->SetMiddleBoxAutoresizingMask(0);
}

void ExpandableViewController::closeSafeKB() {
  if (m_expandView == nullptr || m_expandView->KeyToggleState() != 1) return;
  m_expandView->SetKeyToggleState(0);
  showKeyBoard(0);
}

std::string ExpandableViewController::setStringValueforKey(const std::string& defaultText,
                                                           uint64_t number, uint64_t languageId) {
  const std::string directory = PanelResourcesDirectory();
  // Directory, prefix and language are set anew for each look-up and must be in place before __
  // reads the text.
  wx_ml_setPath(directory.c_str());
  wx_ml_setPrefix("vocsp");
  wx_ml_setCodePage(languageId);
  const std::string text = __(number, defaultText.c_str());
  return IsValidUtf8(text) ? text : defaultText;
}
