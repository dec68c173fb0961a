// Base of the dialog controllers: the strip below a dialog in which the
// on-screen keyboard appears (the window grows downward by the keyboard's
// height and shrinks back), the look-up of every dialog text, and the PIN
// dialogs' result.
#ifndef VO_PANELKIT_EXPANDABLE_VIEW_CONTROLLER_H
#define VO_PANELKIT_EXPANDABLE_VIEW_CONTROLLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soft_keyboard_view_controller.h"

// Frames in points with y growing upward (origin at the lower left), as the
// expansion arithmetic is written; a window toolkit with y growing downward
// converts at its side.
struct PanelRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PanelRect& other) const {
    return x == other.x && y == other.y && width == other.width && height == other.height;
  }
  bool operator!=(const PanelRect& other) const { return !(*this == other); }
};

// One part of the expansion animation.
struct AnimationStep {
  enum Target { kKeyboardView, kWindow };
  enum Effect { kNoEffect, kFadeIn, kFadeOut };
  Target target;
  Effect effect;
  bool hasStartFrame;
  PanelRect startFrame;
  PanelRect endFrame;
};

// Dialog results.
constexpr int64_t kDialogDone = 0;
constexpr int64_t kDialogCancelled = 15;
// Keeps the box at its distance from the window's top edge while the window
// changes.
constexpr unsigned kFlexibleBottomMargin = 8;

// What the expansion needs of the dialog's window.
class ExpandableView {
 public:
  virtual ~ExpandableView() = default;
  virtual PanelRect KeyboardViewFrame() const = 0;
  virtual void SetKeyboardViewFrame(const PanelRect& frame) = 0;
  virtual void AddKeyboardViewToWindow() = 0;
  virtual PanelRect WindowFrame() const = 0;
  // The part of the frame that the window's screen allows.
  virtual PanelRect ConstrainFrameToScreen(const PanelRect& frame) const = 0;
  virtual void SetWindowFrame(const PanelRect& frame, bool animate) = 0;
  virtual void SetMiddleBoxAutoresizingMask(unsigned mask) = 0;
  // The soft-keyboard toggle: 1 on, 0 off.
  virtual int KeyToggleState() const = 0;
  virtual void SetKeyToggleState(int state) = 0;
  // Runs the steps together; the view reports the natural end through the
  // controller's animationDidEnd.
  virtual void StartAnimation(const std::vector<AnimationStep>& steps) = 0;
  // Jumps the running animation to its end state and stops it, without
  // reporting the end.
  virtual void FinishAnimation() = 0;
  // The keyboard's own window side.
  virtual SoftKeyboardView* KeyboardView() = 0;
};

class ExpandableViewController {
 public:
  // A dialog without a keyboard has no expandable view (null).
  explicit ExpandableViewController(ExpandableView* view);
  virtual ~ExpandableViewController();
  ExpandableViewController(const ExpandableViewController&) = delete;
  ExpandableViewController& operator=(const ExpandableViewController&) = delete;

  // Action of the soft-keyboard toggle, with its new state.
  void showKeyBoard(int senderState);
  void closeSafeKB();
  void updateView();
  void animationDidEnd();
  void animationDidStop() { animationDidEnd(); }

  // The text with that number in the language file of that language, or the
  // default text; a text that is not valid UTF-8 gives the default too.
  static std::string setStringValueforKey(const std::string& defaultText, uint64_t number,
                                          uint64_t languageId);

  SoftKeyboardViewController* keyboardViewController() const {
    return m_keyboardViewController.get();
  }
  bool isExpanded() const { return _expanded; }
  bool isAnimating() const { return _animation; }
  int64_t lastError() const { return m_lastErr; }

 protected:
  // The first use of the window loads it, once per controller.
  void ensureWindowLoaded();
  virtual void windowDidLoad() {}
  // Makes the keyboard with the delegate, lays it out and puts its view into
  // the window.
  void setUpKeyboard(PassValueDelegate* delegate);

  std::unique_ptr<SoftKeyboardViewController> m_keyboardViewController;
  int64_t m_lastErr = 0;

 private:
  enum AreaView { kNoView, kKeyboardAreaView };

  ExpandableView* m_expandView;
  bool m_windowLoaded = false;
  AreaView _currentView = kNoView;
  bool _expanded = false;
  bool _animation = false;
};

#endif
