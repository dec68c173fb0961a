/*
 * Follows token insertions and removals and keeps a table of slots. The monitor thread drains the
 * events already queued, scans the slots that hold a token and then blocks in the vendor wait;
 * what it learns is posted to the queue, where slotMgr updates the table and tells the delegate.
 * m_stateLock guards the start, stop and scan flags, m_slotsLock the table. An object monitors at
 * most once: after stopMonitor, a further start does not begin again.
 */
#include "vo_slot_mgr.h"

#include <chrono>
#include <cstring>

#include "Utilities/PKCS11/vo_mgr_cpkcs11.h"
#include "Utilities/main_queue.h"

namespace {

constexpr CK_ULONG kEventInserted = 1;
constexpr CK_ULONG kEventRemoved = 2;

std::mutex g_slotMgrLock;
VOSlotMgr* g_slotMgr = nullptr;
// Slot managers forgotten by removeVOSlotMgr live on with the process.
std::vector<VOSlotMgr*>* g_retired = nullptr;

// The same text is the table key, the id in a message and the entry in m_reported, so the three
// always match; slot 3 is "3" in each.
QString SlotKey(CK_SLOT_ID slotId) {
  return QString::number(static_cast<long>(slotId));
}

}  // namespace

VOSlotMgr* VOSlotMgr::getVOSlotMgr() {
  std::lock_guard<std::mutex> hold(g_slotMgrLock);
  if (g_slotMgr == nullptr) g_slotMgr = new VOSlotMgr;
  return g_slotMgr;
}

void VOSlotMgr::removeVOSlotMgr() {
  std::lock_guard<std::mutex> hold(g_slotMgrLock);
  if (g_slotMgr == nullptr) return;
  if (g_retired == nullptr) g_retired = new std::vector<VOSlotMgr*>;
  // Deleting the manager here would run stopMonitor, which finalizes the module and joins the
  // thread; a forgotten manager goes on monitoring instead.
  g_retired->push_back(g_slotMgr);
  g_slotMgr = nullptr;
}

VOSlotMgr::VOSlotMgr() = default;

VOSlotMgr::~VOSlotMgr() {
  stopMonitor();
  // Comes after the join, because the monitor thread reads m_alive in post.
  m_alive.reset();
}

bool VOSlotMgr::startMonitor(VOMainQueue* queue, VOSlotMgrDelegate* delegate) {
  VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
  return start(queue, delegate, loader != nullptr ? loader->tables() : VOP11Tables(), true);
}

bool VOSlotMgr::startMonitor(VOMainQueue* queue, VOSlotMgrDelegate* delegate,
                             const VOP11Tables& tables) {
  return start(queue, delegate, tables, false);
}

bool VOSlotMgr::start(VOMainQueue* queue, VOSlotMgrDelegate* delegate, const VOP11Tables& tables,
                      bool fromLoader) {
  std::lock_guard<std::mutex> hold(m_stateLock);
  // Only the first start counts. A later call changes neither tables nor delegate and answers
  // whether that first start had a function list.
  if (m_started) return m_tables.func() != nullptr;
  m_started = true;
  m_fromLoader = fromLoader;
  m_tables = tables;
  m_queue = queue;
  m_delegate = delegate;
  if (m_tables.func() == nullptr) return false;
  // Set before the thread exists: the thread clears it when it ends, and a later assignment here
  // could overwrite that. The tables, queue and delegate are likewise in place before the thread
  // reads them.
  m_monitorRunning = true;
  m_monitorThread = std::thread(&VOSlotMgr::monitorThread, this);
  return true;
}

void VOSlotMgr::stopMonitor() {
  bool fromLoader = false;
  {
    std::lock_guard<std::mutex> hold(m_stateLock);
    if (m_stopped || !m_started) return;
    m_stopped = true;
    // Set under the lock that pauseBeforeRetry waits with; otherwise the change could fall between
    // its check and its sleep, and the wake-up would be lost.
    m_bNeedStopMonitor = true;
    fromLoader = m_fromLoader;
  }
  // Cuts short a retry pause; a thread inside the vendor wait is released by C_Finalize instead.
  m_stateChanged.notify_all();
  // A blocked vendor wait returns only once the module is finalized.
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (p11 != nullptr) p11->C_Finalize(nullptr);
  // m_stateLock must be free by now: the monitor thread takes it after the scan and in the retry
  // pause, so joining while holding it could deadlock. Without a function list no thread was
  // started, hence the check.
  if (m_monitorThread.joinable()) m_monitorThread.join();
  // The bound module has been finalized, so the loader is dropped and the next getVOMgrCPKCS11Inst
  // binds and initialises again.
  if (fromLoader) VOMgrCPKCS11::removeVOMgrCPKCS11();
}

