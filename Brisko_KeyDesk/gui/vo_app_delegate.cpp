/*
 * Joins the main window, the token list and the dialogs. Clicks, selections and list signals
 * arrive in the slots here; the user's choice is kept as m_wantedSlot and m_wantedCert, from which
 * selectItem() sets both views, also after the list has changed, and updateButtons() then follows
 * the selection. Dialogs of a token are entered in m_dialogs under the token's slot key with a
 * function that stops them, and sheets report their end through funEnd(). showWindow() must come
 * first, since it creates the models, window and sheets the other methods use.
 */
#include "gui/vo_app_delegate.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>
#include <QTreeView>

#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/blocking_call.h"
#include "Utilities/main_queue.h"
#include "gui/vo_about_sheet.h"
#include "gui/vo_cert_info_sheet.h"
#include "gui/vo_cert_table_model.h"
#include "gui/vo_certificate_dialog.h"
#include "gui/vo_change_password_sheet.h"
#include "gui/vo_change_token_name_sheet.h"
#include "gui/vo_main_window.h"
#include "gui/vo_right_click_filter.h"
#include "gui/vo_token_outline_model.h"
#include "vo_browser_launcher.h"
#include "vo_token_list.h"

namespace {

// Looks the text up in the "KeyDesk" translation context; a text without a translation comes back
// unchanged.
QString T(const char* text) { return QCoreApplication::translate("KeyDesk", text); }

// The certificate-details sheet is for the 65-byte elliptic-curve points
// (the token's SM2 keys); every other certificate goes to the panel.
const QString kDetailsSheetModule = QStringLiteral("65");

}  // namespace

// The queue, token list and launcher are borrowed, not owned. The launcher may be null; the other
// two are used without a test.
VOAppDelegate::VOAppDelegate(VOMainQueue* queue, VOTokenList* tokens, VOBrowserLauncher* launcher,
                             QObject* parent)
    : QObject(parent),
      m_queue(queue),
      m_tokens(tokens),
      m_launcher(launcher),
      m_dialogs(queue),
      m_runner(new VOLocalLoopRunner) {}

VOAppDelegate::~VOAppDelegate() {
  // First of all, so that work still queued under m_alive and late end callbacks from sheets do
  // nothing while the rest is taken down.
  m_alive.reset();
  m_alert.close();
  if (m_rightClickFilter != nullptr) qApp->removeEventFilter(m_rightClickFilter.get());
  // The sheets, children of the window, go with it, before the models.
  m_window.reset();
}

QIcon VOAppDelegate::applicationIcon() {
  QIcon builtIn;
  // arg() replaces both places of %1, so 16 names the 16x16 picture. These files serve when the
  // icon theme has no icon of that name.
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    builtIn.addFile(QStringLiteral(":/keydesk/%1x%1/apps/Brisko_KeyDesk.png").arg(size));
  return QIcon::fromTheme(QStringLiteral("Brisko_KeyDesk"), builtIn);
}

// The window comes first: startMonitoring() uses it, and the list's signals must be connected
// before the monitor can report tokens.
bool VOAppDelegate::applicationDidFinishLaunching() {
  showWindow();
  return startMonitoring();
}

bool VOAppDelegate::startMonitoring() {
  const bool started = VOSlotMgr::getVOSlotMgr()->startMonitor(m_queue, m_tokens);
  // The search display ends even when the monitor could not be started.
  m_window->setSearching(false);
  return started;
}

