/*
 * Serves a host process over a socket: it reads requests, shows the matching dialog and reports
 * PINs and results back. OnReadable queues complete messages, ProcessQueue runs them from the
 * event loop, and Dispatch picks the handler. A dialog's Open function stays inside its modal run
 * while nested loops keep reading the channel, which is how a close, alert or resume request
 * reaches a dialog already on screen. The window number stored beside a dialog marks it busy and
 * routes those requests; 0 means idle. PIN buffers are members, wiped before and after use.
 */
#include "panel_windows.h"

#include "x11_host_window.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QScreen>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <cerrno>
#include <cstring>

namespace {

// The search stops at kMaxPinBytes, so a buffer filled to the end without a NUL is still read
// within bounds. Null counts as empty.
size_t PinLength(const unsigned char* buffer) {
  return buffer != nullptr ? strnlen(reinterpret_cast<const char*>(buffer), kMaxPinBytes) : 0;
}

// A kPin message with its texts written in place, so that the PINs have no
// copy but the message's own, which it wipes when it goes.
PanelMessage PinMessage(uint32_t window, const unsigned char* first, size_t firstLength,
                        const unsigned char* second = nullptr, size_t secondLength = 0) {
  PanelMessage message;
  message.type = PanelMessageType::kPin;
  message.window = window;
  message.firstText.assign(reinterpret_cast<const char*>(first), firstLength);
  if (second != nullptr) message.secondText.assign(reinterpret_cast<const char*>(second), secondLength);
  return message;
}

// The process at the other end of the channel, when it runs as this
// program's user; 0 otherwise.
int64_t PeerOf(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != getuid() || peer.pid <= 0)
    return 0;
  return peer.pid;
}

// The argument must be an array: for a pointer, sizeof would cover the pointer and not the bytes
// behind it. The volatile access keeps the stores from being optimised away.
template <class Buffer>
void Wipe(Buffer& buffer) {
  // The PIN leaves no copy behind in this program.
  volatile unsigned char* bytes = buffer;
  for (size_t i = 0; i < sizeof buffer; ++i) bytes[i] = 0;
}

}  // namespace

PanelWindows::PanelWindows(int channelFd) : m_fd(channelFd), m_hostPid(PeerOf(channelFd)) {
  // The placement captures this, so the destructor clears it before the object goes.
  SetWindowPlacement([this](QWidget* window) { PlaceOverHost(window); });
}

PanelWindows::~PanelWindows() { SetWindowPlacement(nullptr); }

void PanelWindows::Start() {
  Send(PanelMessageType::kReady, 0);
  m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] { OnReadable(); });
  WatchFrontApplication();
}

// Does not return, and callers rely on that: after a failed recv, OnReadable would otherwise go on
// to convert n = -1 into a huge size. _exit also skips destructors and exit handlers, so it can be
// called from deep inside nested loops.
void PanelWindows::HostGone() {
  // The host process ended or broke the protocol: nothing is left to show.
  _exit(0);
}

void PanelWindows::OnReadable() {
  unsigned char buffer[16 * 1024];
  const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
  // These errors mean that there is nothing to read just now. A result of 0 is the host closing
  // its end.
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n <= 0) HostGone();
  m_reader.Append(buffer, static_cast<size_t>(n));
  PanelMessage message;
  // One read can bring several messages, so the reader is drained before anything runs.
  PanelFrameReader::Result result;
  while ((result = m_reader.Next(&message)) == PanelFrameReader::kMessage) m_queue.push_back(message);
  if (result == PanelFrameReader::kBroken) HostGone();
  // Requests run from the event loop, not from here: a dialog's modal run
  // must not sit inside the notifier's own handler.
  if (!m_queue.empty() && !m_processScheduled) {
    m_processScheduled = true;
    QMetaObject::invokeMethod(this, [this] { ProcessQueue(); }, Qt::QueuedConnection);
  }
}

void PanelWindows::ProcessQueue() {
  // Cleared before dispatching, because Dispatch may stay in a dialog's modal run for a long time.
  // Messages read meanwhile can then schedule a nested call.
  m_processScheduled = false;
  while (!m_queue.empty()) {
    const PanelMessage message = std::move(m_queue.front());
    // Taken off the queue before it runs, so a nested ProcessQueue continues with the next message
    // and does not repeat this one.
    m_queue.pop_front();
    Dispatch(message);
  }
}

