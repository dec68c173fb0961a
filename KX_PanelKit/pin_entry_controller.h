// What the three PIN dialogs share: the PIN kept behind each secure field,
// input from the physical and the on-screen keyboard, the OK rule, the modal
// run, the length limits, the alerts and the copy into the caller's buffer.
#ifndef VO_PANELKIT_PIN_ENTRY_CONTROLLER_H
#define VO_PANELKIT_PIN_ENTRY_CONTROLLER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "custom_text_field.h"
#include "expandable_view_controller.h"
#include "pin_dialog_view.h"
#include "secret_memory.h"

// The PIN typed into one field, one entry per character in input order. It
// is the one truth: the field only shows it, and what reaches the caller is
// its bytes.
class PinCache {
 public:
  // Each character of the input becomes an entry of its own.
  void addInput(const std::string& input);
  bool removeLast();
  // Both wipe what they drop.
  void clear();
  size_t count() const { return m_entries.size(); }
  CWipedString text() const;
  // Follows the field's text after the toolkit changed it: the entries it
  // still starts with stay, every further character is added (a lower-case
  // letter in capitals under Caps Lock). True when the field must be
  // rewritten to show text().
  bool takeFieldText(const std::string& fieldText, bool capsLock);

 private:
  // Every character is short enough to live inside its entry, so the whole
  // PIN is in this vector's storage: secret memory, wiped as it goes.
  std::vector<std::string, CSecretAllocator<std::string>> m_entries;
};

class PinEntryController : public ExpandableViewController, public PassValueDelegate {
 public:
  static constexpr int64_t kMinPinLength = 8;
  static constexpr int64_t kMaxPinLength = 20;
  // Every caller's buffer takes at most this many PIN bytes, without a
  // terminator; the module's buffers are zero-filled and a little larger.
  static constexpr size_t kMaxPinBytes = 20;

  // Runs the dialog until it closes; 15 when the user cancelled, else 0.
  int64_t rezaZU(int64_t languageId);

  // The toolkit's events.
  // The field's whole text after the user changed it.
  void controlTextDidChange(PinField field, const std::string& text);
  // True when the dialog performed the command (the field must not).
  virtual bool doCommandBySelector(PinField control, EditCommand command);
  void passValue(const std::string& value) override { addInput(value, true); }
  void backspaceLastInput() override { removeLastInput(true); }
  virtual void okBtn() = 0;
  virtual void cancelBtn(Sender sender) = 0;
  virtual void methodDidEnd(int64_t returnCode) = 0;

  // Null for a field this dialog does not have.
  CustomTextField* textField(PinField field);
  bool isOkEnabled() const { return m_okEnabled; }
  int64_t languageId() const { return m_langId; }
  int64_t alertFlag() const { return m_flag; }
  // The new PIN and its confirmation agree; two empty fields do not.
  bool isEqualPasswordNew();

 protected:
  explicit PinEntryController(PinDialogView* view);

  struct PinSlot {
    PinField id;
    CustomTextField* box;
    PinCache* cache;
  };
  // Fields in focus and Tab order.
  void addField(PinField id, CustomTextField* box, PinCache* cache);
  PinSlot* slotOf(PinField field);
  // The field that input goes to: the first that reports the focus.
  virtual PinSlot* inputSlot() { return getFocusedText(); }
  PinSlot* getFocusedText();

  void windowDidLoad() override;
  virtual void setLabelLang() = 0;
  void rezaZUThread() { m_view->RunModal(); }
  void addInput(const std::string& input, bool rewrite);
  void removeLastInput(bool rewrite);
  // OK is enabled exactly when every field holds at least minLen characters.
  void setOKBtnStat();
  void setOkEnabled(bool enabled);
  void clearPinCache();
  void focusFirstField();

  bool isPinTooLong(const PinCache& cache) const;

  // Copies the PIN's bytes (checked by isPinTooLong) without a terminator and
  // answers how many; nothing for a missing buffer.
  size_t copyPin(const PinCache& cache, unsigned char* buffer) const;

  std::string text(uint64_t id, const char* english) const {
    return setStringValueforKey(english, id, static_cast<uint64_t>(m_langId));
  }
  std::string lengthRuleText(int64_t minimum, int64_t maximum) const;
  AlertContent messageAlert(const std::string& message) const;
  // The caller's report: 1 the PIN is locked (tries = the wrong entries that
  // locked it), 2 a wrong PIN (tries = the tries left). The alert is shown
  // once the present action has returned.
  void queueAlert(int32_t flag, int32_t tries);
  // Shows a message alert and waits for its answer.
  void waitForAlertResponse(const std::string& message);

  PinDialogView* m_view;
  int64_t m_langId = 0;
  int64_t m_flag = 0;
  bool m_bIntensity = false;
  int64_t m_alertReturnStatus = 1;
  int64_t minLen = kMinPinLength;
  int64_t maxLen = kMaxPinLength;
  AlertContent m_alert;

 private:
  std::vector<PinSlot> m_fields;
  bool m_okEnabled = false;
};

#endif