void VOAppDelegate::showWindow() {
  QApplication::setWindowIcon(applicationIcon());
  m_outlineModel.reset(new VOTokenOutlineModel(m_tokens));
  m_tableModel.reset(new VOCertTableModel(m_tokens));
  m_window.reset(new VOMainWindow);
  m_window->setTexts();
  m_window->setModels(m_outlineModel.get(), m_tableModel.get());
  m_window->fitToScreen();
  m_window->setButtonEnable(false);

  VOMainWindow* window = m_window.get();
  // These sheets are made once and reused as long as the window lives. The last argument tells the
  // sheet that changes a known PIN from the one for a forced change.
  m_changeWithPassword = new VOChangePasswordSheet(window, m_queue, m_runner.get(), true);
  m_changeWithOutPassword = new VOChangePasswordSheet(window, m_queue, m_runner.get(), false);
  m_certInfo = new VOCertInfoSheet(window, m_queue);
  m_about = new VOAboutSheet(window);
  for (VOChangePasswordSheet* sheet : {m_changeWithPassword, m_changeWithOutPassword}) {
    // The list knows a slot by its id in decimal text, so slot 3 has the key "3". The handler
    // captures the list and not this object.
    sheet->controller().setBusyHandler([tokens = m_tokens](CK_SLOT_ID slotId, bool busy) {
      tokens->setSlotBusy(QString::number(static_cast<long>(slotId)), busy);
    });
  }

  connect(window->m_refreshButton, &QPushButton::clicked, this, &VOAppDelegate::refresh);
  connect(window->m_showCertButton, &QPushButton::clicked, this, &VOAppDelegate::showCert);
  connect(window->m_changePasswordButton, &QPushButton::clicked, this,
          &VOAppDelegate::changePassword);
  connect(window->m_changeTokenNameButton, &QPushButton::clicked, this,
          &VOAppDelegate::changeTokenName);
  connect(window->m_showAboutWin, &QPushButton::clicked, this, &VOAppDelegate::showAboutWindow);

  connect(m_tokens, &VOTokenList::buttonsEnabledChanged, this, &VOAppDelegate::updateButtons);
  // Selection signals between these two come from the list being replaced, not from the user.
  // Ignoring them keeps the wanted item intact until selectItem() applies it to the new list.
  connect(m_tokens, &VOTokenList::tokensAboutToChange, this, [this] { m_listChanging = true; });
  connect(m_tokens, &VOTokenList::tokensChanged, this, [this] {
    m_listChanging = false;
    selectItem(m_wantedSlot, m_wantedCert);
    updateButtons();
  });
  // Connected after setModels(), because a view gets a new selection model with its model and a
  // connection to the earlier one would be lost.
  connect(window->m_outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &VOAppDelegate::outlineSelectionChanged);
  connect(window->m_tokenView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &VOAppDelegate::tableSelectionChanged);
  // Double-click or Enter on a certificate opens it.
  connect(window->m_outlineView, &QAbstractItemView::activated, this,
          &VOAppDelegate::itemActivated);
  connect(window->m_tokenView, &QAbstractItemView::activated, this, &VOAppDelegate::itemActivated);
  // Started and left to run: the main thread goes on at once.
  connect(m_tokens, &VOTokenList::browserRequested, this, [this] {
    if (m_launcher != nullptr) m_launcher->openBankingSite();
  });
  connect(m_tokens, &VOTokenList::forcedPinChangeRequested, this,
          &VOAppDelegate::forcedPinChange);
  // The choice is forgotten if it was on this token, so a later change of the list does not select
  // the slot again by itself. The removal then goes to the dialogs under the token's key, with 0
  // as the return code.
  connect(m_tokens, &VOTokenList::tokenRemovalStarted, this, [this](const QString& key) {
    if (key == m_wantedSlot) {
      m_wantedSlot.clear();
      m_wantedCert.clear();
    }
    funEnd(0, key);
  });

  // A modal widget counts as busy even if m_dialogs did not open it, as with the alert for a
  // locked key.
  m_dialogs.setWindowBusy([] { return QApplication::activeModalWidget() != nullptr; });
  m_dialogs.setRefresh([this] { refresh(); });

  m_rightClickFilter.reset(new VORightClickFilter);
  qApp->installEventFilter(m_rightClickFilter.get());
  m_window->setSearching(true);
  m_window->show();
}

// Null when nothing is selected. Callers use the node at once and carry on with its slot key or
// certificate index, not with the pointer.
const VONodeData* VOAppDelegate::selectedNode() const {
  const QItemSelectionModel* selection = m_window->m_outlineView->selectionModel();
  if (selection == nullptr) return nullptr;
  const QModelIndexList rows = selection->selectedRows();
  return rows.isEmpty() ? nullptr : m_outlineModel->nodeAt(rows.first());
}

