// The certificate panel: what a desktop's certificate viewer shows of a
// certificate (names, serial, validity, key, signature algorithm,
// fingerprints and extensions), as a window-modal dialog on the main
// window. A new one for every certificate; it deletes itself once closed.
#ifndef BRISKO_KEYDESK_GUI_VO_CERTIFICATE_DIALOG_H
#define BRISKO_KEYDESK_GUI_VO_CERTIFICATE_DIALOG_H

#include <QCoreApplication>
#include <QDialog>

#include "vo_cert_info.h"

class QFormLayout;

class VOCertificateDialog : public QDialog {
  Q_OBJECT

 public:
  VOCertificateDialog(QWidget* window, const VOCertInfo& cert);

  // The text of the extensions' field: one paragraph per extension.
  static QString extensionsText(const VOCertDetails& details);

 private:
  void addRow(QFormLayout* form, const char* name, const QString& label, const QString& value);
};

#endif
