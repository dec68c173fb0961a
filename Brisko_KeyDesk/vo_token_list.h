// The main window's data without the window: the table of inserted tokens
// and the certificate rows it shows, kept up to date from the slot
// manager's messages on the main thread. Changes are announced so that
// item models over it can tell their views.
#ifndef BRISKO_KEYDESK_VO_TOKEN_LIST_H
#define BRISKO_KEYDESK_VO_TOKEN_LIST_H

#include <map>
#include <memory>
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

  const std::vector<VOCertRow>& certRows() const { return m_certArray; }
  const std::map<QString, std::shared_ptr<VOToken>, VOSlotKeyLess>& tokens() const {
    return m_dictToken;
  }
  std::shared_ptr<VOToken> token(const QString& key) const;
  bool buttonsEnabled() const { return m_buttonsEnabled; }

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
  void appendRows(const QString& key, const VOToken& token);

  VOMainQueue* m_queue;
  VOP11Tables m_tables;
  std::map<QString, std::shared_ptr<VOToken>, VOSlotKeyLess> m_dictToken;
  std::vector<VOCertRow> m_certArray;
  bool m_buttonsEnabled = false;
  bool m_bIsRefresh = false;
  keydesk::sem_t m_sigSemRefresh;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
