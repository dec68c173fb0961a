// Where the framework finds its resources: language files, alert icons and
// the warning text. The installed directory is fixed when the framework is
// built; tests point the framework at a directory of their own.
#ifndef VO_PANELKIT_PANEL_RESOURCES_H
#define VO_PANELKIT_PANEL_RESOURCES_H

#include <string>

std::string PanelResourcesDirectory();
// An empty directory goes back to the installed one.
void SetPanelResourcesDirectory(const std::string& directory);
std::string PanelResourcePath(const std::string& name);

#endif
