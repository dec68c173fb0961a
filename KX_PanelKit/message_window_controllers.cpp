/*
 * Fills two message windows with texts in the requested language and shows them. Both rezaZU
 * methods go through takeText first, then part ways: one blocks in a modal loop, the other returns
 * with its window open.
 */
#include "message_window_controllers.h"

void MessageWindowController::takeText(int64_t languageId, uint64_t id, const char* english,
                                       uint64_t titleId, const char* englishTitle) {
  m_langId = languageId;
  m_strMsg = setStringValueforKey(english, id, static_cast<uint64_t>(languageId));
  // The window is loaded before its title and message are set; later calls skip the loading and
  // replace the texts.
  ensureWindowLoaded();
  m_view->SetTitle(setStringValueforKey(englishTitle, titleId, static_cast<uint64_t>(languageId)));
  m_view->SetMessage(m_strMsg);
}

void PressConfirmController::rezaZU(const std::string& /*message*/, int64_t languageId) {
  takeText(languageId, 1015,
           "Please click 'OK' on keyboard of the Vadodave Rudezuv ORO-Rurive,\n otherwise click "
           "'C' to cancel.",
           1016, "Confirm on the key");
  m_view->RunModal();
}

void PressConfirmController::closeWindow() {
  m_view->CloseWindow();
  // Ends the modal loop in which rezaZU is waiting, so that its caller can go on.
  m_view->AbortModal();
}

void WaitingController::rezaZU(const std::string& /*message*/, int64_t languageId) {
  takeText(languageId, 2022,
           "The DOvo is in operation now, please wait...\r\n\r\nDO NOT remove the DOvo!", 2023,
           "Please wait");
  m_view->Show();
}
