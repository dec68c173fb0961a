#include "panel_resources.h"

#include <stdlib.h>

#include "own_location.h"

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
  // Installed beside the library and the window program, which both hold
  // this code.
  return PathBesideObject(reinterpret_cast<const void*>(&PanelResourcesDirectory),
                          VO_RESOURCES_FROM_LIBRARY, VO_RESOURCES_FROM_PROGRAM);
}

void SetPanelResourcesDirectory(const std::string& directory) { OverriddenDirectory() = directory; }

std::string PanelResourcePath(const std::string& name) {
  return PanelResourcesDirectory() + "/" + name;
}
