// The registry of the dialog framework: one per process. It carries every
// request to the window program, keeps the stack of open windows (alerts go
// to the oldest, closing to the newest), runs the caller's PIN callbacks on
// the caller's own thread, lets one request at a time show its window, and
// asks for the front application to come back when the last window has gone.
#ifndef VO_PANELKIT_UI_WRAP_H
#define VO_PANELKIT_UI_WRAP_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ext_ui.h"
#include "panel_protocol.h"
#include "window_link.h"

enum class DialogKind { kVerify, kChange, kSet, kTrans, kPress, kWait };

// One open window on the stack.
struct OpenWindow {
  uint32_t window;
  DialogKind kind;
};

// Answered by the PIN requests when no window could be shown.
constexpr int64_t kNoWindowResult = 15;
// How long a close that found neither a window nor a request on its way is
// kept for the press-the-button or transaction request of a caller still on
// its way in (the token's poll can end before its caller reaches the
// registry); a request that comes later belongs to another wait.
constexpr std::chrono::seconds kEarlyCloseKept(3);

class UIWrap : private CWindowLink::Listener {
 public:
  // The window program to start on first need.
  explicit UIWrap(std::string windowProgram);
  virtual ~UIWrap();
  UIWrap(const UIWrap&) = delete;
  UIWrap& operator=(const UIWrap&) = delete;

  // The process's registry, made on first use and kept for the process's
  // life; a forked child makes its own.
  static UIWrap* getUIWrap();

  int64_t verifyPin(const std::string& slotId, int64_t langId, VerifyPinCallBack callback,
                    void* args, unsigned char* userPin, uint64_t length);
  int64_t changeUPin(const std::string& slotId, int64_t langId, ChangeUserPinCallBack callback,
                     void* args, unsigned char* oldPin, unsigned char* newPin);
  int64_t setPin(const std::string& slotId, int64_t langId, unsigned char* userPin);
  void showTransInfo(const std::string& text, const std::string& slotId, int64_t langId);
  void showPressConfirm(const std::string& text, const std::string& slotId, int64_t langId);
  void showWaitControll(const std::string& text, const std::string& slotId, int64_t langId);
  void alertMsg(const std::string& slotId, int32_t flag, int32_t retryTimes);
  void closeWindow(const std::string& slotId);

  std::vector<OpenWindow> openWindows() const;
  const std::string& slotId() const { return m_slotId; }
  int64_t langId() const { return m_langId; }

 protected:
  // Between a window's entry on the stack and its request to the program;
  // tests let another thread act there.
  virtual void beforeOpenRequest(uint32_t /*window*/) {}
  // Between a press-the-button or transaction request's arrival and its
  // window's entry on the stack, with the request lock held.
  virtual void beforeStackEntry() {}
  // The clock that ages a close that came before its window; tests set it.
  virtual std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::now();
  }

 private:
  // What the window program reported for one request.
  struct WindowRun {
    DialogKind kind = DialogKind::kVerify;
    bool ended = false;
    int64_t result = 0;
    bool closedByCaller = false;
    std::deque<PanelMessage> pins;
  };

  void OnWindowMessage(const PanelMessage& message) override;
  void OnWindowLinkLost() override;

  // Under the request lock: the program, started when it is not running;
  // null when it cannot start.
  std::shared_ptr<CWindowLink> ensureWindows();
  std::shared_ptr<CWindowLink> currentLink();
  // Under m_mutex.
  uint32_t beginRun(DialogKind kind, bool onStack);
  void addCurrentClass(const OpenWindow& entry);
  bool getAndRemoveCurrentClassByKey(OpenWindow* entry);
  void removeFromStack(uint32_t window);
  // Tells the window program whether the front application may come back.
  void activeSafari();
  // Asks the program for the window. A close that took the window off the
  // stack before this request went out follows it. False when the program
  // did not get the request.
  bool sendOpen(const std::shared_ptr<CWindowLink>& link, DialogKind kind, uint32_t window,
                int64_t langId, const std::string& text = std::string());
  // False when the program did not get the message.
  bool send(const std::shared_ptr<CWindowLink>& link, PanelMessageType type, uint32_t window,
            int64_t first = 0, int64_t second = 0, const std::string& text = std::string());
  int64_t runPinDialog(DialogKind kind, const std::string& slotId, int64_t langId,
                       VerifyPinCallBack verify, ChangeUserPinCallBack change, void* args,
                       unsigned char* first, unsigned char* second);
  void deliverPin(DialogKind kind, const PanelMessage& pin, VerifyPinCallBack verify,
                  ChangeUserPinCallBack change, void* args, unsigned char* first,
                  unsigned char* second);
  // Opens a window that only closeWindow ends and waits for it.
  void runClosableWindow(DialogKind kind, const std::string& slotId, int64_t langId,
                         const std::string& text);
  // Under m_mutex: a close that finds no window on the stack goes to a
  // press-the-button or transaction request on its way; false when there is
  // none. Those holding the request lock come before the stack.
  bool closeArrival(bool holdingRequestLock);

  const std::string m_program;
  // One request at a time shows its window; the thread that holds it may
  // make further requests from inside its callback.
  std::recursive_mutex m_requestLock;
  std::string m_slotId;
  int64_t m_langId = 0;

  // Held from a window's request until its bookkeeping is done, and by a
  // close for its whole run; taken before m_mutex.
  std::mutex m_sendOrder;
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<OpenWindow> m_arrayCurrentClass;
  std::map<uint32_t, WindowRun> m_runs;
  uint32_t m_nextWindow = 1;
  // Press-the-button and transaction requests between their arrival and
  // their window's entry on the stack, by arrival: whether they hold the
  // request lock yet, and whether their close came already.
  struct Arrival {
    bool holdsRequestLock = false;
    bool closed = false;
  };
  std::map<uint64_t, Arrival> m_arrivals;
  uint64_t m_nextArrival = 1;
  // When a close came that found neither a window nor a request on its way;
  // the next such request within kEarlyCloseKept takes it.
  bool m_earlyClose = false;
  std::chrono::steady_clock::time_point m_earlyCloseAt;
  // Windows on the stack whose request has not gone to the program yet,
  // those of them that a close already took off the stack, and those whose
  // request the program never got (no close follows for them).
  std::set<uint32_t> m_unrequested;
  std::set<uint32_t> m_closedUnrequested;
  std::set<uint32_t> m_unsent;
  std::shared_ptr<CWindowLink> m_link;
};

#endif
