// An alert begun as a sheet: a window-modal message box on the window that
// raised it, with one button, whose end is reported once, asynchronously.
#ifndef BRISKO_KEYDESK_GUI_VO_ALERT_H
#define BRISKO_KEYDESK_GUI_VO_ALERT_H

#include <functional>

#include <QMessageBox>
#include <QPointer>
#include <QString>

#include "vo_sheet_registration.h"

class VOAlert {
 public:
  VOAlert() = default;
  ~VOAlert();
  VOAlert(const VOAlert&) = delete;
  VOAlert& operator=(const VOAlert&) = delete;

  // Shows the alert on the parent; ended(returnCode) runs once its button
  // (or Escape) has closed it. An alert still up is taken away first.
  void show(QWidget* parent, const VOAlertText& text, const QString& button, int returnCode,
            std::function<void(int)> ended);
  // Takes the alert away without reporting its end.
  void close();
  QMessageBox* box() const { return m_box; }

 private:
  QPointer<QMessageBox> m_box;
};

#endif
