#include "ui_wrap.h"

#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "own_location.h"
#include "thread_mutex.h"

namespace {

// Overrides the installed window program (tests, relocated installs); not
// honoured in programs running with raised privileges.
constexpr char kWindowProgramVariable[] = "VO_PANELKIT_WINDOWS";

// The process's registry, kept for the process's life. A forked child
// makes its own on its first request, with a window program of its own:
// the parent's registry talks to the parent's program, and its locks may be
// held by threads the child does not have.
std::atomic<UIWrap*> g_registry{nullptr};
ThreadMutex& g_registryMaking = *NewLifelongMutex();

void LeaveTheParentsRegistry() { g_registry.store(nullptr); }

[[maybe_unused]] const bool g_forkHandler =
    pthread_atfork(nullptr, nullptr, LeaveTheParentsRegistry) == 0;

PanelMessageType OpenMessageOf(DialogKind kind) {
  switch (kind) {
    case DialogKind::kVerify: return PanelMessageType::kOpenVerify;
    case DialogKind::kChange: return PanelMessageType::kOpenChange;
    case DialogKind::kSet: return PanelMessageType::kOpenSet;
    case DialogKind::kTrans: return PanelMessageType::kOpenTrans;
    case DialogKind::kPress: return PanelMessageType::kOpenPress;
    case DialogKind::kWait: return PanelMessageType::kOpenWait;
  }
  return PanelMessageType::kOpenWait;
}

bool TakesAlerts(DialogKind kind) { return kind == DialogKind::kVerify || kind == DialogKind::kChange; }

// The PIN as the caller receives it: its bytes, no terminator. A PIN over
// the buffers' contract never reaches them.
bool CopyPin(const std::string& pin, unsigned char* buffer, uint64_t* length) {
  if (pin.size() > kMaxPinBytes) return false;
  if (buffer != nullptr) memcpy(buffer, pin.data(), pin.size());
  *length = buffer != nullptr ? pin.size() : 0;
  return true;
}

}  // namespace

UIWrap::UIWrap(std::string windowProgram) : m_program(std::move(windowProgram)) {}

UIWrap::~UIWrap() {
  std::shared_ptr<CWindowLink> link;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    link.swap(m_link);
  }
  // Joins the reader, which may still report to this registry.
  link.reset();
}

UIWrap* UIWrap::getUIWrap() {
  UIWrap* registry = g_registry.load();
  if (registry != nullptr) return registry;
  ThreadMutexHolder hold(g_registryMaking);
  registry = g_registry.load();
  if (registry == nullptr) {
    const char* program = secure_getenv(kWindowProgramVariable);
    // Installed beside the library.
    registry = new UIWrap(program != nullptr && *program != '\0'
                              ? std::string(program)
                              : PathBesideObject(reinterpret_cast<const void*>(&UIWrap::getUIWrap),
                                                 VO_WINDOWS_FROM_LIBRARY));
    g_registry.store(registry);
  }
  return registry;
}

std::vector<OpenWindow> UIWrap::openWindows() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_arrayCurrentClass;
}

std::shared_ptr<CWindowLink> UIWrap::ensureWindows() {
  std::shared_ptr<CWindowLink> present;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_link && m_link->IsAlive()) return m_link;
    present.swap(m_link);
  }
  // A program that ended is replaced by a new one.
  present.reset();
  CWindowLink::Listener* listener = this;
  auto link = std::make_shared<CWindowLink>(listener);
  if (!link->Start(m_program)) return nullptr;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_link = link;
  return link;
}

std::shared_ptr<CWindowLink> UIWrap::currentLink() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_link;
}

uint32_t UIWrap::beginRun(DialogKind kind, bool onStack) {
  const uint32_t window = m_nextWindow++;
  if (m_nextWindow == 0) m_nextWindow = 1;
  m_runs[window].kind = kind;
  if (onStack) addCurrentClass(OpenWindow{window, kind});
  return window;
}

void UIWrap::addCurrentClass(const OpenWindow& entry) {
  m_arrayCurrentClass.push_back(entry);
  m_unrequested.insert(entry.window);
}

bool UIWrap::getAndRemoveCurrentClassByKey(OpenWindow* entry) {
  if (m_arrayCurrentClass.empty()) return false;
  *entry = m_arrayCurrentClass.back();
  m_arrayCurrentClass.pop_back();
  return true;
}

void UIWrap::removeFromStack(uint32_t window) {
  m_arrayCurrentClass.erase(
      std::remove_if(m_arrayCurrentClass.begin(), m_arrayCurrentClass.end(),
                     [window](const OpenWindow& entry) { return entry.window == window; }),
      m_arrayCurrentClass.end());
  m_unrequested.erase(window);
  m_closedUnrequested.erase(window);
  m_unsent.erase(window);
}

