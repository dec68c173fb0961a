/*
 * Keeps the PIN behind a dialog's secure fields apart from what they show, and runs the dialog
 * around it. Text changes reach a field's PinCache through controlTextDidChange, keyboard input
 * through addInput and removeLastInput on the slot that inputSlot picks, and each path ends in
 * setOKBtnStat. Derived dialogs must call addField before the window loads, since first focus, Tab
 * order and the OK rule run over that list. rezaZU blocks in the modal run and then answers
 * m_lastErr.
 */
#include "pin_entry_controller.h"

#include <algorithm>
#include <cstring>

#include "panel_resources.h"
#include "panel_text.h"

void PinCache::addInput(const std::string& input) {
  for (std::string& character : SplitCharacters(input)) m_entries.push_back(std::move(character));
}

bool PinCache::removeLast() {
  if (m_entries.empty()) return false;
  // Popping an entry frees it without erasing its bytes, so they are overwritten first.
  WipeString(&m_entries.back());
  m_entries.pop_back();
  return true;
}

void PinCache::clear() {
  for (std::string& entry : m_entries) WipeString(&entry);
  m_entries.clear();
}

CWipedString PinCache::text() const {
  size_t length = 0;
  for (const std::string& entry : m_entries) length += entry.size();
  // Room for all of it at once: a growing string would leave parts behind.
  CWipedString joined;
  joined.str().reserve(length);
  for (const std::string& entry : m_entries) joined.str() += entry;
  return joined;
}

// Compares from the left, drops the entries past the common start and adds the field's rest. With
// entries A, B, C and field text ABx under Caps Lock, two entries stay, C is wiped and X is added;
// the cache now reads ABX, not ABx, so the answer is true.
bool PinCache::takeFieldText(const std::string& fieldText, bool capsLock) {
  const std::vector<std::string> typed = SplitCharacters(fieldText);
  size_t kept = 0;
  while (kept < typed.size() && kept < m_entries.size() && typed[kept] == m_entries[kept]) ++kept;
  while (m_entries.size() > kept) removeLast();
  for (size_t i = kept; i < typed.size(); ++i) {
    std::string character = typed[i];
    if (capsLock && character.size() == 1 && character[0] >= 'a' && character[0] <= 'z')
      character[0] = static_cast<char>(character[0] - 'a' + 'A');
    m_entries.push_back(std::move(character));
  }
  return text() != fieldText;
}

PinEntryController::PinEntryController(PinDialogView* view)
    : ExpandableViewController(view), m_view(view) {}

void PinEntryController::addField(PinField id, CustomTextField* box, PinCache* cache) {
  // The slot holds bare pointers that nothing here frees, so field and cache must outlive their
  // use. Adding a slot can move the earlier ones: keep no pointer from slotOf across this call.
  m_fields.push_back(PinSlot{id, box, cache});
}

PinEntryController::PinSlot* PinEntryController::slotOf(PinField field) {
  for (PinSlot& slot : m_fields)
    if (slot.id == field) return &slot;
  return nullptr;
}

CustomTextField* PinEntryController::textField(PinField field) {
  PinSlot* slot = slotOf(field);
  return slot == nullptr ? nullptr : slot->box;
}

PinEntryController::PinSlot* PinEntryController::getFocusedText() {
  for (PinSlot& slot : m_fields)
    if (slot.box->beFocued()) return &slot;
  return nullptr;
}

void PinEntryController::windowDidLoad() {
  setUpKeyboard(this);
  focusFirstField();
  for (PinSlot& slot : m_fields) slot.cache->clear();
  setOkEnabled(false);
}

int64_t PinEntryController::rezaZU(int64_t languageId) {
  // Set before the window loads and its labels are written, because text() looks wordings up by
  // m_langId.
  m_langId = languageId;
  ensureWindowLoaded();
  setLabelLang();
  m_lastErr = kDialogDone;
  rezaZUThread();
  closeSafeKB();
  return m_lastErr;
}

void PinEntryController::controlTextDidChange(PinField field, const std::string& text) {
  PinSlot* slot = slotOf(field);
  if (slot == nullptr) return;
  const bool capsLock = m_keyboardViewController && m_keyboardViewController->getShift();
  if (slot->cache->takeFieldText(text, capsLock))
    m_view->SetFieldText(slot->id, slot->cache->text().str());
  setOKBtnStat();
}

bool PinEntryController::doCommandBySelector(PinField control, EditCommand command) {
  switch (command) {
    case EditCommand::kDeleteBackward:
      removeLastInput(true);
      break;
    case EditCommand::kInsertTab:
      // Tab follows the order of the addField calls; the last field passes the focus to the OK
      // button, and an unlisted control moves nothing.
      for (size_t i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i].id != control) continue;
        if (i + 1 < m_fields.size())
          m_view->MakeFirstResponder(m_fields[i + 1].id);
        else
          m_view->FocusOkButton();
        break;
      }
      break;
    case EditCommand::kInsertNewline:
      if (m_okEnabled) okBtn();
      break;
    case EditCommand::kOther:
      break;
  }
  return true;
}

