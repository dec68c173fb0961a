// The About sheet's window ("VOAboutWindowController"): the application's
// icon, name, version and purpose, and an OK button.
#ifndef BRISKO_KEYDESK_GUI_VO_ABOUT_SHEET_H
#define BRISKO_KEYDESK_GUI_VO_ABOUT_SHEET_H

#include <memory>

#include "gui/vo_sheet.h"
#include "vo_about_window_controller.h"

class QLabel;
class QPushButton;

// The sheet is the view of the controller it owns: VOAboutView's calls are met by forwarding to
// the VOSheet members of the same names.
class VOAboutSheet : public VOSheet, public VOAboutView {
  Q_OBJECT

 public:
  explicit VOAboutSheet(QMainWindow* window);
  ~VOAboutSheet() override;

  VOAboutWindowController& controller() { return *m_controller; }

  void beginSheet(const VOAboutTexts& texts) override;
  void endSheet() override { VOSheet::endSheet(); }
  void setMainWindowTitle(const QString& title) override { VOSheet::setMainWindowTitle(title); }

 private:
  // The widgets are children in Qt's object tree and are deleted with it; the controller alone is
  // owned through its pointer.
  QLabel* m_icon;
  QLabel* m_name;
  QLabel* m_version;
  QLabel* m_description;
  QPushButton* m_btnOk;
  std::unique_ptr<VOAboutWindowController> m_controller;
};

#endif