bool VOSlotMgr::waitUntilScanned(int timeoutMs) const {
  std::unique_lock<std::mutex> hold(m_stateLock);
  // Returns at once when the scan is already done, and false when the time runs out first.
  return m_stateChanged.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [this] { return m_scanned; });
}

bool VOSlotMgr::pauseBeforeRetry() {
  std::unique_lock<std::mutex> hold(m_stateLock);
  // wait_for returns the predicate's value, here negated: a full pause gives true, a stop gives
  // false.
  return !m_stateChanged.wait_for(hold, std::chrono::milliseconds(m_retryPauseMs.load()),
                                  [this] { return m_bNeedStopMonitor.load(); });
}

// Gives the address of a member, because slotMgr compares addresses and not texts. An event that
// is neither insertion nor removal ends up as a refresh.
const QString* VOSlotMgr::typeOfEvent(CK_ULONG event) const {
  if (event == kEventInserted) return &m_addSlot;
  if (event == kEventRemoved) return &m_delSlot;
  return &m_certCreat;
}

void VOSlotMgr::post(const SlotEventMessage& message) {
  // The message is captured by value, since it runs after the caller's temporary is gone.
  m_queue->postGuarded(m_alive, [this, message] { slotMgr(message); });
}

void VOSlotMgr::monitorThread() {
  auto scanned = [this] {
    {
      std::lock_guard<std::mutex> hold(m_stateLock);
      m_scanned = true;
    }
    m_stateChanged.notify_all();
  };
  // Without the vendor table there is nothing to wait on. The scan is still announced as done, so
  // that waitUntilScanned does not sit out its time-out.
  if (m_tables.aux() == nullptr) {
    scanned();
    m_monitorRunning = false;
    return;
  }
  // The module queues events for the vendor wait only once it has been
  // called: a look without blocking before the scan keeps a token
  // inserted between the scan and the first wait from going unreported.
  CK_RV rv;
  for (;;) {
    CK_SLOT_ID slotId = 0;
    CK_ULONG event = 0, parameter = 0;
    rv = m_tables.auxWaitForSlotEvent(CKF_DONT_BLOCK, &slotId, &event, &parameter);
    // The first result other than CKR_OK ends the draining, and rv carries it on to decide about
    // the scan and the loop below.
    if (rv != CKR_OK) break;
    post({SlotKey(slotId), typeOfEvent(event)});
  }
  if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) firstFindSlot();
  scanned();

  while (rv != CKR_CRYPTOKI_NOT_INITIALIZED && !m_bNeedStopMonitor) {
    CK_SLOT_ID slotId = 0;
    CK_ULONG event = 0, parameter = 0;
    // Flags of 0 make this wait block, unlike the CKF_DONT_BLOCK calls above.
    rv = m_tables.auxWaitForSlotEvent(0, &slotId, &event, &parameter);
    if (rv == CKR_OK) {
      post({SlotKey(slotId), typeOfEvent(event)});
    } else if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
      // A failed wait must not end monitoring for good: wait again after a
      // pause, for as long as the module stays initialised.
      if (!pauseBeforeRetry()) break;
    }
  }
  m_monitorRunning = false;
}

void VOSlotMgr::firstFindSlot() {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (p11 == nullptr) return;
  CK_ULONG count = 0;
  // The first call, with a null list, only asks for the count; CK_TRUE limits both calls to slots
  // with a token.
  if (p11->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0) return;
  std::vector<CK_SLOT_ID> slotIds(count, 0);
  if (p11->C_GetSlotList(CK_TRUE, slotIds.data(), &count) != CKR_OK || count == 0) return;
  // A token pulled between the two calls shortens the second list: with 3 announced and 2
  // returned, the cut keeps a left-over id 0 from being scanned as a slot.
  if (count < slotIds.size()) slotIds.resize(count);
  for (CK_SLOT_ID slotId : slotIds) {
    CK_SLOT_INFO info;
    memset(&info, 0, sizeof info);
    if (p11->C_GetSlotInfo(slotId, &info) != CKR_OK) return;
    // The type stays null when the table needed no change, for instance because the main thread
    // has already handled a drained event for this slot; slotMgr drops such a message.
    SlotEventMessage message{SlotKey(slotId), nullptr};
    if ((info.flags & CKF_TOKEN_PRESENT) != 0) {
      if (_tokenInserted(slotId)) message.messageType = &m_addSlot;
    } else if (_tokenRemoved(slotId)) {
      message.messageType = &m_delSlot;
    }
    post(message);
  }
}

