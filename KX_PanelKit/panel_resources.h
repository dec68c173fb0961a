// Where the framework finds its resources: language files, alert icons and
// the warning text. Installed, they are found relative to the library or
// window program; tests point the framework elsewhere
// (SetPanelResourcesDirectory, or VO_PANELKIT_RESOURCES in the environment).
#ifndef VO_PANELKIT_PANEL_RESOURCES_H
#define VO_PANELKIT_PANEL_RESOURCES_H

#include <string>

std::string PanelResourcesDirectory();
// An empty directory goes back to the installed one.
void SetPanelResourcesDirectory(const std::string& directory);
std::string PanelResourcePath(const std::string& name);

#endif
