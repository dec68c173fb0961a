// The certificate-details sheet's window ("certView"): serial number,
// issuer, subject and validity of a certificate, and a Close button.
#ifndef BRISKO_KEYDESK_GUI_VO_CERT_INFO_SHEET_H
#define BRISKO_KEYDESK_GUI_VO_CERT_INFO_SHEET_H

#include <memory>

#include "gui/vo_alert.h"
#include "gui/vo_sheet.h"
#include "vo_cert_info_controller.h"

class QGroupBox;
class QLabel;
class QPushButton;

// One object is both the window and the view its controller talks to, which is why the constructor
// passes "this" to the controller.
class VOCertInfoSheet : public VOSheet, public VOCertInfoView {
  Q_OBJECT

 public:
  VOCertInfoSheet(QMainWindow* window, VOMainQueue* queue);
  ~VOCertInfoSheet() override;

  // Valid from the end of the constructor until the destructor resets the pointer.
  VOCertInfoController& controller() { return *m_controller; }
  const VOAlert& alert() const { return m_alert; }

  // VOCertInfoView
  void beginSheet(const VOCertInfoTexts& texts) override;
  void showAlert(const VOAlertText& text, const QString& button) override;
  // The qualified call reaches the base's version; unqualified, it would call itself without end.
  void endSheet() override { VOSheet::endSheet(); }
  void setMainWindowTitle(const QString& title) override { VOSheet::setMainWindowTitle(title); }

 private:
  // The widgets are owned by their Qt parents, so these plain pointers are not deleted here.
  QPushButton* m_closeButton;
  QLabel* m_snTextFieldCell;
  QLabel* m_issureTextFieldCell;
  QLabel* m_subjectTextFieldCell;
  QLabel* m_usefulLifeTextFieldCell;
  QGroupBox* m_certInfoBox;
  QLabel* m_serialNumber;
  QLabel* m_issureName;
  QLabel* m_subjectName;
  QLabel* m_usefulLife;
  VOAlert m_alert;
  // Owned here, and reset explicitly in the destructor once the alert is closed.
  std::unique_ptr<VOCertInfoController> m_controller;
};

#endif
