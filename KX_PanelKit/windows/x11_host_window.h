// The host application's own window on the X server this program draws on:
// the window its dialogs belong to, found by the host's process id. A window
// counts as the host's when its _NET_WM_PID names the host and its
// WM_CLIENT_MACHINE names this machine (a process id means nothing for
// another machine's clients). Every answer is read afresh: a window can go
// at any time, and then the lookup simply finds none.
#ifndef VO_PANELKIT_X11_HOST_WINDOW_H
#define VO_PANELKIT_X11_HOST_WINDOW_H

#include <xcb/xcb.h>

#include <cstdint>
#include <string>

struct X11Frame {
  int x = 0;  // on the root window
  int y = 0;
  int width = 0;
  int height = 0;
};

// The active window when it is the host's and shown, else the host's
// top-most shown top-level window (also inside a window manager's frame);
// 0 when the host shows none.
xcb_window_t FindHostWindow(xcb_connection_t* connection, xcb_window_t root, int64_t hostPid,
                            const std::string& machine);

// The window's area on the root window; false when it is gone or not shown.
bool ShownWindowFrame(xcb_connection_t* connection, xcb_window_t window, X11Frame* frame);

// This machine's name as clients write it into WM_CLIENT_MACHINE.
std::string ThisMachine();

#endif
