/*
 * Keeps a table of tokens by slot and flattens it into certificate rows, rebuilding all the rows
 * after a table change. Reading is queued: insertSlot and readAgain post _insertSlot, which reads
 * the token and adds it when its key is free. One semaphore serialises these changes. A busy slot
 * is passed over and remembered in m_refreshPending until setSlotBusy frees it. Each table change
 * sits between tokensAboutToChange and tokensChanged.
 */
#include "vo_token_list.h"

#include <utility>

#include "Utilities/main_queue.h"

namespace {

QString KeyOf(CK_SLOT_ID slotId) { return QString::number(static_cast<long>(slotId)); }

// The refresh lock, held for the whole of an insertion, a removal or a
// refresh; never nested, as the work they queue runs after they let go.
class RefreshLockHolder {
 public:
  explicit RefreshLockHolder(keydesk::sem_t* sem) : m_sem(sem) { keydesk::sem_wait(m_sem); }
  ~RefreshLockHolder() { keydesk::sem_post(m_sem); }
  RefreshLockHolder(const RefreshLockHolder&) = delete;
  RefreshLockHolder& operator=(const RefreshLockHolder&) = delete;

 private:
  keydesk::sem_t* m_sem;
};

}  // namespace

// Puts "9" before "10", which plain text order would reverse. Text that is no number counts as 0,
// and the text comparison then keeps different keys apart.
bool VOSlotKeyLess::operator()(const QString& a, const QString& b) const {
  const long long x = a.toLongLong(), y = b.toLongLong();
  if (x != y) return x < y;
  return a < b;
}

VOTokenList::VOTokenList(VOMainQueue* queue, const VOP11Tables& tables, QObject* parent)
    : QObject(parent), m_queue(queue), m_tables(tables) {
  keydesk::sem_init(&m_sigSemRefresh, 0, 1);
}

VOTokenList::~VOTokenList() {
  // Goes before the semaphore: it is the guard handed over with the queued work, and _insertSlot
  // waits on that semaphore.
  m_alive.reset();
  keydesk::sem_destroy(&m_sigSemRefresh);
}

std::shared_ptr<VOToken> VOTokenList::token(const QString& key) const {
  auto found = m_dictToken.find(key);
  return found != m_dictToken.end() ? found->second : nullptr;
}

QString VOTokenList::tokenTitle(const QString& key) const {
  const std::shared_ptr<VOToken> shown = token(key);
  if (shown == nullptr) return QString();
  const QString& label = shown->getSlot().getTokenName();
  const QString& serial = shown->getSlot().getSerialNumber();
  // A match of the label alone does not end the loop, as a later token may share the serial too.
  // Two tokens "Office" with serials 12 and 34 give "Office (12)" and "Office (34)"; with serial
  // 12 in slots 1 and 2, "Office (12, 1)" and "Office (12, 2)".
  bool sameLabel = false;
  for (const auto& entry : m_dictToken) {
    if (entry.first == key || entry.second->getSlot().getTokenName() != label) continue;
    // Tokens made alike (the serial too) are told apart by their slot.
    if (entry.second->getSlot().getSerialNumber() == serial)
      return QStringLiteral("%1 (%2, %3)").arg(label, serial, key);
    sameLabel = true;
  }
  return sameLabel ? QStringLiteral("%1 (%2)").arg(label, serial) : label;
}

void VOTokenList::insertSlot(const std::shared_ptr<VOSlot>& slot) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  if (slot != nullptr) slot->setIsRefresh(false);
  m_queue->postGuarded(m_alive, [this, slot] { _insertSlot(slot); });
  // Sent with the lock held, like the table signals: a directly connected slot that calls
  // insertSlot, removeSlot or refresh would wait for the lock forever.
  Q_EMIT browserRequested();
}

void VOTokenList::_insertSlot(const std::shared_ptr<VOSlot>& slot) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  // A null slot stands for slot 0, here and in removeSlot.
  const CK_SLOT_ID slotId = slot != nullptr ? slot->getSlotId() : 0;
  const QString key = KeyOf(slotId);
  if (isSlotBusy(key)) {
    // Read once the slot is free.
    m_refreshPending.insert(key);
    return;
  }
  auto token = std::make_shared<VOToken>(m_tables);
  token->setSlotId(slotId);
  // A token whose information cannot be read is not shown.
  if (!token->getSlot().isTokenRecognized()) return;
  // A key already in the table keeps its token; a second insertion only enables the buttons.
  if (m_dictToken.find(key) == m_dictToken.end()) {
    Q_EMIT tokensAboutToChange();
    m_dictToken.emplace(key, token);
    rebuildRows();
    Q_EMIT tokensChanged();
    insertToken(token, slot != nullptr && slot->isRefresh());
  }
  setButtonEnable(true);
}