void VOSlotMgr::slotMgr(const SlotEventMessage& message) {
  if (message.slotId.isNull() || message.messageType == nullptr || m_delegate == nullptr) return;
  bool ok = false;
  const int number = message.slotId.toInt(&ok);
  if (!ok) return;
  const CK_SLOT_ID slotId = static_cast<CK_SLOT_ID>(number);
  if (message.messageType == &m_addSlot) {
    // Does nothing when the first scan has already put the slot into the table.
    _tokenInserted(slotId);
    const std::shared_ptr<VOSlot> slot = getSlot(slotId);
    // One insertion may come twice: from the first scan and from the
    // event the module queued for it while the scan ran. A token is
    // reported once until its removal.
    if (slot != nullptr && !m_reported.insert(SlotKey(slotId)).second) return;
    // A null slot skips the check above, so it is passed on each time.
    m_delegate->insertSlot(slot);
  } else if (message.messageType == &m_delSlot) {
    // Forgotten first, so that the next token in this slot is reported again.
    m_reported.erase(SlotKey(slotId));
    // The main window sees the slot before it leaves the table.
    m_delegate->removeSlot(getSlot(slotId));
    _tokenRemoved(slotId);
  } else {
    m_delegate->refresh(getSlot(slotId));
  }
}

bool VOSlotMgr::_tokenInserted(CK_SLOT_ID slotId) {
  if (getSlot(slotId) != nullptr) return false;
  _addSlot(slotId);
  return true;
}

bool VOSlotMgr::_tokenRemoved(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(m_slotsLock);
  return m_slotsDict.erase(SlotKey(slotId)) != 0;
}

bool VOSlotMgr::_addSlot(CK_SLOT_ID slotId) {
  CK_FUNCTION_LIST* p11 = m_tables.func();
  if (getSlot(slotId) != nullptr || p11 == nullptr) return false;
  CK_SLOT_INFO info;
  memset(&info, 0, sizeof info);
  if (p11->C_GetSlotInfo(slotId, &info) != CKR_OK) return false;
  // Read outside the table's lock: the module may take its time.
  auto slot = std::make_shared<VOSlot>(m_tables);
  slot->setSlotId(slotId);
  std::lock_guard<std::mutex> hold(m_slotsLock);
  // The lock was free since the check at the top, so another thread may have added the slot
  // meanwhile; emplace then keeps that entry and the answer is false.
  return m_slotsDict.emplace(SlotKey(slotId), slot).second;
}

void VOSlotMgr::insertSlot(const std::shared_ptr<VOSlot>& slot, CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(m_slotsLock);
  // Replaces an existing entry, unlike _addSlot.
  m_slotsDict[SlotKey(slotId)] = slot;
}

void VOSlotMgr::deleteSlot(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(m_slotsLock);
  m_slotsDict.erase(SlotKey(slotId));
}

std::shared_ptr<VOSlot> VOSlotMgr::getSlot(CK_SLOT_ID slotId) const {
  std::lock_guard<std::mutex> hold(m_slotsLock);
  auto found = m_slotsDict.find(SlotKey(slotId));
  // The shared pointer keeps the slot usable for the caller even after it leaves the table.
  return found != m_slotsDict.end() ? found->second : nullptr;
}

std::vector<std::shared_ptr<VOSlot>> VOSlotMgr::copySlots() const {
  std::lock_guard<std::mutex> hold(m_slotsLock);
  std::vector<std::shared_ptr<VOSlot>> copies;
  // Copies the pointers, not the slots. The keys are texts, so slot "10" comes before slot "2".
  for (const auto& entry : m_slotsDict) copies.push_back(entry.second);
  return copies;
}
