// The About sheet without its drawing: the registration, the texts it
// shows, and its end, which its OK button or the main window brings.
#ifndef BRISKO_KEYDESK_VO_ABOUT_WINDOW_CONTROLLER_H
#define BRISKO_KEYDESK_VO_ABOUT_WINDOW_CONTROLLER_H

#include <QCoreApplication>
#include <QString>

#include "vo_sheet_registration.h"

struct VOAboutTexts {
  QString windowTitle;
  QString name;         // the application's title
  QString version;
  QString description;
  QString okButton;
};

class VOAboutView {
 public:
  virtual ~VOAboutView() = default;
  virtual void beginSheet(const VOAboutTexts& texts) = 0;
  virtual void endSheet() = 0;
  virtual void setMainWindowTitle(const QString& title) = 0;
};

class VOAboutWindowController {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  explicit VOAboutWindowController(VOAboutView* view) : m_view(view) {}

  // Registers and shows the sheet when an end function is given and
  // nothing is pending.
  bool showAboutWindow(VOSheetRegistration::EndFunction end, const QString& context);
  void ok() { stop(); }
  // Closes the sheet and reports completion code 0; nothing when idle.
  void stop();
  bool isRegistered() const { return m_registration.isPending(); }

  static VOAboutTexts texts();

 private:
  VOAboutView* m_view;
  VOSheetRegistration m_registration;
};

#endif