void PanelWindows::Send(PanelMessageType type, uint32_t window, int64_t first,
                        const std::string& firstText, const std::string& secondText) {
  SendMessage(MakePanelMessage(type, window, first, 0, firstText, secondText));
}

void PanelWindows::SendMessage(const PanelMessage& message) {
  if (!SendPanelMessage(m_fd, message)) HostGone();
}

void PanelWindows::Dispatch(const PanelMessage& message) {
  switch (message.type) {
    case PanelMessageType::kOpenVerify: OpenVerify(message.window, message.first); break;
    case PanelMessageType::kOpenChange: OpenChange(message.window, message.first); break;
    case PanelMessageType::kOpenSet: OpenSet(message.window, message.first); break;
    case PanelMessageType::kOpenTrans:
      OpenTrans(message.window, message.first, message.firstText);
      break;
    case PanelMessageType::kOpenPress: OpenPress(message.window, message.first); break;
    case PanelMessageType::kOpenWait: OpenWait(message.window, message.first); break;
    case PanelMessageType::kAlert:
      Alert(message.window, static_cast<int32_t>(message.first), static_cast<int32_t>(message.second));
      break;
    case PanelMessageType::kClose: Close(message.window); break;
    case PanelMessageType::kResume:
      // Only the window waited for at the moment is resumed; a resume for another window, or for
      // 0, is ignored.
      if (message.window != 0 && message.window == m_awaitedWindow) {
        m_resumed = true;
        if (m_resumeLoop != nullptr) m_resumeLoop->exit();
      }
      break;
    case PanelMessageType::kFront:
      // m_desktop is set before m_tracker and neither is reset, so this test covers both.
      if (m_tracker) {
        m_tracker->activeSafari(message.first == 1);
        m_desktop->ReadEvents([this](const FrontApplication& app) { m_tracker->appDidActivate(app); });
      }
      break;
    default:
      // Reports of the program itself are never requests.
      HostGone();
  }
}

namespace {

template <class Dialog, class Controller>
void MakePinDialog(Dialog& dialog, QtPinDialog::Layout layout, const QString& name) {
  // View and controller are made at the first request and reused later. The view comes first
  // because the controller is built on it; Attach then links the view back.
  if (dialog.controller) return;
  dialog.view = std::make_unique<QtPinDialog>(layout, name);
  dialog.controller = std::make_unique<Controller>(dialog.view.get());
  dialog.view->Attach(dialog.controller.get());
}

}  // namespace

void PanelWindows::OpenVerify(uint32_t window, int64_t langId) {
  // One dialog of a kind at a time: a second request for a busy one is not
  // shown.
  if (m_verify.window != 0) return Send(PanelMessageType::kEnded, window, kDialogCancelled);
  MakePinDialog<decltype(m_verify), VerifyPinController>(m_verify, QtPinDialog::kVerifyLayout,
                                                         "verify");
  Wipe(m_pin);
  // Set before the modal run so that Alert and Close can find the dialog while rezaZU is still on
  // the stack. It goes back to 0 before kEnded is sent, so the dialog is free for the next
  // request.
  m_verify.window = window;
  m_verify.controller->callBack(&PanelWindows::OnVerifyPin, this, m_pin, 0);
  const int64_t result = m_verify.controller->rezaZU(langId);
  m_verify.window = 0;
  Wipe(m_pin);
  Send(PanelMessageType::kEnded, window, result);
}

void PanelWindows::OpenChange(uint32_t window, int64_t langId) {
  if (m_change.window != 0) return Send(PanelMessageType::kEnded, window, kDialogCancelled);
  MakePinDialog<decltype(m_change), ChangeUserPinController>(
      m_change, QtPinDialog::kChangeLayout, "change");
  Wipe(m_oldPin);
  Wipe(m_newPin);
  m_change.window = window;
  // Both buffers are handed over again on each opening; OnChangePin receives them when the user
  // confirms.
  m_change.controller->callBack(&PanelWindows::OnChangePin, this, m_oldPin, m_newPin);
  const int64_t result = m_change.controller->rezaZU(langId);
  m_change.window = 0;
  Wipe(m_oldPin);
  Wipe(m_newPin);
  Send(PanelMessageType::kEnded, window, result);
}

