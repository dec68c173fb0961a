/*
 * Remembers whether the browser or the manager application was last in front and brings it back
 * when no dialog is open. appDidActivate reduces each activated application to an identifier, and
 * activeSafari later asks the platform for running processes with that identifier. An activation
 * of some other application stores an empty identifier, which stops the re-activation.
 */
#include "front_app_tracker.h"

const char kBrowserIdentifier[] = "firefox-esr";
const char kManagerIdentifier[] = "Brisko_KeyDesk";

namespace {

// The browser and the hosts of its plug-ins, by window class or program.
const char* const kBrowserFamily[] = {"firefox-esr", "firefox", "Firefox-esr", "Firefox",
                                      "plugin-container"};

bool IsOneOf(const std::string& name, const char* const* names, size_t count) {
  if (name.empty()) return false;
  for (size_t i = 0; i < count; ++i)
    if (name == names[i]) return true;
  return false;
}

}  // namespace

std::string FrontApplication::Describe() const {
  return "{class: " + windowClass + ", program: " + executable + ", pid: " + std::to_string(pid) +
         "}";
}

// The window class or the program name is enough for a match, and the browser family is tried
// first. A front window of class "plugin-container" therefore yields "firefox-esr".
std::string FrontIdentifierOf(const FrontApplication& application) {
  const size_t count = sizeof kBrowserFamily / sizeof kBrowserFamily[0];
  if (IsOneOf(application.windowClass, kBrowserFamily, count) ||
      IsOneOf(application.executable, kBrowserFamily, count))
    return kBrowserIdentifier;
  if (application.windowClass == kManagerIdentifier || application.executable == kManagerIdentifier)
    return kManagerIdentifier;
  return std::string();
}

void FrontAppTracker::appDidActivate(const FrontApplication& application) {
  const std::string identifier = FrontIdentifierOf(application);
  m_log("userInfo: " + application.Describe() + ", boundIdentifier: " +
        (application.windowClass.empty() ? application.executable : application.windowClass));
  // Set for unrecognised applications too: m_known tells "nothing seen yet" apart from "seen, but
  // nothing to re-activate".
  m_known = true;
  m_strAppToActive = identifier;
  if (identifier == kBrowserIdentifier) m_log("m_strAppToActive:" + m_strAppToActive);
}

void FrontAppTracker::activeSafari(bool noDialogOpen) {
  m_log("app:" + (m_known ? m_strAppToActive : std::string("(null)")));
  if (!noDialogOpen || !m_known || m_strAppToActive.empty()) return;
  const std::vector<FrontApplication> running = m_platform->RunningApplications(m_strAppToActive);
  // Activation needs exactly one candidate. With none or several there is no clear choice, so the
  // candidates are just logged, separated by commas.
  if (running.size() == 1) {
    m_platform->Activate(running.front());
    return;
  }
  std::string list;
  for (const FrontApplication& each : running) list += (list.empty() ? "" : ", ") + each.Describe();
  m_log("appList:(" + list + ")");
}
