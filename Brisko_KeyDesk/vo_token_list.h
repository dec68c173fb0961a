// The main window's data without the window: the table of inserted tokens
// and the certificate rows it shows, kept up to date from the slot
// manager's messages on the main thread. Changes are announced so that
// item models over it can tell their views.
#ifndef BRISKO_KEYDESK_VO_TOKEN_LIST_H
#define BRISKO_KEYDESK_VO_TOKEN_LIST_H

#include <map>
#include <memory>
#include <set>
#include <vector>

#include <QObject>
#include <QString>

#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/PKCS11/vo_token.h"
#include "Utilities/semaphore.h"

class VOMainQueue;

// One line of the certificate table.
struct VOCertRow {
  QString slotId;     // the token table's key
  QString certIndex;  // the certificate's key on its token; empty without one
  std::shared_ptr<const VOCertInfo> cert;  // null for a token without certificates
  QString usbKey;     // the token's name
  QString module;     // the certificate's key size text; "65" for an EC point
};

// Slot ids as text, ordered by their number.
struct VOSlotKeyLess {
  bool operator()(const QString& a, const QString& b) const;
};

class VOTokenList : public QObject, public VOSlotMgrDelegate {
  Q_OBJECT

 public:
  VOTokenList(VOMainQueue* queue, const VOP11Tables& tables, QObject* parent = nullptr);
  ~VOTokenList() override;

  // The slot manager's messages.
  void insertSlot(const std::shared_ptr<VOSlot>& slot) override;
  void removeSlot(const std::shared_ptr<VOSlot>& slot) override;
  // Reads every token again; also the Refresh button's work.
  void refresh(const std::shared_ptr<VOSlot>& slot = nullptr) override;

  // The module's tables, once it is bound (the list may exist before).
  void setTables(const VOP11Tables& tables) { m_tables = tables; }

  const std::vector<VOCertRow>& certRows() const { return m_certArray; }
  const std::map<QString, std::shared_ptr<VOToken>, VOSlotKeyLess>& tokens() const {
    return m_dictToken;
  }
  std::shared_ptr<VOToken> token(const QString& key) const;
  // The name a token is shown by: its label, and its serial number too
  // when another token shows the same label (and its slot, should the
  // serial be the same as well).
  QString tokenTitle(const QString& key) const;
  bool buttonsEnabled() const { return m_buttonsEnabled; }

  // A slot whose token works on a long call off the main thread (a PIN
  // change waiting for the token's button) is busy: the module holds its
  // lock, so a refresh keeps that token as it was instead of asking the
  // module, and reads it again once the slot is free.
  void setSlotBusy(const QString& key, bool busy);
  bool isSlotBusy(const QString& key) const { return m_busy.count(key) != 0; }

 Q_SIGNALS:
  // Around every change of the token table or the rows.
  void tokensAboutToChange();
  void tokensChanged();
  // The window's buttons follow; sent from the main queue.
  void buttonsEnabledChanged(bool enabled);
  // Every insertion, those found at start-up included: the browser command.
  void browserRequested();
  // An inserted (not refreshed) token whose user PIN must be changed.
  void forcedPinChangeRequested(const QString& key);
  // A token is going: a dialog open for it ends, before its rows go.
  void tokenRemovalStarted(const QString& key);

 private:
  void _insertSlot(const std::shared_ptr<VOSlot>& slot);
  void insertToken(const std::shared_ptr<VOToken>& token, bool isRefresh);
  void setButtonEnable(bool enabled);
  // The rows of every token, in the token table's order (the outline's).
  void rebuildRows();
  void appendRows(const QString& key, const VOToken& token);
  void readAgain(const QString& key);

  VOMainQueue* m_queue;
  VOP11Tables m_tables;
  std::map<QString, std::shared_ptr<VOToken>, VOSlotKeyLess> m_dictToken;
  std::vector<VOCertRow> m_certArray;
  bool m_buttonsEnabled = false;
  bool m_bIsRefresh = false;
  std::set<QString> m_busy;
  // Busy slots that a refresh passed over.
  std::set<QString> m_refreshPending;
  keydesk::sem_t m_sigSemRefresh;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
