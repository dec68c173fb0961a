/*
 * Follows which application is in front by watching the root window's properties that an X window
 * manager maintains. Open has to succeed first; until then the other public calls report nothing
 * and do nothing. The caller waits on EventFd and then calls ReadEvents, which turns each change
 * of the active window into a described application. ReadEvents also remembers the last active
 * window of each process, and RunningApplications uses that to choose one window per process.
 * Activate only sends a request; its effect comes back later through ReadEvents.
 */
#include "x11_front_app.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>

// Stored in m_x only at the end of a successful Open, so a set m_x means an open display with its
// atoms ready.
struct CX11FrontApps::Connection {
  Display* display = nullptr;
  Window root = 0;
  Atom activeWindow = 0;
  Atom clientList = 0;
  Atom wmPid = 0;
  Atom supportingWmCheck = 0;
};

namespace {

// One window-valued or number-valued property; empty when absent.
std::vector<unsigned long> ReadCardinals(Display* display, Window window, Atom property, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  // Reads up to 4096 items. When the property has another type, the call still succeeds but with a
  // count of 0, so the result is empty.
  if (XGetWindowProperty(display, window, property, 0, 4096, False, type, &actualType, &format,
                         &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items as longs.
    const unsigned long* items = reinterpret_cast<const unsigned long*>(data);
    values.assign(items, items + count);
  }
  // Xlib may return memory even where the format was not accepted, so it is freed outside the
  // branch.
  if (data != nullptr) XFree(data);
  return values;
}

// Takes the last part of the path behind /proc/<pid>/exe: "/usr/bin/editor" gives "editor". The
// result is empty when the process is gone or its link cannot be read.
std::string ExecutableOf(int64_t pid) {
  if (pid <= 0) return std::string();
  char link[64];
  snprintf(link, sizeof link, "/proc/%lld/exe", static_cast<long long>(pid));
  char target[PATH_MAX];
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return std::string();
  // readlink adds no terminating zero, so the string is built from the returned length.
  const std::string path(target, static_cast<size_t>(length));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// X errors (a window that went away meanwhile) are no reason to end.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

}  // namespace

CX11FrontApps::CX11FrontApps(int64_t hostPid) : m_hostPid(hostPid) {}

CX11FrontApps::~CX11FrontApps() {
  if (m_x && m_x->display != nullptr) XCloseDisplay(m_x->display);
}

bool CX11FrontApps::Open() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  // This handler applies to the whole process, not just this display. Xlib's default one would
  // exit the program on the first error.
  XSetErrorHandler(IgnoreXError);
  auto x = std::make_unique<Connection>();
  x->display = display;
  x->root = DefaultRootWindow(display);
  x->activeWindow = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  x->clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  x->wmPid = XInternAtom(display, "_NET_WM_PID", False);
  x->supportingWmCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  // A window manager that follows the EWMH convention sets this property on the root window.
  // Without one, nobody would keep the active window up to date, so Open fails. m_x is not set
  // yet, so the display is closed here.
  if (ReadCardinals(display, x->root, x->supportingWmCheck, XA_WINDOW).empty()) {
    XCloseDisplay(display);
    return false;
  }
  XSelectInput(display, x->root, PropertyChangeMask);
  // The caller waits on the descriptor rather than inside Xlib, so the event selection must be
  // sent now or no events would arrive.
  XFlush(display);
  m_x = std::move(x);
  return true;
}

int CX11FrontApps::EventFd() const { return m_x ? ConnectionNumber(m_x->display) : -1; }

// Needs an open connection, which both callers check. The window may vanish between the reads;
// whatever cannot be read keeps its initial value.
FrontApplication CX11FrontApps::DescribeWindow(unsigned long window) {
  FrontApplication application;
  application.window = window;
  const std::vector<unsigned long> pid = ReadCardinals(m_x->display, window, m_x->wmPid, XA_CARDINAL);
  if (!pid.empty()) application.pid = static_cast<int64_t>(pid.front());
  XClassHint hint{nullptr, nullptr};
  // Both strings of the hint belong to the caller and are freed one by one after the class is
  // copied.
  if (XGetClassHint(m_x->display, window, &hint) != 0) {
    if (hint.res_class != nullptr) application.windowClass = hint.res_class;
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
  }
  application.executable = ExecutableOf(application.pid);
  return application;
}

void CX11FrontApps::ReadEvents(const std::function<void(const FrontApplication&)>& activated) {
  if (!m_x) return;
  // The property reads in this loop can pull further events into Xlib's queue; asking XPending
  // again handles those too, although the descriptor may no longer signal them.
  while (XPending(m_x->display) > 0) {
    XEvent event;
    XNextEvent(m_x->display, &event);
    if (event.type != PropertyNotify || event.xproperty.atom != m_x->activeWindow) continue;
    // The event says only that the property changed, so the current value is read. After two quick
    // changes from A to B to C, both events may report C.
    const std::vector<unsigned long> active =
        ReadCardinals(m_x->display, m_x->root, m_x->activeWindow, XA_WINDOW);
    // Window 0 means that nothing is active; it is not reported.
    if (active.empty() || active.front() == 0) continue;
    FrontApplication application = DescribeWindow(active.front());
    // Recorded before the substitution below, so the host's process id is never paired with a
    // window of this program.
    if (application.pid > 0) m_lastActive[application.pid] = application.window;
    if (application.pid == static_cast<int64_t>(getpid())) {
      // This program's windows are the host application's dialogs.
      application = FrontApplication{};
      application.pid = m_hostPid;
      application.executable = ExecutableOf(m_hostPid);
    }
    activated(application);
  }
}

std::vector<FrontApplication> CX11FrontApps::RunningApplications(const std::string& identifier) {
  std::vector<FrontApplication> running;
  if (!m_x) return running;
  // Windows of one process are merged: with 10, 11 and 12 in the list and 11 last active, 10 is
  // added, 11 replaces it and 12 is ignored. If none of them is the remembered window, the first
  // listed stays.
  for (unsigned long window : ReadCardinals(m_x->display, m_x->root, m_x->clientList, XA_WINDOW)) {
    FrontApplication application = DescribeWindow(window);
    if (application.pid <= 0 || FrontIdentifierOf(application) != identifier) continue;
    auto known = std::find_if(running.begin(), running.end(), [&](const FrontApplication& each) {
      return each.pid == application.pid;
    });
    // One entry per process, with the window that was last active in it.
    auto last = m_lastActive.find(application.pid);
    if (last != m_lastActive.end() && last->second == window) application.window = window;
    if (known == running.end())
      running.push_back(application);
    else if (last != m_lastActive.end() && last->second == window)
      *known = application;
  }
  return running;
}

void CX11FrontApps::Activate(const FrontApplication& application) {
  if (!m_x || application.window == 0) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = application.window;
  event.xclient.message_type = m_x->activeWindow;
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // on behalf of a pager: the user asked for it
  event.xclient.data.l[1] = CurrentTime;
  // The message goes to the root window with the masks a window manager listens for, so it decides
  // whether to raise the window. No reply is awaited, hence the flush that follows.
  XSendEvent(m_x->display, m_x->root, False, SubstructureRedirectMask | SubstructureNotifyMask,
             &event);
  XFlush(m_x->display);
}