bool UIWrap::sendOpen(const std::shared_ptr<CWindowLink>& link, DialogKind kind, uint32_t window,
                      int64_t langId, const std::string& text) {
  beforeOpenRequest(window);
  // A close taken meanwhile waits for the request and what follows it, so
  // that the program sees the request before the close, and the front
  // application's return before the window goes.
  std::lock_guard<std::mutex> order(m_sendOrder);
  const bool sent = send(link, OpenMessageOf(kind), window, langId, 0, text);
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_unrequested.erase(window);
    closed = m_closedUnrequested.erase(window) > 0;
    // A close taken off the stack later goes nowhere either.
    if (!sent && !closed) m_unsent.insert(window);
  }
  // Sent before its request, the close would find no window, and the
  // window would then stay open for good.
  if (closed && sent) send(link, PanelMessageType::kClose, window);
  return sent;
}

bool UIWrap::send(const std::shared_ptr<CWindowLink>& link, PanelMessageType type,
                  uint32_t window, int64_t first, int64_t second, const std::string& text) {
  return link && link->Send(MakePanelMessage(type, window, first, second, text));
}

void UIWrap::activeSafari() {
  bool empty;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    empty = m_arrayCurrentClass.empty();
  }
  send(currentLink(), PanelMessageType::kFront, 0, empty ? 1 : 0);
}

int64_t UIWrap::verifyPin(const std::string& slotId, int64_t langId, VerifyPinCallBack callback,
                          void* args, unsigned char* userPin, uint64_t /*length*/) {
  return runPinDialog(DialogKind::kVerify, slotId, langId, callback, nullptr, args, userPin,
                      nullptr);
}

int64_t UIWrap::changeUPin(const std::string& slotId, int64_t langId,
                           ChangeUserPinCallBack callback, void* args, unsigned char* oldPin,
                           unsigned char* newPin) {
  return runPinDialog(DialogKind::kChange, slotId, langId, nullptr, callback, args, oldPin,
                      newPin);
}

int64_t UIWrap::setPin(const std::string& slotId, int64_t langId, unsigned char* userPin) {
  return runPinDialog(DialogKind::kSet, slotId, langId, nullptr, nullptr, nullptr, userPin,
                      nullptr);
}

void UIWrap::deliverPin(DialogKind kind, const PanelMessage& pin, VerifyPinCallBack verify,
                        ChangeUserPinCallBack change, void* args, unsigned char* first,
                        unsigned char* second) {
  uint64_t length = 0;
  uint64_t secondLength = 0;
  switch (kind) {
    case DialogKind::kVerify:
      if (!pin.secondText.empty() || !CopyPin(pin.firstText, first, &length)) return;
      if (verify != nullptr) verify(args, first, length);
      return;
    case DialogKind::kChange:
      if (pin.secondText.size() > kMaxPinBytes || !CopyPin(pin.firstText, first, &length) ||
          !CopyPin(pin.secondText, second, &secondLength))
        return;
      if (change != nullptr) change(args, first, second);
      return;
    case DialogKind::kSet:
      if (pin.secondText.empty()) CopyPin(pin.firstText, first, &length);
      return;
    default:
      return;
  }
}

int64_t UIWrap::runPinDialog(DialogKind kind, const std::string& slotId, int64_t langId,
                             VerifyPinCallBack verify, ChangeUserPinCallBack change, void* args,
                             unsigned char* first, unsigned char* second) {
  std::lock_guard<std::recursive_mutex> request(m_requestLock);
  m_slotId = slotId;
  m_langId = langId;
  const std::shared_ptr<CWindowLink> link = ensureWindows();
  if (!link) return kNoWindowResult;
  uint32_t window;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The set-PIN dialog is not on the stack: only its own buttons end it.
    window = beginRun(kind, kind != DialogKind::kSet);
  }
  const bool shown = sendOpen(link, kind, window, langId);

  int64_t result = kNoWindowResult;
  std::unique_lock<std::mutex> lock(m_mutex);
  WindowRun& run = m_runs[window];
  while (shown) {
    m_changed.wait(lock, [&] { return run.ended || !run.pins.empty() || !link->IsAlive(); });
    if (!run.pins.empty()) {
      const PanelMessage pin = std::move(run.pins.front());
      run.pins.pop_front();
      lock.unlock();
      // On the caller's thread, which holds what the callback needs (the
      // token's lock); its FrmAlert and FrmCloseWindow act at once.
      deliverPin(kind, pin, verify, change, args, first, second);
      if (kind != DialogKind::kSet) send(link, PanelMessageType::kResume, window);
      lock.lock();
      continue;
    }
    if (run.ended) {
      result = run.result == kNoWindowResult ? kNoWindowResult : 0;
    } else {
      // The program went away: a dialog its caller closed had ended well.
      result = run.closedByCaller ? 0 : kNoWindowResult;
    }
    break;
  }
  m_runs.erase(window);
  // Other windows (a wait window that is still showing) stay on the stack.
  removeFromStack(window);
  lock.unlock();
  activeSafari();
  return result;
}