void PanelWindows::OpenSet(uint32_t window, int64_t langId) {
  if (m_set.window != 0) return Send(PanelMessageType::kEnded, window, kDialogCancelled);
  MakePinDialog<decltype(m_set), SetPinController>(m_set, QtPinDialog::kSetLayout, "set");
  Wipe(m_newPin);
  m_set.window = window;
  m_set.controller->newPin(m_newPin);
  const int64_t result = m_set.controller->rezaZU(langId);
  m_set.window = 0;
  // This dialog has no callback: the PIN is sent once, after the run ended with kDialogDone and
  // ahead of kEnded. A cancelled run sends only kEnded.
  if (result == kDialogDone) SendMessage(PinMessage(window, m_newPin, PinLength(m_newPin)));
  Wipe(m_newPin);
  Send(PanelMessageType::kEnded, window, result);
}

void PanelWindows::OpenTrans(uint32_t window, int64_t langId, const std::string& text) {
  // A busy window answers with 0, the same result as a normal end, as this dialog has no cancel
  // code.
  if (m_trans.window != 0) return Send(PanelMessageType::kEnded, window, 0);
  if (!m_trans.controller) {
    m_trans.view = std::make_unique<QtTransInfoWindow>();
    m_trans.controller = std::make_unique<TransInfoController>(m_trans.view.get());
  }
  m_trans.window = window;
  m_trans.controller->rezaZU(text, langId);
  m_trans.window = 0;
  Send(PanelMessageType::kEnded, window, 0);
}

void PanelWindows::OpenPress(uint32_t window, int64_t langId) {
  if (m_press.window != 0) return Send(PanelMessageType::kEnded, window, 0);
  if (!m_press.controller) {
    m_press.view = std::make_unique<QtMessageWindow>("press", true);
    m_press.controller = std::make_unique<PressConfirmController>(m_press.view.get());
  }
  m_press.window = window;
  m_press.controller->rezaZU(std::string(), langId);
  m_press.window = 0;
  Send(PanelMessageType::kEnded, window, 0);
}

void PanelWindows::OpenWait(uint32_t window, int64_t langId) {
  if (!m_wait.controller) {
    m_wait.view = std::make_unique<QtMessageWindow>("wait", false);
    m_wait.controller = std::make_unique<WaitingController>(m_wait.view.get());
  }
  // The one wait window serves every request for it.
  m_waitWindows.insert(window);
  // Unlike the other Open functions, this one sends no kEnded. The number stays in m_waitWindows
  // until Close removes it.
  m_wait.controller->rezaZU(std::string(), langId);
}

void PanelWindows::Alert(uint32_t window, int32_t flag, int32_t tries) {
  // Idle dialogs hold 0 as their window, so a request for 0 would match one of them and might use
  // a controller that was never made.
  if (window == 0) return;
  if (window == m_verify.window)
    m_verify.controller->alertMsg(flag, tries);
  else if (window == m_change.window)
    m_change.controller->alertMsg(flag, tries);
}

void PanelWindows::Close(uint32_t window) {
  if (window == 0) return;
  // For the dialogs with a modal run, closing ends that run; the Open function further up the
  // stack then returns from rezaZU and sends kEnded.
  if (window == m_verify.window) {
    m_verify.controller->closeWindow();
  } else if (window == m_change.window) {
    m_change.controller->closeWindow();
  } else if (window == m_trans.window) {
    m_trans.controller->closeWindow();
  } else if (window == m_press.window) {
    m_press.controller->closeWindow();
  } else if (m_waitWindows.erase(window) > 0) {
    m_wait.controller->closeWindow();
  }
}

