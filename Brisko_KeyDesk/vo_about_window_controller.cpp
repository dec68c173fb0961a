/*
 * Runs the About sheet through a view interface, with the registration holding the caller's end
 * function from showAboutWindow until stop.
 */
#include "vo_about_window_controller.h"

#include <utility>

VOAboutTexts VOAboutWindowController::texts() {
  VOAboutTexts texts;
  texts.windowTitle = tr("About");
  texts.name = tr("App Title");
  texts.version = tr("Version %1").arg(QCoreApplication::applicationVersion());
  texts.description = tr("Lists the USB Keys and their certificates.");
  texts.okButton = tr("OK");
  return texts;
}

bool VOAboutWindowController::showAboutWindow(VOSheetRegistration::EndFunction end,
                                              const QString& context) {
  // A refused registration returns before the view is touched.
  if (!m_registration.begin(std::move(end), context)) return false;
  m_view->beginSheet(texts());
  return true;
}

void VOAboutWindowController::stop() {
  if (!m_registration.isPending()) return;
  m_view->setMainWindowTitle(tr("App Title"));
  m_view->endSheet();
  // Reported last, so the end function finds the sheet closed already.
  m_registration.end(0);
}