void VOTokenList::insertToken(const std::shared_ptr<VOToken>& token, bool isRefresh) {
  const QString key = KeyOf(token->getSlot().getSlotId());
  if (!isRefresh && token->getSlot().isNeedChangePassword() &&
      m_dictToken.find(key) != m_dictToken.end())
    Q_EMIT forcedPinChangeRequested(key);
}

// Rebuilds every row, not just the changed token's, because a token coming or going can change the
// titles of others with the same label.
void VOTokenList::rebuildRows() {
  m_certArray.clear();
  for (const auto& entry : m_dictToken) appendRows(entry.first, *entry.second);
}

void VOTokenList::appendRows(const QString& key, const VOToken& token) {
  const QString name = token.getSlot().getTokenName().isEmpty() ? QString() : tokenTitle(key);
  if (token.getCertArray().empty()) {
    // A token with neither certificates nor a name gets no row, though it stays in the table.
    if (!name.isEmpty()) m_certArray.push_back({key, QString(), nullptr, name, QString()});
    return;
  }
  for (const VOTokenCert& entry : token.getCertArray())
    m_certArray.push_back({key, entry.key, entry.cert, name, entry.cert->getCertModule()});
}

void VOTokenList::removeSlot(const std::shared_ptr<VOSlot>& slot) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  const QString key = KeyOf(slot != nullptr ? slot->getSlotId() : 0);
  Q_EMIT tokenRemovalStarted(key);
  Q_EMIT tokensAboutToChange();
  m_dictToken.erase(key);
  // Without this, freeing the slot later would queue a read of a token that has been removed.
  m_refreshPending.erase(key);
  rebuildRows();
  Q_EMIT tokensChanged();
  if (m_certArray.empty()) setButtonEnable(false);
}

void VOTokenList::refresh(const std::shared_ptr<VOSlot>& /*slot*/) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  m_bIsRefresh = true;
  // The keys are collected first, as erasing inside the loop would invalidate its iterator, and
  // the views then see one change for all tokens.
  std::vector<QString> keys;
  for (const auto& entry : m_dictToken) {
    // A busy slot's token stays as it is; it is read once the slot is free.
    if (isSlotBusy(entry.first))
      m_refreshPending.insert(entry.first);
    else
      keys.push_back(entry.first);
  }
  if (keys.empty()) return;
  Q_EMIT tokensAboutToChange();
  for (const QString& key : keys) m_dictToken.erase(key);
  rebuildRows();
  Q_EMIT tokensChanged();
  for (const QString& key : keys) readAgain(key);
}

void VOTokenList::readAgain(const QString& key) {
  auto slot = std::make_shared<VOSlot>(m_tables);
  slot->setSlotId(static_cast<CK_SLOT_ID>(key.toLong()));
  // Marks the read as a refresh, so insertToken does not ask for a PIN change again.
  slot->setIsRefresh(true);
  m_queue->postGuarded(m_alive, [this, slot] { _insertSlot(slot); });
}

void VOTokenList::setSlotBusy(const QString& key, bool busy) {
  if (busy) {
    m_busy.insert(key);
    return;
  }
  // Goes on only for a slot that was busy and was passed over meanwhile; the second erase runs
  // only when the first found the key.
  if (m_busy.erase(key) == 0 || m_refreshPending.erase(key) == 0) return;
  RefreshLockHolder hold(&m_sigSemRefresh);
  // The token may be absent, when the insertion itself was what had to wait.
  if (m_dictToken.count(key) != 0) {
    Q_EMIT tokensAboutToChange();
    m_dictToken.erase(key);
    rebuildRows();
    Q_EMIT tokensChanged();
  }
  readAgain(key);
}

void VOTokenList::setButtonEnable(bool enabled) {
  // m_buttonsEnabled changes only when this work runs, so buttonsEnabled() still gives the old
  // value right after the call.
  m_queue->postGuarded(m_alive, [this, enabled] {
    m_buttonsEnabled = enabled;
    Q_EMIT buttonsEnabledChanged(enabled);
  });
}
