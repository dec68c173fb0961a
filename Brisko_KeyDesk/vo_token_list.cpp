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
  m_alive.reset();
  keydesk::sem_destroy(&m_sigSemRefresh);
}

std::shared_ptr<VOToken> VOTokenList::token(const QString& key) const {
  auto found = m_dictToken.find(key);
  return found != m_dictToken.end() ? found->second : nullptr;
}

void VOTokenList::insertSlot(const std::shared_ptr<VOSlot>& slot) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  if (slot != nullptr) slot->setIsRefresh(false);
  m_queue->postGuarded(m_alive, [this, slot] { _insertSlot(slot); });
  Q_EMIT browserRequested();
}

void VOTokenList::_insertSlot(const std::shared_ptr<VOSlot>& slot) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  const CK_SLOT_ID slotId = slot != nullptr ? slot->getSlotId() : 0;
  const QString key = KeyOf(slotId);
  auto token = std::make_shared<VOToken>(m_tables);
  token->setSlotId(slotId);
  // A token whose information cannot be read is not shown.
  if (!token->getSlot().isTokenRecognized()) return;
  if (m_dictToken.find(key) == m_dictToken.end()) {
    Q_EMIT tokensAboutToChange();
    m_dictToken.emplace(key, token);
    appendRows(key, *token);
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

void VOTokenList::appendRows(const QString& key, const VOToken& token) {
  const QString name = token.getSlot().getTokenName();
  if (token.getCertArray().empty()) {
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
  for (auto row = m_certArray.size(); row-- > 0;) {
    if (m_certArray[row].slotId == key) m_certArray.erase(m_certArray.begin() + row);
  }
  m_dictToken.erase(key);
  Q_EMIT tokensChanged();
  if (m_certArray.empty()) setButtonEnable(false);
}

void VOTokenList::refresh(const std::shared_ptr<VOSlot>& /*slot*/) {
  RefreshLockHolder hold(&m_sigSemRefresh);
  m_bIsRefresh = true;
  std::vector<QString> keys;
  for (const auto& entry : m_dictToken) keys.push_back(entry.first);
  Q_EMIT tokensAboutToChange();
  m_dictToken.clear();
  m_certArray.clear();
  Q_EMIT tokensChanged();
  for (const QString& key : keys) {
    auto slot = std::make_shared<VOSlot>(m_tables);
    slot->setSlotId(static_cast<CK_SLOT_ID>(key.toLong()));
    slot->setIsRefresh(true);
    m_queue->postGuarded(m_alive, [this, slot] { _insertSlot(slot); });
  }
}

void VOTokenList::setButtonEnable(bool enabled) {
  m_queue->postGuarded(m_alive, [this, enabled] {
    m_buttonsEnabled = enabled;
    Q_EMIT buttonsEnabledChanged(enabled);
  });
}