// Takes the tree's selection as the new choice and mirrors it in the table. A token's own item
// leaves the certificate index empty; an empty selection clears both.
void VOAppDelegate::outlineSelectionChanged() {
  if (m_syncing || m_listChanging) return;
  const VONodeData* node = selectedNode();
  m_wantedSlot = node != nullptr ? QString::number(node->getSlotId()) : QString();
  m_wantedCert = node != nullptr && !node->isContainer() ? node->getCertIndex() : QString();
  selectItem(m_wantedSlot, m_wantedCert);
  updateButtons();
}

void VOAppDelegate::tableSelectionChanged() {
  if (m_syncing || m_listChanging) return;
  const QModelIndexList rows = m_window->m_tokenView->selectionModel()->selectedRows();
  const auto& certRows = m_tokens->certRows();
  // An empty table selection is not a choice: the table also has no highlight while a token with
  // certificates is selected in the tree. The bound keeps a row that the list no longer has from
  // being read.
  if (rows.isEmpty() || rows.first().row() >= static_cast<int>(certRows.size())) return;
  const VOCertRow& row = certRows[static_cast<size_t>(rows.first().row())];
  m_wantedSlot = row.slotId;
  m_wantedCert = row.certIndex;
  selectItem(m_wantedSlot, m_wantedCert);
  updateButtons();
}

