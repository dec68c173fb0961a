// The certificate-details sheet without its drawing: the registration, the
// texts it shows for a certificate, the alert when there is none, and its
// end. The window layer draws through VOCertInfoView.
#ifndef BRISKO_KEYDESK_VO_CERT_INFO_CONTROLLER_H
#define BRISKO_KEYDESK_VO_CERT_INFO_CONTROLLER_H

#include <memory>

#include <QCoreApplication>
#include <QString>

#include "vo_cert_info.h"
#include "vo_sheet_registration.h"

class VOMainQueue;

// Everything the sheet shows, already looked up.
struct VOCertInfoTexts {
  QString windowTitle;  // also the main window's title while the sheet is up
  QString closeButton;
  QString box;
  QString serialNumberLabel, issuerLabel, subjectLabel, usefulLifeLabel;
  QString serialNumber, issuerName, subjectName, usefulLife;
};

class VOCertInfoView {
 public:
  virtual ~VOCertInfoView() = default;
  // The sheet on the main window, its Close button focused.
  virtual void beginSheet(const VOCertInfoTexts& texts) = 0;
  // An alert on the main window; its end comes back through methodDidEnd.
  virtual void showAlert(const VOAlertText& text, const QString& button) = 0;
  virtual void endSheet() = 0;
  virtual void setMainWindowTitle(const QString& title) = 0;
};

class VOCertInfoController {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  // The return code of an alert's first button.
  static constexpr int kFirstButton = 1000;

  VOCertInfoController(VOMainQueue* queue, VOCertInfoView* view);

  // Registers (true) when an end function is given and nothing is pending;
  // in every case the certificate, or the no-certificate alert, is shown
  // from the main queue.
  bool showCertificate(std::shared_ptr<const VOCertInfo> cert, VOSheetRegistration::EndFunction end,
                       const QString& context);
  void closeWindow() { stop(); }
  void methodDidEnd(int returnCode);
  // Ends an open sheet and reports completion code 0; nothing when idle.
  void stop();
  bool isRegistered() const { return m_registration.isPending(); }

  static VOCertInfoTexts textsFor(const VOCertInfo& cert);

 private:
  void showCertificateThread(const std::shared_ptr<const VOCertInfo>& cert);

  VOMainQueue* m_queue;
  VOCertInfoView* m_view;
  VOSheetRegistration m_registration;
};

#endif
