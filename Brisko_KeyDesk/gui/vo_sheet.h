// A sheet: a window-modal dialog on the main window. Escape and the
// window's close button go to the controller as its Cancel would, and the
// controller alone takes the sheet away.
#ifndef BRISKO_KEYDESK_GUI_VO_SHEET_H
#define BRISKO_KEYDESK_GUI_VO_SHEET_H

#include <functional>
#include <initializer_list>
#include <vector>

#include <QDialog>

class QBoxLayout;
class QLabel;
class QMainWindow;
class QPushButton;

// Sizes a window by its layout: the layout's size hint, at least the
// preferred size given, at most what the screen leaves free around it.
void VOFitToScreen(QWidget* window, QSize preferred = QSize());

class VOSheet : public QDialog {
  Q_OBJECT

 public:
  VOSheet(QMainWindow* window, const QString& objectName);

  // What Escape and the close button do.
  void setCancel(std::function<void()> cancel) { m_cancel = std::move(cancel); }
  void beginSheet();
  void endSheet();
  void setMainWindowTitle(const QString& title);
  QMainWindow* mainWindow() const { return m_window; }
  // How often the sheet has been taken away.
  int endCount() const { return m_endCount; }

  void reject() override;

 protected:
  // The row of buttons at the sheet's bottom right, named as given; the
  // first is the default button.
  std::vector<QPushButton*> addButtonRow(QBoxLayout* layout,
                                         std::initializer_list<const char*> names);
  // A line under a field that says why the field refused an edit; hidden
  // while it has nothing to say.
  QLabel* hintLabel(const char* name);
  static void setHint(QLabel* hint, const QString& text);

 private:
  QMainWindow* m_window;
  std::function<void()> m_cancel;
  int m_endCount = 0;
};

#endif
