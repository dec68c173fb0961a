#include "panel_resources.h"

#include <stdlib.h>

namespace {

std::string& OverriddenDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

std::string PanelResourcesDirectory() {
  const std::string& overridden = OverriddenDirectory();
  if (!overridden.empty()) return overridden;
  // The window program finds a relocated (or test) resources directory
  // here; not honoured in programs running with raised privileges.
  const char* fromEnvironment = secure_getenv("VO_PANELKIT_RESOURCES");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  return VO_PANELKIT_RESOURCES_DIR;
}

void SetPanelResourcesDirectory(const std::string& directory) { OverriddenDirectory() = directory; }

std::string PanelResourcePath(const std::string& name) {
  return PanelResourcesDirectory() + "/" + name;
}
