/*
 * Implements the fakes that record what controllers ask of their windows and play the user in
 * return. Calls from a controller end up in public members that tests read; UserEdits, UserTypes
 * and the focus methods carry events back into the controller. Everything runs synchronously: a
 * modal run is one call of its script, and postponed work waits until a test calls RunLater.
 */
#include "fake_views.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "panel_text.h"

namespace {

// These short names are what tests compare with focus and find before the colon in fieldLog.
const char* FieldName(PinField field) {
  switch (field) {
    case PinField::kUserPin: return "user";
    case PinField::kOldPin: return "old";
    case PinField::kNewPin: return "new";
    case PinField::kConfirmPin: return "confirm";
  }
  return "?";
}

}  // namespace

std::string ShippedResources() { return VO_PANELKIT_SOURCE_RESOURCES; }

void FakeKeyboardView::SetDigitKeyTitle(int place, const std::string& title) {
  // at() throws for a place outside the list, a negative one included, so a wrong key index fails
  // the test instead of writing elsewhere.
  digitTitles.at(place) = title;
  ++titleCalls;
}

void FakeKeyboardView::SetLetterKeyTitle(int place, const std::string& title) {
  letterTitles.at(place) = title;
  ++titleCalls;
}

PanelRect FakeExpandableView::ConstrainFrameToScreen(const PanelRect& frame) const {
  PanelRect allowed = frame;
  // Only the bottom edge is limited: the frame is raised with its size unchanged, and the other
  // edges are not checked.
  if (allowed.y < screenBottom) allowed.y = screenBottom;
  return allowed;
}

void FakeExpandableView::SetWindowFrame(const PanelRect& frame, bool animate) {
  // A window move without animation fails the test that caused it.
  EXPECT_TRUE(animate);
  windowMoves.push_back(frame);
  windowFrame = frame;
}

void FakeExpandableView::StartAnimation(const std::vector<AnimationStep>& steps) {
  animations.push_back(steps);
  // Sets the frames but does not report the end; a test calls animationDidEnd itself when it wants
  // the animation over.
  for (const AnimationStep& step : steps) {
    if (step.target == AnimationStep::kWindow)
      windowFrame = step.endFrame;
    else
      keyboardFrame = step.endFrame;
  }
}

void FakePinDialogView::SetText(PinText element, const std::string& text) {
  texts[element] = text;
}

void FakePinDialogView::SetFieldText(PinField field, const std::string& text) {
  // Unlike UserEdits, this does not call the controller back, so text set by the controller is not
  // taken for typing.
  fields[field] = text;
  fieldLog.push_back(std::string(FieldName(field)) + ":" + text);
}

void FakePinDialogView::MakeFirstResponder(PinField field) {
  focus = FieldName(field);
  events.push_back(std::string("Focus:") + focus);
  if (m_controller == nullptr) return;
  // Fields are told in this fixed order, so the new one may gain the focus before a later one is
  // told that it lost it.
  for (PinField each : {PinField::kUserPin, PinField::kOldPin, PinField::kNewPin,
                        PinField::kConfirmPin}) {
    CustomTextField* box = m_controller->textField(each);
    // A dialog has no box for the fields it does not use.
    if (box == nullptr) continue;
    if (each == field)
      box->becomeFirstResponder(true);
    else
      box->textDidEndEditing();
  }
}

void FakePinDialogView::FocusOkButton() {
  focus = "ok";
  events.push_back("Focus:ok");
  if (m_controller == nullptr) return;
  for (PinField each : {PinField::kUserPin, PinField::kOldPin, PinField::kNewPin,
                        PinField::kConfirmPin})
    if (CustomTextField* box = m_controller->textField(each)) box->textDidEndEditing();
}

void FakePinDialogView::RunModal() {
  events.push_back("RunModal");
  // The run lasts as long as the script, whether or not StopModal or AbortModal is called; without
  // a script it ends at once.
  if (modalScript) modalScript();
  events.push_back("ModalEnded");
}

int64_t FakePinDialogView::RunModalAlert(const AlertContent& alert) {
  modalAlerts.push_back(alert);
  return modalAlertAnswer;
}

void FakePinDialogView::UserEdits(PinField field, const std::string& text) {
  fields[field] = text;
  // Needs Attach to have been called. The text is stored first, so a controller that replaces it
  // during this call has the last word.
  m_controller->controlTextDidChange(field, text);
}

void FakePinDialogView::UserTypes(PinField field, const std::string& characters) {
  // Each character is added to what the field holds at that moment: typing "ab" into an empty
  // field reports "a", then "ab", unless the controller changes the text in between.
  for (const std::string& character : SplitCharacters(characters))
    UserEdits(field, fields[field] + character);
}

void FakePinDialogView::RunLater() {
  while (!later.empty()) {
    // The work is taken off the queue before it runs, as it may queue more; such additions run in
    // this same loop.
    std::function<void()> work = std::move(later.front());
    later.pop_front();
    work();
  }
}

bool FakePinDialogView::Contains(const std::string& event) const {
  return std::find(events.begin(), events.end(), event) != events.end();
}

double FakeTransInfoView::FittedWidth(const std::string& text, double fontSize, bool bold) const {
  // The size is recorded for the tests but does not affect the width: "abcd" measures 28, or 40 in
  // bold, at any size.
  measuredSizes.push_back(fontSize);
  auto given = widths.find(text);
  if (given != widths.end()) return given->second;
  return static_cast<double>(text.size()) * (bold ? 10 : 7);
}

void FakeTransInfoView::SetWarningText(const std::string& text, double fontSize) {
  warning = text;
  warningSize = fontSize;
}

void FakeTransInfoView::RemoveTextFields() {
  events.push_back("RemoveTextFields");
  textFields.clear();
}

void FakeTransInfoView::RunModal() {
  events.push_back("RunModal");
  // Keeps a copy, since RemoveTextFields would otherwise wipe out what the run had shown.
  shownFields = textFields;
}
