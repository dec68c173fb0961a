// The main window: the token outline, the certificate table in its box and
// the five buttons. It draws and forwards; the application delegate acts.
#ifndef BRISKO_KEYDESK_GUI_VO_MAIN_WINDOW_H
#define BRISKO_KEYDESK_GUI_VO_MAIN_WINDOW_H

#include <QMainWindow>

class QAbstractItemModel;
class QGroupBox;
class QPushButton;
class QTableView;
class QTreeView;

class VOMainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit VOMainWindow(QWidget* parent = nullptr);

  // The texts of the window, its box and its buttons.
  void setTexts();
  // Sized by the layout with its texts, within the screen.
  void fitToScreen();
  void setModels(QAbstractItemModel* outline, QAbstractItemModel* table);
  // All five buttons, About included.
  void setButtonEnable(bool enabled);
  // While the module starts: a line that says the window looks for USB Keys.
  void setSearching(bool searching);

  QPushButton* m_refreshButton;
  QPushButton* m_showCertButton;
  QPushButton* m_changePasswordButton;
  QPushButton* m_changeTokenNameButton;
  QPushButton* m_showAboutWin;
  QGroupBox* m_certBox;
  QTableView* m_tokenView;
  QTreeView* m_outlineView;
};

#endif