int64_t PanelWindows::OnVerifyPin(void* self, unsigned char* pin, uint64_t length) {
  auto* windows = static_cast<PanelWindows*>(self);
  const uint32_t window = windows->m_verify.window;
  // The length comes from the controller, so it is capped at the buffer limit before bytes are
  // copied.
  const size_t bytes = length < kMaxPinBytes ? static_cast<size_t>(length) : kMaxPinBytes;
  windows->SendMessage(PinMessage(window, pin, bytes));
  // pin points to m_pin, so the wipe has to follow the sending. The controller waits in
  // AwaitResume with the buffer already cleared.
  Wipe(windows->m_pin);
  windows->AwaitResume(window);
  return 0;
}

int64_t PanelWindows::OnChangePin(void* self, unsigned char* oldPin, unsigned char* newPin) {
  auto* windows = static_cast<PanelWindows*>(self);
  const uint32_t window = windows->m_change.window;
  windows->SendMessage(
      PinMessage(window, oldPin, PinLength(oldPin), newPin, PinLength(newPin)));
  // A later, shorter PIN must not be read with the tail of this one.
  Wipe(windows->m_oldPin);
  Wipe(windows->m_newPin);
  windows->AwaitResume(window);
  return 0;
}

void PanelWindows::AwaitResume(uint32_t window) {
  // Waits can nest: if window 5 is waiting and a change dialog 7 opened meanwhile is confirmed, 7
  // becomes the awaited window. The saved values put 5 back when the inner wait ends.
  const uint32_t outerWindow = m_awaitedWindow;
  const bool outerResumed = m_resumed;
  QEventLoop* const outerLoop = m_resumeLoop;
  QEventLoop loop;
  m_awaitedWindow = window;
  m_resumed = false;
  m_resumeLoop = &loop;
  // The library's requests go on being served meanwhile; the user's input
  // waits, so the dialog cannot be confirmed twice.
  if (!m_resumed) loop.exec(QEventLoop::ExcludeUserInputEvents);
  m_awaitedWindow = outerWindow;
  m_resumed = outerResumed;
  m_resumeLoop = outerLoop;
}

void PanelWindows::WatchFrontApplication() {
  if (QGuiApplication::platformName() != "xcb") return;
  // Kept local until Open succeeds, so a failure leaves m_tracker null and front requests have no
  // effect. Without a known peer, the parent process stands in for the host.
  auto desktop = std::make_unique<CX11FrontApps>(m_hostPid > 0 ? m_hostPid : getppid());
  if (!desktop->Open()) return;
  m_desktop = std::move(desktop);
  m_tracker = std::make_unique<FrontAppTracker>(m_desktop.get(), [](const std::string& line) {
    syslog(LOG_INFO, "%s", line.c_str());
  });
  m_desktopNotifier = new QSocketNotifier(m_desktop->EventFd(), QSocketNotifier::Read, this);
  connect(m_desktopNotifier, &QSocketNotifier::activated, this, [this] {
    m_desktop->ReadEvents([this](const FrontApplication& app) { m_tracker->appDidActivate(app); });
  });
}