void UIWrap::runClosableWindow(DialogKind kind, const std::string& slotId, int64_t langId,
                               const std::string& text) {
  uint64_t arrival;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    arrival = m_nextArrival++;
    Arrival& entry = m_arrivals[arrival];
    // A close just before: the caller's poll ended before it got here.
    if (m_earlyClose && now() - m_earlyCloseAt <= kEarlyCloseKept) entry.closed = true;
    m_earlyClose = false;
  }
  std::lock_guard<std::recursive_mutex> request(m_requestLock);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_arrivals[arrival].holdsRequestLock = true;
  }
  m_slotId = slotId;
  m_langId = langId;
  // Without a window the caller still waits for its close, so that the
  // token's button still ends a confirmation.
  const std::shared_ptr<CWindowLink> link = ensureWindows();
  beforeStackEntry();
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool closedOnItsWay = m_arrivals[arrival].closed;
  m_arrivals.erase(arrival);
  if (closedOnItsWay) {
    // Its close came first: the window is done before it is shown.
    lock.unlock();
    activeSafari();
    return;
  }
  const uint32_t window = beginRun(kind, true);
  WindowRun& run = m_runs[window];
  lock.unlock();
  // A request the program never got (no program, a text too long to send)
  // ends with its close alone.
  const bool shown = sendOpen(link, kind, window, langId, text);
  lock.lock();
  m_changed.wait(lock, [&] {
    return run.closedByCaller && (!shown || run.ended || !link->IsAlive());
  });
  m_runs.erase(window);
}

void UIWrap::showTransInfo(const std::string& text, const std::string& slotId, int64_t langId) {
  runClosableWindow(DialogKind::kTrans, slotId, langId, text);
}

void UIWrap::showPressConfirm(const std::string& /*text*/, const std::string& slotId,
                              int64_t langId) {
  runClosableWindow(DialogKind::kPress, slotId, langId, std::string());
}

void UIWrap::showWaitControll(const std::string& /*text*/, const std::string& slotId,
                              int64_t langId) {
  std::lock_guard<std::recursive_mutex> request(m_requestLock);
  m_slotId = slotId;
  m_langId = langId;
  const std::shared_ptr<CWindowLink> link = ensureWindows();
  uint32_t window;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    window = m_nextWindow++;
    if (m_nextWindow == 0) m_nextWindow = 1;
    addCurrentClass(OpenWindow{window, DialogKind::kWait});
  }
  sendOpen(link, DialogKind::kWait, window, langId);
}

void UIWrap::alertMsg(const std::string& /*slotId*/, int32_t flag, int32_t retryTimes) {
  std::lock_guard<std::recursive_mutex> request(m_requestLock);
  OpenWindow oldest;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_arrayCurrentClass.empty()) return;
    oldest = m_arrayCurrentClass.front();
  }
  // Only the PIN dialogs can show an alert; the other windows ignore it.
  if (!TakesAlerts(oldest.kind)) return;
  send(currentLink(), PanelMessageType::kAlert, oldest.window, flag, retryTimes);
}

bool UIWrap::closeArrival(bool holdingRequestLock) {
  for (auto& entry : m_arrivals) {
    Arrival& arrival = entry.second;
    if (arrival.closed || (holdingRequestLock && !arrival.holdsRequestLock)) continue;
    arrival.closed = true;
    return true;
  }
  return false;
}

void UIWrap::closeWindow(const std::string& /*slotId*/) {
  OpenWindow newest;
  bool requested = true;
  std::lock_guard<std::mutex> order(m_sendOrder);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A request holding the request lock is about to put the newest window
    // on the stack (over a PIN dialog whose callback made it): the close is
    // for that window.
    if (closeArrival(true)) return;
    if (!getAndRemoveCurrentClassByKey(&newest)) {
      if (!closeArrival(false)) {
        m_earlyClose = true;
        m_earlyCloseAt = now();
      }
      return;
    }
    auto run = m_runs.find(newest.window);
    if (run != m_runs.end()) run->second.closedByCaller = true;
    if (m_unrequested.count(newest.window) != 0) {
      // Its opener sends the close after the request.
      m_closedUnrequested.insert(newest.window);
      requested = false;
    }
    // The program never got the window: nothing for it to close.
    if (m_unsent.erase(newest.window) > 0) requested = false;
    m_changed.notify_all();
  }
  // The front application comes back before the window goes.
  activeSafari();
  if (requested) send(currentLink(), PanelMessageType::kClose, newest.window);
}

void UIWrap::OnWindowMessage(const PanelMessage& message) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto run = m_runs.find(message.window);
  if (run == m_runs.end()) return;
  if (message.type == PanelMessageType::kPin) {
    run->second.pins.push_back(message);
  } else if (message.type == PanelMessageType::kEnded) {
    run->second.ended = true;
    run->second.result = message.first;
  } else {
    return;
  }
  m_changed.notify_all();
}

void UIWrap::OnWindowLinkLost() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_changed.notify_all();
}