// Sets both views to one item. An empty slot key, or a slot not in the list, clears the tree; an
// empty certificate index selects the token itself.
void VOAppDelegate::selectItem(const QString& slotKey, const QString& certIndex) {
  // The changes below raise the selection signals of both views; the flag keeps their slots from
  // taking them for the user's choice and calling back in here.
  m_syncing = true;
  QModelIndex item;
  const VOTokenOutlineModel* outline = m_outlineModel.get();
  for (int row = 0; row < outline->rowCount() && !item.isValid() && !slotKey.isEmpty(); ++row) {
    const QModelIndex token = outline->index(row, 0);
    if (QString::number(outline->nodeAt(token)->getSlotId()) != slotKey) continue;
    item = token;
    for (int child = 0; child < outline->rowCount(token) && !certIndex.isEmpty(); ++child) {
      const QModelIndex cert = outline->index(child, 0, token);
      if (outline->nodeAt(cert)->getCertIndex() == certIndex) item = cert;
    }
    // A certificate that is gone leaves its token chosen.
  }
  QItemSelectionModel* outlineSelection = m_window->m_outlineView->selectionModel();
  if (item.isValid()) {
    // Whole rows, because selectedNode() relies on selectedRows(), which lists a row only when all
    // its columns are selected.
    outlineSelection->setCurrentIndex(
        item, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_window->m_outlineView->scrollTo(item);
  } else {
    outlineSelection->clearSelection();
  }
  // The table has a line for each certificate, and one for a token
  // without any; a token with certificates highlights none of them.
  int line = -1;
  const auto& rows = m_tokens->certRows();
  for (size_t at = 0; at < rows.size() && !slotKey.isEmpty(); ++at) {
    if (rows[at].slotId == slotKey && rows[at].certIndex == certIndex) line = static_cast<int>(at);
  }
  QItemSelectionModel* tableSelection = m_window->m_tokenView->selectionModel();
  if (line >= 0) {
    const QModelIndex cell = m_tableModel->index(line, 0);
    tableSelection->setCurrentIndex(cell,
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    m_window->m_tokenView->scrollTo(cell);
  } else {
    tableSelection->clearSelection();
  }
  m_syncing = false;
}

void VOAppDelegate::updateButtons() {
  const bool ready = m_tokens->buttonsEnabled();
  const VONodeData* node = selectedNode();
  // The node's slot must still be in the list: a selected item whose token has gone enables none
  // of the token buttons.
  const bool token =
      node != nullptr && m_tokens->token(QString::number(node->getSlotId())) != nullptr;
  VOMainWindow* window = m_window.get();
  // Read before the buttons change, since disabling the focused one moves the focus away.
  QWidget* focus = window->focusWidget();
  window->m_refreshButton->setEnabled(ready);
  window->m_showAboutWin->setEnabled(ready);
  // token being true implies a node, so the node is not touched when nothing is selected.
  window->m_showCertButton->setEnabled(ready && token && !node->isContainer());
  window->m_changePasswordButton->setEnabled(ready && token);
  window->m_changeTokenNameButton->setEnabled(ready && token);
  // A button disabled while it has the focus loses it to the next widget;
  // while the list is read again (after a rename, say) that is only for a
  // moment, and the first button that lost it, the one the user chose,
  // takes it back once it acts again, unless the user has moved the focus
  // meanwhile.
  if (focus != nullptr && focus != window->focusWidget() && !focus->isEnabled() &&
      qobject_cast<QPushButton*>(focus) != nullptr) {
    // If a second button loses the focus in turn, the first stays the one to get it back, while
    // m_focusMovedTo follows to the newest place.
    if (m_focusLostBy == nullptr) m_focusLostBy = focus;
    m_focusMovedTo = window->focusWidget();
  } else if (m_focusLostBy != nullptr && m_focusLostBy->isEnabled()) {
    // Focus found anywhere else means that the user moved it; it then stays there and both
    // pointers are dropped.
    if (window->focusWidget() == m_focusMovedTo) m_focusLostBy->setFocus(Qt::OtherFocusReason);
    m_focusLostBy = nullptr;
    m_focusMovedTo = nullptr;
  }
}

void VOAppDelegate::itemActivated() {
  // The button's state decides, so activating an item obeys the same rules as a click: nothing
  // happens on a token's item or while the list is not ready.
  if (m_window->m_showCertButton->isEnabled()) showCert();
}

// Sheets keep this callback, so it carries a weak reference to m_alive and does nothing once this
// object has begun to go.
VOSheetRegistration::EndFunction VOAppDelegate::endFunction() {
  std::weak_ptr<bool> alive = m_alive;
  return [this, alive](int returnCode, const QString& key) {
    if (alive.lock() != nullptr) funEnd(returnCode, key);
  };
}

void VOAppDelegate::funEnd(int returnCode, const QString& key) {
  m_dialogs.funEnd(returnCode, key);
}

void VOAppDelegate::refresh() { m_tokens->refresh(); }

void VOAppDelegate::forcedPinChange(const QString& key) { openChangePassword(false, key); }

void VOAppDelegate::changePassword() {
  const VONodeData* node = selectedNode();
  if (node == nullptr || node->getSlotId() <= 0) return;
  const QString key = QString::number(node->getSlotId());
  const auto token = m_tokens->token(key);
  if (token == nullptr) return;
  // 0 means locked, and the alert takes the place of the sheet. A count that cannot be learnt is
  // reported as 10 and so still opens the sheet.
  if (token->getRetryTimes() == 0) {
    // Posted, so the alert opens after the click's handler has returned.
    m_queue->postGuarded(m_alive, [this] { showKeyLocked(); });
    return;
  }
  openChangePassword(true, key);
}

void VOAppDelegate::openChangePassword(bool withOldPassword, const QString& key) {
  // Run at once, or behind whatever dialog is up (a forced change asked for
  // by an insertion); by its turn the token may have gone, or been read
  // again after its PIN was changed.
  m_dialogs.openTokenDialog([this, withOldPassword, key] {
    const auto token = m_tokens->token(key);
    if (token == nullptr) return false;
    if (!withOldPassword && !token->getSlot().isNeedChangePassword()) return false;
    VOChangePasswordSheet* sheet = withOldPassword ? m_changeWithPassword : m_changeWithOutPassword;
    VOChangePasswordController& controller = sheet->controller();
    controller.setToken(token);
    // Entered before the sheet starts, so its end finds the entry; a start that fails takes it out
    // again below. The reference stays good because the sheet lives as long as the window.
    m_dialogs.addCurrentClass(key, {VODialogTable::Kind::kSheet, [&controller] { controller.stop(); }});
    if (controller.changePassword(endFunction(), key)) return true;
    m_dialogs.getAndRemoveCurrentClassByKey(key, nullptr);
    // The answer tells whether a dialog was opened.
    return false;
  });
}

void VOAppDelegate::changeTokenName() {
  const VONodeData* node = selectedNode();
  if (node == nullptr || node->getSlotId() <= 0) return;
  const QString key = QString::number(node->getSlotId());
  if (m_tokens->token(key) == nullptr) return;
  m_dialogs.openTokenDialog([this, key] {
    const auto token = m_tokens->token(key);
    if (token == nullptr) return false;
    // A new sheet for each rename. The guarded pointer turns null when the sheet is deleted, which
    // the stop function and the end callback test for.
    QPointer<VOChangeTokenNameSheet> sheet = new VOChangeTokenNameSheet(m_window.get(), m_queue);
    m_rename = sheet;
    sheet->controller().setToken(token);
    m_dialogs.addCurrentClass(key, {VODialogTable::Kind::kSheet, [sheet] {
                                      if (sheet != nullptr) sheet->controller().stop();
                                    }});
    VOSheetRegistration::EndFunction end = endFunction();
    // A rename sheet serves once.
    const bool opened = sheet->controller().changeTokenName(
        [end, sheet](int returnCode, const QString& context) {
          // Deleted later, not at once, because this callback is called from the sheet's own
          // controller.
          if (sheet != nullptr) sheet->deleteLater();
          end(returnCode, context);
        },
        key);
    if (opened) return true;
    m_dialogs.getAndRemoveCurrentClassByKey(key, nullptr);
    sheet->deleteLater();
    return false;
  });
}

void VOAppDelegate::showCert() {
  // Posted, so that the dialog opens from the event loop and not inside the click or activation
  // that asked for it. showCertThread() runs on the main queue, not on a thread of its own.
  m_queue->postGuarded(m_alive, [this] { showCertThread(); });
}

void VOAppDelegate::showCertThread() {
  const VONodeData* node = selectedNode();
  if (node == nullptr) return;
  const QString index = node->getCertIndex();
  const VOCertRow* found = nullptr;
  for (const VOCertRow& row : m_tokens->certRows()) {
    if (row.certIndex == index) {
      found = &row;
      break;
    }
  }
  // A token's item matches no row.
  if (found == nullptr) return;
  // A copy, because the dialog may have to wait its turn, and by then the list may have been read
  // again and the found row be gone.
  const VOCertRow row = *found;
  if (row.module == kDetailsSheetModule) {
    m_dialogs.openTokenDialog([this, row] {
      VOCertInfoController& controller = m_certInfo->controller();
      m_dialogs.addCurrentClass(row.slotId, {VODialogTable::Kind::kSheet,
                                             [&controller] { controller.stop(); }});
      // As with the other sheets, a start that fails removes the entry made just before.
      if (controller.showCertificate(row.cert, endFunction(), row.slotId)) return true;
      m_dialogs.getAndRemoveCurrentClassByKey(row.slotId, nullptr);
      return false;
    });
    return;
  }
  if (row.cert == nullptr) return;
  QPointer<VOCertificateDialog> panel = new VOCertificateDialog(m_window.get(), *row.cert);
  m_certPanel = panel;
  // Its close by the user is not reported: the entry stays until the
  // token goes or another dialog of the token replaces it.
  m_dialogs.addCurrentClass(row.slotId, {VODialogTable::Kind::kCertPanel, [panel] {
                                           if (panel != nullptr) panel->close();
                                         }});
  // The panel is opened directly and not through openTokenDialog(), and its end does not reach
  // funEnd(), so dialogs that waited behind it are started from here.
  connect(panel, &QDialog::finished, this, [this] { m_dialogs.runWaitingDialogs(); });
  panel->open();
}

void VOAppDelegate::showAboutWindow() {
  // The About sheet belongs to no token, so its entry stands under a fixed key instead of a
  // slot's.
  m_dialogs.addCurrentClass(VODialogTable::aboutKey(),
                            {VODialogTable::Kind::kAbout, [this] { m_about->controller().stop(); }});
  m_about->controller().showAboutWindow(endFunction(), VODialogTable::aboutKey());
}

// The alert has no entry in the dialog table, so its end starts the waiting dialogs directly and
// the return code is ignored. Capturing this object is sound because the destructor closes the
// alert without a report.
void VOAppDelegate::showKeyLocked() {
  m_alert.show(m_window.get(),
               {T("ChangePassword Title"), T("USBKey Locked."), VOAlertKind::kCritical, {}}, T("OK"),
               VOCertInfoController::kFirstButton,
               [this](int) { m_dialogs.runWaitingDialogs(); });
}