void PinEntryController::addInput(const std::string& input, bool rewrite) {
  PinSlot* slot = inputSlot();
  if (slot != nullptr) {
    slot->cache->addInput(input);
    if (rewrite) m_view->SetFieldText(slot->id, slot->cache->text().str());
  }
  setOKBtnStat();
}

void PinEntryController::removeLastInput(bool rewrite) {
  PinSlot* slot = inputSlot();
  // The order of the tests matters: removeLast runs even without rewrite, but the field is touched
  // only when an entry was really removed.
  if (slot != nullptr && slot->cache->removeLast() && rewrite) {
    slot->box->setDelete();
    m_view->SetFieldText(slot->id, slot->cache->text().str());
  }
  setOKBtnStat();
}

void PinEntryController::setOKBtnStat() {
  // A dialog without fields never has enough. With minLen 8, fields of 8 and 7 characters leave OK
  // disabled.
  bool enough = !m_fields.empty();
  for (const PinSlot& slot : m_fields)
    if (static_cast<int64_t>(slot.cache->count()) < minLen) enough = false;
  setOkEnabled(enough);
}

void PinEntryController::setOkEnabled(bool enabled) {
  m_okEnabled = enabled;
  m_view->SetOkEnabled(enabled);
}

void PinEntryController::clearPinCache() {
  for (PinSlot& slot : m_fields) {
    slot.cache->clear();
    slot.box->setDelete();
    m_view->SetFieldText(slot.id, "");
  }
}

void PinEntryController::focusFirstField() {
  if (!m_fields.empty()) m_view->MakeFirstResponder(m_fields.front().id);
}

bool PinEntryController::isPinTooLong(const PinCache& cache) const {
  // Both limits are needed because a character may take several bytes: 12 characters of two bytes
  // pass the count of 20 but make 24 bytes.
  return static_cast<int64_t>(cache.count()) > kMaxPinLength || cache.text().size() > kMaxPinBytes;
}

bool PinEntryController::isEqualPasswordNew() {
  PinSlot* pin = slotOf(PinField::kNewPin);
  PinSlot* confirmation = slotOf(PinField::kConfirmPin);
  if (pin == nullptr || confirmation == nullptr) return false;
  // Two empty texts would compare equal below, so they are refused here; a single empty one fails
  // the comparison by itself.
  if (pin->cache->count() == 0 && confirmation->cache->count() == 0) return false;
  return pin->cache->text() == confirmation->cache->text();
}

size_t PinEntryController::copyPin(const PinCache& cache, unsigned char* buffer) const {
  if (buffer == nullptr) return 0;
  const CWipedString pin = cache.text();
  // The cut at kMaxPinBytes could fall inside a character of several bytes, so isPinTooLong has to
  // be asked first. A 12-byte PIN leaves the buffer's remaining bytes as they were.
  const size_t length = std::min(pin.size(), kMaxPinBytes);
  memcpy(buffer, pin.str().data(), length);
  return length;
}

std::string PinEntryController::lengthRuleText(int64_t minimum, int64_t maximum) const {
  return FormatCounts(text(33035, "Enter ZAV-Idarur password of %d - %d characters"),
                      {minimum, maximum});
}

AlertContent PinEntryController::messageAlert(const std::string& message) const {
  return AlertContent{message, PanelResourcePath("info.png"), {text(1, "OK")}};
}

void PinEntryController::queueAlert(int32_t flag, int32_t tries) {
  m_flag = flag;
  AlertContent alert;
  if (flag == 1) {
    alert = messageAlert(text(20002,
                              "You have wrongly entered ZAV-Idarur password for %d times, it is "
                              "now frozen. Please go to the bank to reset it."));
    alert.iconPath = PanelResourcePath("locked.png");
  } else if (flag == 2) {
    alert = messageAlert(text(20003,
                              "Wrong ZAV-Idarur password you entered, you have %d attempts left. "
                              "Check and enter again."));
  } else {
    alert = messageAlert("");
    alert.iconPath.clear();
  }
  alert.message = FormatCounts(alert.message, {tries});
  m_alert = alert;
  // The lambda carries its own copy, so a later queueAlert that replaces m_alert does not change
  // an alert still waiting. It reaches m_view through this, so the controller must still exist
  // when it runs.
  m_view->PerformLater([this, alert] { m_view->BeginAlertSheet(alert); });
}

void PinEntryController::waitForAlertResponse(const std::string& message) {
  m_alertReturnStatus = -1;
  const int64_t answer = m_view->RunModalAlert(messageAlert(message));
  methodDidEnd(answer);
}
