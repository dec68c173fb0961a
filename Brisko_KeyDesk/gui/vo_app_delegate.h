// The application delegate: the controller of the main window. It starts
// the application (window, texts, slot monitoring, the right-click
// filter), runs the five buttons on the outline's selection, opens the
// sheets through the dialog table's one-dialog rule, queues the forced PIN
// change of an inserted token behind any open dialog, and starts the
// browser command on every insertion. What it decides lives in the core's
// display-free classes; it only wires them to the widgets.
#ifndef BRISKO_KEYDESK_GUI_VO_APP_DELEGATE_H
#define BRISKO_KEYDESK_GUI_VO_APP_DELEGATE_H

#include <memory>

#include <QIcon>
#include <QObject>
#include <QPointer>

#include "gui/vo_alert.h"
#include "gui/vo_certificate_dialog.h"
#include "gui/vo_change_token_name_sheet.h"
#include "vo_dialog_table.h"
#include "vo_sheet_registration.h"

class VOAboutSheet;
class VOBlockingCallRunner;
class VOBrowserLauncher;
class VOCertInfoSheet;
class VOCertTableModel;
class VOChangePasswordSheet;
class VOMainQueue;
class VOMainWindow;
class VONodeData;
class VORightClickFilter;
class VOTokenList;
class VOTokenOutlineModel;

class VOAppDelegate : public QObject {
  Q_OBJECT

 public:
  // The queue, the token list and the launcher must outlive the delegate.
  VOAppDelegate(VOMainQueue* queue, VOTokenList* tokens, VOBrowserLauncher* launcher,
                QObject* parent = nullptr);
  ~VOAppDelegate() override;

  // The application's icon: the desktop theme's, else the one built in.
  static QIcon applicationIcon();

  // The launch sequence; the window is shown at its end. False when slot
  // monitoring could not start (no module bound).
  bool applicationDidFinishLaunching();
  // Its two halves: the window, shown at once and saying that it looks for
  // USB Keys; and, once the module is bound, the slot monitoring.
  void showWindow();
  bool startMonitoring();

  // The buttons' actions, on the outline's selection.
  void refresh();
  void showCert();
  void changePassword();
  void changeTokenName();
  void showAboutWindow();
  // The end report of every dialog.
  void funEnd(int returnCode, const QString& key);

  VOMainWindow* window() const { return m_window.get(); }
  VOTokenOutlineModel* outlineModel() const { return m_outlineModel.get(); }
  VOCertTableModel* tableModel() const { return m_tableModel.get(); }
  VODialogTable& dialogs() { return m_dialogs; }
  VOChangePasswordSheet* changeWithPassword() const { return m_changeWithPassword; }
  VOChangePasswordSheet* changeWithOutPassword() const { return m_changeWithOutPassword; }
  VOCertInfoSheet* certInfo() const { return m_certInfo; }
  VOAboutSheet* about() const { return m_about; }
  // The newest rename sheet and certificate panel, while they exist.
  VOChangeTokenNameSheet* renameSheet() const { return m_rename; }
  VOCertificateDialog* certPanel() const { return m_certPanel; }
  const VOAlert& lockedAlert() const { return m_alert; }
  VORightClickFilter* rightClickFilter() const { return m_rightClickFilter.get(); }

 private:
  const VONodeData* selectedNode() const;
  // One selection over both views: what the user chose in either is
  // highlighted in both, kept over every change of the list, and the
  // buttons follow it.
  void outlineSelectionChanged();
  void tableSelectionChanged();
  void selectItem(const QString& slotKey, const QString& certIndex);
  void updateButtons();
  void itemActivated();
  VOSheetRegistration::EndFunction endFunction();
  void forcedPinChange(const QString& key);
  void openChangePassword(bool withOldPassword, const QString& key);
  void showCertThread();
  void showKeyLocked();

  VOMainQueue* m_queue;
  VOTokenList* m_tokens;
  VOBrowserLauncher* m_launcher;
  VODialogTable m_dialogs;
  std::unique_ptr<VOBlockingCallRunner> m_runner;
  std::unique_ptr<VOTokenOutlineModel> m_outlineModel;
  std::unique_ptr<VOCertTableModel> m_tableModel;
  std::unique_ptr<VOMainWindow> m_window;
  std::unique_ptr<VORightClickFilter> m_rightClickFilter;
  // Children of the window.
  VOChangePasswordSheet* m_changeWithPassword = nullptr;
  VOChangePasswordSheet* m_changeWithOutPassword = nullptr;
  VOCertInfoSheet* m_certInfo = nullptr;
  VOAboutSheet* m_about = nullptr;
  QPointer<VOChangeTokenNameSheet> m_rename;
  QPointer<VOCertificateDialog> m_certPanel;
  VOAlert m_alert;
  // The item the user chose last: its token's key and its certificate's
  // index (empty for a token).
  QString m_wantedSlot;
  QString m_wantedCert;
  // A button that lost the focus by being disabled, and where the focus
  // went then.
  QPointer<QWidget> m_focusLostBy;
  QPointer<QWidget> m_focusMovedTo;
  bool m_syncing = false;
  bool m_listChanging = false;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
