// Recording fake windows for the dialog controllers: they keep every text,
// field content, focus change, alert and modal step the controllers ask for,
// and stand in for the toolkit where it reports back (focus, typing).
#ifndef VO_PANELKIT_TEST_FAKE_VIEWS_H
#define VO_PANELKIT_TEST_FAKE_VIEWS_H

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "pin_entry_controller.h"
#include "trans_info_controller.h"

class FakeKeyboardView : public SoftKeyboardView {
 public:
  void SetDigitKeyTitle(int place, const std::string& title) override;
  void SetLetterKeyTitle(int place, const std::string& title) override;

  std::vector<std::string> digitTitles = std::vector<std::string>(kDigitKeyCount);
  std::vector<std::string> letterTitles = std::vector<std::string>(kLetterKeyCount);
  int titleCalls = 0;
};

class FakeExpandableView : public virtual ExpandableView {
 public:
  PanelRect KeyboardViewFrame() const override { return keyboardFrame; }
  void SetKeyboardViewFrame(const PanelRect& frame) override { keyboardFrame = frame; }
  void AddKeyboardViewToWindow() override { ++keyboardAdded; }
  PanelRect WindowFrame() const override { return windowFrame; }
  PanelRect ConstrainFrameToScreen(const PanelRect& frame) const override;
  void SetWindowFrame(const PanelRect& frame, bool animate) override;
  void SetMiddleBoxAutoresizingMask(unsigned mask) override { masks.push_back(mask); }
  int KeyToggleState() const override { return toggle; }
  void SetKeyToggleState(int state) override { toggle = state; }
  // Takes every view to its end frame at once and keeps the steps.
  void StartAnimation(const std::vector<AnimationStep>& steps) override;
  void FinishAnimation() override { ++finished; }
  SoftKeyboardView* KeyboardView() override { return &keyboard; }

  FakeKeyboardView keyboard;
  PanelRect keyboardFrame{0, 0, 300, 0};
  PanelRect windowFrame{100, 400, 320, 200};
  double screenBottom = 0;  // the lowest y a window may reach
  int toggle = 0;
  int keyboardAdded = 0;
  int finished = 0;
  std::vector<unsigned> masks;
  std::vector<std::vector<AnimationStep>> animations;
  std::vector<PanelRect> windowMoves;
};

class FakePinDialogView : public PinDialogView, public FakeExpandableView {
 public:
  // The controller whose fields learn of focus changes, as the toolkit tells them.
  void Attach(PinEntryController* controller) { m_controller = controller; }

  void SetText(PinText element, const std::string& text) override;
  void SetOkEnabled(bool enabled) override { okEnabled = enabled; }
  void SetFieldText(PinField field, const std::string& text) override;
  void MakeFirstResponder(PinField field) override;
  void FocusOkButton() override;
  void RunModal() override;
  void StopModal() override { events.push_back("StopModal"); }
  void AbortModal() override { events.push_back("AbortModal"); }
  void CloseWindow() override { events.push_back("CloseWindow"); }
  void OrderOut() override { events.push_back("OrderOut"); }
  void PerformLater(std::function<void()> work) override { later.push_back(std::move(work)); }
  void BeginAlertSheet(const AlertContent& alert) override { sheets.push_back(alert); }
  int64_t RunModalAlert(const AlertContent& alert) override;

  // The user edits the field in the toolkit: its text changes, then the
  // controller hears of it.
  void UserEdits(PinField field, const std::string& text);
  void UserTypes(PinField field, const std::string& characters);  // one change per character
  void RunLater();
  bool Contains(const std::string& event) const;

  std::map<PinText, std::string> texts;
  std::map<PinField, std::string> fields;
  std::vector<std::string> fieldLog;  // every text the fields were given
  std::vector<std::string> events;
  bool okEnabled = false;
  std::vector<AlertContent> sheets;
  std::vector<AlertContent> modalAlerts;
  int64_t modalAlertAnswer = kAlertFirstButton;
  std::deque<std::function<void()>> later;
  std::function<void()> modalScript;  // what the user does while the dialog runs
  std::string focus;

 private:
  PinEntryController* m_controller = nullptr;
};

class FakeTransInfoView : public TransInfoView {
 public:
  // Seven points per byte, ten in bold; widths given per text win.
  double FittedWidth(const std::string& text, double fontSize, bool bold) const override;
  void SetTitle(const std::string& text) override { title = text; }
  void SetWarningText(const std::string& text, double fontSize) override;
  void SetDocumentHeight(double height) override { documentHeight = height; }
  void ScrollDocumentTo(double x, double y) override { scrolledTo = PanelRect{x, y, 0, 0}; }
  void AddTextField(const TransTextField& field) override { textFields.push_back(field); }
  void RemoveTextFields() override;
  void RunModal() override;
  void AbortModal() override { events.push_back("AbortModal"); }
  void CloseWindow() override { events.push_back("CloseWindow"); }

  std::map<std::string, double> widths;
  mutable std::vector<double> measuredSizes;  // font sizes of every measurement
  std::string title;
  std::string warning;
  double warningSize = 0;
  double documentHeight = 0;
  PanelRect scrolledTo;
  std::vector<TransTextField> textFields;
  std::vector<TransTextField> shownFields;  // what the modal run showed
  std::vector<std::string> events;
};

// The framework's shipped resources, for tests that read them.
std::string ShippedResources();

#endif
