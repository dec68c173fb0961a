/*
 * Renames a token through a sheet whose OK button follows the length of the typed name.
 * changeTokenName registers and opens the sheet, ok queues okThread, which asks the token and
 * shows the result, and the end of that alert closes the sheet through methodDidEnd and stop.
 * m_stopFlag is 0 before an attempt, 1 once okThread has begun it, and 2 when stop ends the sheet
 * during one.
 */
#include "vo_change_token_name_controller.h"

#include <utility>

#include "Utilities/PKCS11/vo_p11_tables.h"
#include "Utilities/main_queue.h"

bool VONameFormatter::isPartialStringValid(const QString& proposed) {
  // An empty or an overlong text returns before the delegate is told, so neither changes the OK
  // button from here.
  if (proposed.isEmpty()) return true;
  if (proposed.size() > maxlen) return false;
  if (m_delegate != nullptr) {
    if (proposed.size() < minlen)
      m_delegate->LengthNotMeet(this);
    else
      m_delegate->LengthMeet(this);
  }
  return true;
}

VOChangeTokenNameController::VOChangeTokenNameController(VOMainQueue* queue,
                                                         VOChangeTokenNameView* view)
    : m_queue(queue), m_view(view) {}

VOChangeTokenNameController::~VOChangeTokenNameController() { m_alive.reset(); }

VOChangeTokenNameTexts VOChangeTokenNameController::texts() {
  return {tr("ChangeName Title"), tr("OK"), tr("Cancel"), tr("Rename USB Key")};
}

bool VOChangeTokenNameController::isNameAccepted(const QString& text) {
  // The limit counts UTF-8 bytes, not characters: five Chinese characters take 15. A text that
  // trimmedName leaves empty has 0 bytes and is refused.
  const qsizetype bytes = trimmedName(text).toUtf8().size();
  return bytes >= 1 && bytes <= kMaxNameBytes;
}

QString VOChangeTokenNameController::tooLong() {
  return tr("A name has at most %1 bytes: a letter or digit takes 1, a Chinese character 3.")
      .arg(kMaxNameBytes);
}

QString VOChangeTokenNameController::nameProblem(const QString& text) {
  // An empty name gives no message here although isNameAccepted refuses it, so OK is then off
  // without a complaint.
  return trimmedName(text).toUtf8().size() > kMaxNameBytes ? tooLong() : QString();
}

bool VOChangeTokenNameController::setToken(std::shared_ptr<VOToken> token) {
  m_token = std::move(token);
  return true;
}

bool VOChangeTokenNameController::changeTokenName(VOSheetRegistration::EndFunction end,
                                                  const QString& context) {
  // Without a token, begin is not called and no registration is left behind.
  if (m_token == nullptr || !m_registration.begin(std::move(end), context)) return false;
  m_view->clearName();
  m_view->beginSheet(texts());
  m_view->setOkEnabled(false);
  return true;
}

void VOChangeTokenNameController::controlTextDidChange() {
  m_view->setOkEnabled(isNameAccepted(m_view->tokenName()));
}

void VOChangeTokenNameController::LengthMeet(VONameFormatter* /*formatter*/) {
  // m_bUnderFormatter holds the last report, so the view is called only when the length crosses
  // the minimum.
  if (m_bUnderFormatter) return;
  m_bUnderFormatter = true;
  m_view->setOkEnabled(true);
}

void VOChangeTokenNameController::LengthNotMeet(VONameFormatter* /*formatter*/) {
  if (!m_bUnderFormatter) return;
  m_bUnderFormatter = false;
  m_view->setOkEnabled(false);
}

void VOChangeTokenNameController::ok() {
  if (!m_registration.isPending() || m_stopFlag != 0) return;
  // Pressed once per rename: the alert ends the sheet.
  m_view->setOkEnabled(false);
  m_queue->postGuarded(m_alive, [this] { okThread(); });
}

void VOChangeTokenNameController::okThread() {
  // Tested again because the sheet may have ended between the click and this queued call.
  if (!m_registration.isPending() || m_token == nullptr) return;
  m_stopFlag = 1;
  // Trimmed just as isNameAccepted measured it, so the token gets the name whose length was
  // checked.
  const int code = m_token->changeTokenName(trimmedName(m_view->tokenName()));
  VOAlertText text{tr("Rename USB Key"), tr("Change USB Key Name Successfully!"),
                   VOAlertKind::kInformation, {}};
  if (code != kResultSuccess) {
    text.message = tr("Change USB Key Name Failed!");
    text.kind = VOAlertKind::kCritical;
    text.details = VOResultName(m_token->getLastResult());
  }
  m_view->showAlert(text, tr("OK"));
}

void VOChangeTokenNameController::methodDidEnd(int /*returnCode*/) {
  // A value of 2 means that stop is already ending the sheet, so an alert end arriving then must
  // not start it again. Otherwise the flag goes back to 0 before stop, which then leaves the alert
  // to the call below.
  if (m_stopFlag != 2) {
    m_stopFlag = 0;
    // Set after a failed rename as well as a successful one.
    m_changeRet = kRefreshRequested;
    stop();
  }
  m_view->closeAlert();
}

void VOChangeTokenNameController::cancel() {
  m_queue->postGuarded(m_alive, [this] { stop(); });
}

void VOChangeTokenNameController::stop() {
  if (!m_registration.isPending()) return;
  m_view->setMainWindowTitle(tr("App Title"));
  m_view->clearName();
  // Matches the disabled OK of the next opening; left true, it would make LengthMeet ignore the
  // first name that is long enough.
  m_bUnderFormatter = false;
  if (m_stopFlag != 0) {
    // Set before closeAlert, so that a methodDidEnd arriving from it does not enter stop a second
    // time.
    m_stopFlag = 2;
    m_view->closeAlert();
  }
  m_view->endSheet();
  m_registration.end(m_changeRet);
}
