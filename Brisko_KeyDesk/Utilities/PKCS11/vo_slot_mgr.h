// Slot monitoring: the slot table and the monitor thread that learns of
// token insertions, removals and other token events from the module's
// vendor wait and hands each to the main thread as a SlotEventMessage.
#ifndef BRISKO_KEYDESK_PKCS11_VO_SLOT_MGR_H
#define BRISKO_KEYDESK_PKCS11_VO_SLOT_MGR_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <QString>

#include "Utilities/PKCS11/vo_p11_tables.h"
#include "Utilities/PKCS11/vo_slot.h"

class VOMainQueue;

// What the monitor thread posts to the main thread. The type is one of the
// slot manager's own three texts, told apart by identity; null when absent.
struct SlotEventMessage {
  QString slotId;  // "SLOT_ID": the id as decimal text; null when absent
  const QString* messageType = nullptr;  // "MESSAGETYPE"
};

// What the main window does with the messages, on the main thread. The
// slot may be null (a slot the module would not describe).
class VOSlotMgrDelegate {
 public:
  virtual ~VOSlotMgrDelegate() = default;
  virtual void insertSlot(const std::shared_ptr<VOSlot>& slot) = 0;
  virtual void removeSlot(const std::shared_ptr<VOSlot>& slot) = 0;
  virtual void refresh(const std::shared_ptr<VOSlot>& slot) = 0;
};

class VOSlotMgr {
 public:
  // The process-wide slot manager, created on first use.
  static VOSlotMgr* getVOSlotMgr();
  // Forgets the process-wide slot manager without ending it.
  static void removeVOSlotMgr();

  VOSlotMgr();
  // Stops monitoring first.
  ~VOSlotMgr();
  VOSlotMgr(const VOSlotMgr&) = delete;
  VOSlotMgr& operator=(const VOSlotMgr&) = delete;

  // Takes both tables from the loader (binding the module on first use)
  // and starts the monitor thread when a function list exists; answers
  // whether one exists. Messages go to the delegate through the queue;
  // both must outlive the monitoring.
  bool startMonitor(VOMainQueue* queue, VOSlotMgrDelegate* delegate);
  // The same with the tables given.
  bool startMonitor(VOMainQueue* queue, VOSlotMgrDelegate* delegate, const VOP11Tables& tables);
  // Ends monitoring: C_Finalize makes a blocked vendor wait return, the
  // monitor thread is joined, the loader forgotten. Once only.
  void stopMonitor();

  // The main thread's handling of one message.
  void slotMgr(const SlotEventMessage& message);

  bool _tokenInserted(CK_SLOT_ID slotId);
  bool _tokenRemoved(CK_SLOT_ID slotId);
  bool _addSlot(CK_SLOT_ID slotId);
  void insertSlot(const std::shared_ptr<VOSlot>& slot, CK_SLOT_ID slotId);
  void deleteSlot(CK_SLOT_ID slotId);
  std::shared_ptr<VOSlot> getSlot(CK_SLOT_ID slotId) const;
  std::vector<std::shared_ptr<VOSlot>> copySlots() const;

  const QString& addSlotType() const { return m_addSlot; }
  const QString& delSlotType() const { return m_delSlot; }
  const QString& certCreatType() const { return m_certCreat; }

  // The monitor thread has opened the module's event queue and finished
  // its first scan: every later event reaches the main thread.
  bool waitUntilScanned(int timeoutMs) const;
  bool isMonitorRunning() const { return m_monitorRunning; }
  // How long the monitor thread pauses after a failed wait before it waits
  // again (default one second).
  void setRetryPause(int milliseconds) { m_retryPauseMs = milliseconds; }

 private:
  bool start(VOMainQueue* queue, VOSlotMgrDelegate* delegate, const VOP11Tables& tables,
             bool fromLoader);
  void monitorThread();
  void firstFindSlot();
  void post(const SlotEventMessage& message);
  const QString* typeOfEvent(CK_ULONG event) const;
  // Sleeps for the retry pause; false when the stop flag cut it short.
  bool pauseBeforeRetry();

  const QString m_addSlot = QStringLiteral("AddSlot");
  const QString m_delSlot = QStringLiteral("DelSlot");
  const QString m_certCreat = QStringLiteral("certCreat");

  // The slot table, shared by the monitor thread's first scan and the
  // main thread.
  mutable std::mutex m_slotsLock;
  std::map<QString, std::shared_ptr<VOSlot>> m_slotsDict;

  // The slots whose token the delegate was told of and not yet told
  // gone; the main thread's own.
  std::set<QString> m_reported;

  VOP11Tables m_tables;
  VOMainQueue* m_queue = nullptr;
  VOSlotMgrDelegate* m_delegate = nullptr;
  // Whether messages still queued may reach this object.
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

  std::thread m_monitorThread;
  std::atomic<bool> m_bNeedStopMonitor{false};
  std::atomic<bool> m_monitorRunning{false};
  std::atomic<int> m_retryPauseMs{1000};
  bool m_started = false;
  bool m_stopped = false;
  // The tables came from the process-wide loader, which the stop forgets.
  bool m_fromLoader = false;
  mutable std::mutex m_stateLock;
  mutable std::condition_variable m_stateChanged;
  bool m_scanned = false;
};

#endif
