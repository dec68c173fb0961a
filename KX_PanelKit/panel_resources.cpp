#include "panel_resources.h"

namespace {

std::string& OverriddenDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace

std::string PanelResourcesDirectory() {
  const std::string& overridden = OverriddenDirectory();
  return overridden.empty() ? std::string(VO_PANELKIT_RESOURCES_DIR) : overridden;
}

void SetPanelResourcesDirectory(const std::string& directory) { OverriddenDirectory() = directory; }

std::string PanelResourcePath(const std::string& name) {
  return PanelResourcesDirectory() + "/" + name;
}
