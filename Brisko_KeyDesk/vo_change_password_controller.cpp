/*
 * Takes a PIN change from the opening of its sheet to the completion code, with the token's work
 * handed to a runner. changePassword registers and queues the sheet, ok queues okThread, and the
 * alert's end returns through methodDidEnd, which closes the sheet or clears it for another try.
 * The pending registration marks an open sheet, m_stopFlag an attempt in progress, and
 * m_generation the opening that a queued or running step belongs to. Steps that outlive their
 * opening compare generations and drop out.
 */
#include "vo_change_password_controller.h"

#include <utility>

#include "Utilities/blocking_call.h"
#include "Utilities/main_queue.h"
#include "vo_change_pin_rules.h"

VOChangePasswordController::VOChangePasswordController(VOMainQueue* queue,
                                                       VOChangePasswordView* view,
                                                       VOBlockingCallRunner* runner,
                                                       bool hasOldPassword)
    : m_queue(queue), m_view(view), m_runner(runner), m_hasOldPassword(hasOldPassword) {}

// An okThread still waiting for the token holds m_alive weakly; once it is reset here, that
// attempt returns without touching the destroyed members.
VOChangePasswordController::~VOChangePasswordController() { m_alive.reset(); }

VOChangePasswordTexts VOChangePasswordController::textsFor(bool hasOldPassword) {
  VOChangePasswordTexts texts;
  texts.windowTitle = tr("ChangePassword Title");
  texts.description =
      hasOldPassword ? tr("ChangePassword Description") : tr("ChangePassword Description INIT");
  if (hasOldPassword) texts.oldLabel = tr("Enter Old Password");
  texts.newLabel = tr("Enter New Password");
  texts.reNewLabel = tr("Re-Enter New Password");
  texts.okButton = tr("OK");
  texts.cancelButton = tr("Cancel");
  return texts;
}

bool VOChangePasswordController::setToken(std::shared_ptr<VOToken> token) {
  m_token = std::move(token);
  return true;
}

bool VOChangePasswordController::changePassword(VOSheetRegistration::EndFunction end,
                                                const QString& context) {
  // The token is tested first, because begin would otherwise leave a registration pending for a
  // sheet that never opens.
  if (m_token == nullptr || !m_registration.begin(std::move(end), context)) return false;
  const uint64_t generation = ++m_generation;
  m_queue->postGuarded(m_alive, [this, generation] {
    // If the opening got number 5 and a stop ran before this, m_generation is 6 and the sheet is
    // not shown.
    if (generation == m_generation && m_registration.isPending()) showChangeWindow();
  });
  return true;
}

void VOChangePasswordController::showChangeWindow() {
  const VOChangePasswordTexts texts = textsFor(m_hasOldPassword);
  m_view->setWorking(false);
  m_view->clearFields();
  m_view->beginSheet(texts);
  m_view->setMainWindowTitle(texts.windowTitle);
  // Comes after clearFields, since OK is worked out from what the fields hold now.
  setOkBtnEnable();
}

void VOChangePasswordController::setOkBtnEnable() {
  const QString oldPin = m_hasOldPassword ? m_view->oldPassword() : QString();
  m_view->setOkEnabled(VOChangePinRules::okEnabled(m_formatter,
                                                   m_hasOldPassword ? &oldPin : nullptr,
                                                   m_view->newPassword(), m_view->reNewPassword()));
}

void VOChangePasswordController::fieldsEdited() {
  if (m_registration.isPending()) setOkBtnEnable();
}

void VOChangePasswordController::ok() {
  if (!m_registration.isPending()) return;
  // Switched off before the attempt is queued, so a second click does not queue another;
  // okThread's test of m_stopFlag catches one that still gets through.
  m_view->setOkEnabled(false);
  const uint64_t generation = m_generation;
  m_queue->postGuarded(m_alive, [this, generation] {
    if (generation == m_generation) okThread();
  });
}

void VOChangePasswordController::okThread() {
  if (!m_registration.isPending() || m_token == nullptr || m_stopFlag != 0) return;
  m_stopFlag = 1;
  const QString newPin = m_view->newPassword();
  QString message = VOChangePinRules::precheck(newPin, m_view->reNewPassword());
  VOAlertText text{tr("ChangePassword Title"), QString(), VOAlertKind::kWarning, QString()};
  bool closes = false;
  // A message from precheck skips the token altogether and leaves closes false, so the user can
  // correct the new PIN in the same sheet.
  if (message.isEmpty()) {
    const QString oldPin =
        VOChangePinRules::oldPinForAttempt(m_hasOldPassword, m_view->oldPassword());
    // The controller may be destroyed while run handles events, so what is needed before the check
    // of alive is copied to locals.
    const std::shared_ptr<VOToken> token = m_token;
    const uint64_t generation = m_generation;
    const std::weak_ptr<bool> alive = m_alive;
    // The token may wait for its button: the main thread keeps handling
    // events meanwhile, the sheet disabled.
    m_view->setWorking(true);
    const CK_SLOT_ID slotId = token->getSlot().getSlotId();
    const std::function<void(CK_SLOT_ID, bool)> busy = m_busyHandler;
    if (busy) busy(slotId, true);
    const int code =
        m_runner->run([token, oldPin, newPin] { return token->changePassword(oldPin, newPin); });
    // Reported before the early return below, so the slot does not stay marked busy when the
    // result is dropped.
    if (busy) busy(slotId, false);
    // The sheet may have been closed (its token removed) or opened again
    // while the token worked: this attempt's result is then nobody's.
    if (alive.lock() == nullptr || generation != m_generation) return;
    m_view->setWorking(false);
    // The rules read the tries left only for an incorrect PIN, so 0 stands in for the other codes.
    const int64_t retries = code == kResultPinIncorrect ? token->getRetryTimes() : 0;
    closes = VOChangePinRules::getChangeErr(code, retries, token->getLastResult(),
                                            token->reachedToken(), &message, &text.details);
    text.kind = VOChangePinRules::kindOf(code, retries, token->getLastResult());
  }
  if (message.isEmpty()) {
    // A cancelled change closes the sheet without an alert.
    stop();
    return;
  }
  text.message = message;
  // A wrong PIN with 3 tries left gives closes false and code 1001, which keeps the sheet; with 0
  // left it gives true and 1000, which ends it.
  m_view->showAlert(text, tr("OK"), closes ? kFirstButton : kTryAgainButton);
}

void VOChangePasswordController::methodDidEnd(int returnCode) {
  if (returnCode == kFirstButton) {
    stop();
  } else {
    m_view->clearFields();
    setOkBtnEnable();
  }
  // stop has only queued its work, so the flag is already 0 when that runs and it does not come
  // back here.
  m_stopFlag = 0;
  m_view->closeAlert();
}

void VOChangePasswordController::stop() {
  m_queue->postGuarded(m_alive, [this] {
    if (!m_registration.isPending()) return;
    m_view->setMainWindowTitle(tr("App Title"));
    // Ends an attempt still in progress: 0 is not kFirstButton, so this clears m_stopFlag and
    // takes the alert away without calling stop again.
    if (m_stopFlag != 0) methodDidEnd(0);
    // From here a queued okThread, or one waiting for the token, finds a different number and
    // gives up.
    ++m_generation;
    m_view->setWorking(false);
    m_view->endSheet();
    m_view->clearFields();
    setOkBtnEnable();
    m_registration.end(0);
  });
}
