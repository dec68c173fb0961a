/*
 * Puts one certificate's details in a sheet on the main window, or an alert when there is no
 * certificate. showCertificate registers the end function at once and leaves the drawing to the
 * main queue. stop, reached from closeWindow or from an alert's first button, gives the main
 * window its title back, removes the sheet and ends the registration with code 0.
 */
#include "vo_cert_info_controller.h"

#include <utility>

#include "Utilities/main_queue.h"

namespace {

// A looked-up text with %1, %2 ... filled in; a key shown as itself, which
// has no such places, stays as it is.
QString Filled(QString text, const QString& first, const QString& second) {
  // With "%1 to %2", 2024-3-7 and 2026-3-7 the result is "2024-3-7 to 2026-3-7".
  if (text.contains(QLatin1String("%1"))) text.replace(QLatin1String("%1"), first);
  if (text.contains(QLatin1String("%2"))) text.replace(QLatin1String("%2"), second);
  return text;
}

}  // namespace

VOCertInfoController::VOCertInfoController(VOMainQueue* queue, VOCertInfoView* view)
    : m_queue(queue), m_view(view) {}

VOCertInfoTexts VOCertInfoController::textsFor(const VOCertInfo& cert) {
  VOCertInfoTexts texts;
  texts.windowTitle = tr("Show Cert Title");
  texts.closeButton = tr("Close");
  texts.box = tr("Show Certificate Infomation");
  texts.serialNumberLabel = tr("SerialNumber");
  texts.issuerLabel = tr("IssuerName");
  texts.subjectLabel = tr("SubjectName");
  texts.usefulLifeLabel = tr("Useful life");
  texts.serialNumber = cert.getSerialNumber();
  texts.issuerName = cert.getIssureName();
  texts.subjectName = cert.getSubjectName();
  texts.usefulLife = Filled(tr("show useful"), cert.getNotBefore(), cert.getNotAfter());
  return texts;
}

bool VOCertInfoController::showCertificate(std::shared_ptr<const VOCertInfo> cert,
                                           VOSheetRegistration::EndFunction end,
                                           const QString& context) {
  const bool registered = m_registration.begin(std::move(end), context);
  // The captured copy of the shared pointer keeps the certificate alive until the queue gets to
  // it.
  m_queue->post([this, cert] { showCertificateThread(cert); });
  return registered;
}

void VOCertInfoController::showCertificateThread(const std::shared_ptr<const VOCertInfo>& cert) {
  if (cert == nullptr) {
    // The button's title is the same in every language.
    m_view->showAlert({tr("Show Cert Title"), tr("There was not cert!"), VOAlertKind::kWarning, {}},
                      QStringLiteral("OK"));
    return;
  }
  const VOCertInfoTexts texts = textsFor(*cert);
  m_view->beginSheet(texts);
  m_view->setMainWindowTitle(texts.windowTitle);
}

void VOCertInfoController::methodDidEnd(int returnCode) {
  if (returnCode == kFirstButton) stop();
}

void VOCertInfoController::stop() {
  // After the no-certificate alert a pending registration comes through here too, though no sheet
  // was begun, so endSheet must cope with having nothing to remove.
  if (!m_registration.isPending()) return;
  m_view->setMainWindowTitle(tr("App Title"));
  m_view->endSheet();
  m_registration.end(0);
}