void PanelWindows::PlaceOverHost(QWidget* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || x11->connection() == nullptr || m_hostPid <= 0) return;
  xcb_connection_t* connection = x11->connection();
  // Asking for the id creates the native window; before that, windowHandle() may be null.
  window->winId();
  QWindow* handle = window->windowHandle();
  if (handle == nullptr) return;
  xcb_window_t host = XCB_WINDOW_NONE;
  X11Frame frame;
  const std::string machine = ThisMachine();
  // The search goes through the X screens and stops at the first one with a usable host window.
  // Process ids are unique per machine only, so the machine name goes along with the id.
  for (auto screen = xcb_setup_roots_iterator(xcb_get_setup(connection)); screen.rem != 0 && host == 0;
       xcb_screen_next(&screen)) {
    host = FindHostWindow(connection, screen.data->root, m_hostPid, machine);
    // It may go between the two questions: then it is not there.
    if (host != XCB_WINDOW_NONE && !ShownWindowFrame(connection, host, &frame)) host = XCB_WINDOW_NONE;
  }
  if (host == XCB_WINDOW_NONE) {
    // A host without a window of its own (a terminal's program): the
    // desktop places the window.
    handle->setTransientParent(nullptr);
    return;
  }
  if (!m_hostWindow || m_hostWindow->winId() != host) {
    // The old wrapper lives to the end of this block, so windows still naming it as transient
    // parent are detached before it is destroyed.
    std::unique_ptr<QWindow> gone = std::move(m_hostWindow);
    m_hostWindow.reset(QWindow::fromWinId(host));
    if (gone)
      for (QWindow* each : QGuiApplication::topLevelWindows())
        if (each->transientParent() == gone.get()) each->setTransientParent(nullptr);
  }
  handle->setTransientParent(m_hostWindow.get());
  // The server counts device pixels, the window logical ones.
  const QPoint hostCentre(frame.x + frame.width / 2, frame.y + frame.height / 2);
  // The primary screen serves as fallback when the host's centre lies on none of the screens.
  QScreen* screen = QGuiApplication::primaryScreen();
  for (QScreen* each : QGuiApplication::screens()) {
    const qreal ratio = each->devicePixelRatio();
    const QRect native(each->geometry().topLeft(), each->geometry().size() * ratio);
    if (native.contains(hostCentre)) screen = each;
  }
  if (screen == nullptr) return;
  const qreal ratio = screen->devicePixelRatio();
  // The offset within the screen is divided by the ratio: at ratio 2 on a screen at (0, 0), device
  // point (2000, 1000) becomes (1000, 500), and a 400 by 300 dialog gets its top left at (800,
  // 350).
  const QPoint centre = screen->geometry().topLeft() +
                        (hostCentre - screen->geometry().topLeft()) / (ratio > 0 ? ratio : 1);
  // The size its showing would give it, to centre it by.
  if (!window->testAttribute(Qt::WA_Resized)) window->adjustSize();
  const QSize size = window->size();
  QPoint topLeft(centre.x() - size.width() / 2, centre.y() - size.height() / 2);
  // Whole on the screen, its top left first when it is too large.
  const QRect area = screen->availableGeometry();
  // right() is the last column inside the area, hence the + 1: in an area 1920 wide starting at 0,
  // a dialog of 400 goes no further right than 1520. One of 2000 would land at -80, and the outer
  // max brings it to 0.
  topLeft.setX(std::max(area.left(), std::min(topLeft.x(), area.right() + 1 - size.width())));
  topLeft.setY(std::max(area.top(), std::min(topLeft.y(), area.bottom() + 1 - size.height())));
  window->move(topLeft);
}

// Null for an unknown name and for a dialog not yet requested. The views stay owned by this
// object.
QWidget* PanelWindows::WindowNamed(const QString& name) const {
  if (name == "verify") return m_verify.view.get();
  if (name == "change") return m_change.view.get();
  if (name == "set") return m_set.view.get();
  if (name == "trans") return m_trans.view.get();
  if (name == "press") return m_press.view.get();
  if (name == "wait") return m_wait.view.get();
  return nullptr;
}

namespace {

// Qt needs a display unless a platform was chosen explicitly.
bool HasDisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = getenv(name);
    // A variable that is set but empty counts as missing.
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int RunPanelWindows(int argc, char** argv, const std::function<void(PanelWindows&)>& beforeRun) {
  // Fails when the descriptor was not inherited open, that is, when no host started the program
  // with a channel.
  const int flags = fcntl(kPanelChannelFd, F_GETFD);
  if (flags < 0) return 2;
  // Programs started from here must not inherit the channel, or the host would see it still open
  // after this process ended.
  fcntl(kPanelChannelFd, F_SETFD, flags | FD_CLOEXEC);
  if (!HasDisplay()) return 3;
  // Writing to a vanished host then fails with an error, which leads to HostGone, and does not
  // kill the process by signal.
  signal(SIGPIPE, SIG_IGN);
  openlog("KX_PanelKit_QUVA", LOG_PID, LOG_USER);
  QApplication application(argc, argv);
  // Between requests no window is open, and the program has to keep waiting for the next one.
  QApplication::setQuitOnLastWindowClosed(false);
  PanelWindows windows(kPanelChannelFd);
  // Runs before Start, so the hook is done before the host is told kReady.
  if (beforeRun) beforeRun(windows);
  windows.Start();
  return application.exec();
}
