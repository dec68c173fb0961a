// The dialog framework's window program; the library starts it.
#include "panel_windows.h"

int main(int argc, char** argv) { return RunPanelWindows(argc, argv); }
