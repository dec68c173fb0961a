// The desktop's side of front-application re-activation under X11 with a
// window manager that follows the EWMH conventions: who became active
// (_NET_ACTIVE_WINDOW on the root window), which processes run an
// application, and asking the window manager to activate one of them.
// Without a display or such a window manager it stays inactive.
#ifndef VO_PANELKIT_X11_FRONT_APP_H
#define VO_PANELKIT_X11_FRONT_APP_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "front_app_tracker.h"

class CX11FrontApps : public FrontAppPlatform {
 public:
  // `hostPid`: whose application this program's own windows belong to.
  explicit CX11FrontApps(int64_t hostPid);
  ~CX11FrontApps() override;
  CX11FrontApps(const CX11FrontApps&) = delete;
  CX11FrontApps& operator=(const CX11FrontApps&) = delete;

  // False without a display or an EWMH window manager.
  bool Open();
  // The connection's descriptor, to watch for events; -1 when inactive.
  int EventFd() const;
  // Reads what arrived and calls `activated` for each change of the active
  // window.
  void ReadEvents(const std::function<void(const FrontApplication&)>& activated);

  std::vector<FrontApplication> RunningApplications(const std::string& identifier) override;
  void Activate(const FrontApplication& application) override;

 private:
  struct Connection;
  FrontApplication DescribeWindow(unsigned long window);

  int64_t m_hostPid;
  std::unique_ptr<Connection> m_x;
  // The last window of each process that was active.
  std::map<int64_t, unsigned long> m_lastActive;
};

#endif
