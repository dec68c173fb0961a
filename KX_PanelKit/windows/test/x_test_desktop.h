// A private X server for a test (Xvfb on a display number it picks itself,
// so that tests run side by side) and plain X windows on it that play other
// programs' windows: their process id, machine and place are the test's.
#ifndef VO_PANELKIT_TEST_X_TEST_DESKTOP_H
#define VO_PANELKIT_TEST_X_TEST_DESKTOP_H

#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "x11_host_window.h"

class XTestDesktop {
 public:
  XTestDesktop() = default;
  ~XTestDesktop();
  XTestDesktop(const XTestDesktop&) = delete;
  XTestDesktop& operator=(const XTestDesktop&) = delete;

  // False where Xvfb is not installed; a failure where it does not start.
  static bool Available();
  bool Start(int width, int height, std::string* failure);
  // As DISPLAY names it.
  const std::string& Display() const { return m_display; }
  xcb_connection_t* Connection() const { return m_connection; }
  xcb_window_t Root() const { return m_root; }

  struct WindowSpec {
    int x, y, width, height;
    uint32_t colour;      // 0xRRGGBB
    int64_t pid;          // 0: no _NET_WM_PID
    std::string machine;  // "": no WM_CLIENT_MACHINE
    xcb_window_t parent = XCB_WINDOW_NONE;  // none: the root window
    bool mapped = true;
  };
  // Created, and mapped when asked, before it returns.
  xcb_window_t AddWindow(const WindowSpec& spec);
  void Destroy(xcb_window_t window);
  // Writes _NET_ACTIVE_WINDOW on the root window, as a window manager does.
  void SetActive(xcb_window_t window);

  // The shown top-level windows of a process, top-most first.
  std::vector<xcb_window_t> ShownWindowsOf(pid_t pid);
  xcb_window_t TransientFor(xcb_window_t window);
  std::string TitleOf(xcb_window_t window);
  // 0xRRGGBB of the screen's pixel.
  uint32_t PixelAt(int x, int y);
  // The whole screen as a PNG file.
  bool SaveScreen(const std::string& path);

 private:
  void Sync();
  pid_t m_server = -1;
  std::string m_display;
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_root = XCB_WINDOW_NONE;
  uint8_t m_depth = 0;
};

#endif
