// Which application to bring back to the front once the last dialog has
// gone: the browser (or one of its plug-in hosts) or the manager
// application, as the last one that became active. Every other application
// clears the choice, so nothing is re-activated after it. The desktop's side
// (who became active, who runs, activation) is an interface.
#ifndef VO_PANELKIT_FRONT_APP_TRACKER_H
#define VO_PANELKIT_FRONT_APP_TRACKER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One running application as the desktop shows it.
struct FrontApplication {
  std::string windowClass;  // the class part of its window's class hint
  std::string executable;   // base name of its program
  int64_t pid = 0;
  uint64_t window = 0;      // the window to activate; 0 none known
  std::string Describe() const;
};

// The name under which an application is remembered: the browser family
// (browser and plug-in hosts) as kBrowserIdentifier, the manager application
// as kManagerIdentifier, any other as "" (nothing to re-activate).
extern const char kBrowserIdentifier[];
extern const char kManagerIdentifier[];
std::string FrontIdentifierOf(const FrontApplication& application);

class FrontAppPlatform {
 public:
  virtual ~FrontAppPlatform() = default;
  // One entry per running process whose identifier is the one given.
  virtual std::vector<FrontApplication> RunningApplications(const std::string& identifier) = 0;
  virtual void Activate(const FrontApplication& application) = 0;
};

class FrontAppTracker {
 public:
  using LogLine = std::function<void(const std::string&)>;
  FrontAppTracker(FrontAppPlatform* platform, LogLine log)
      : m_platform(platform), m_log(std::move(log)) {}

  // An application became active.
  void appDidActivate(const FrontApplication& application);
  // The last dialog may have gone: re-activates the remembered application
  // when no dialog is open any more.
  void activeSafari(bool noDialogOpen);

  bool hasAppToActive() const { return m_known; }
  const std::string& appToActive() const { return m_strAppToActive; }

 private:
  FrontAppPlatform* m_platform;
  LogLine m_log;
  bool m_known = false;  // absent until the first activation is seen
  std::string m_strAppToActive;
};

#endif
