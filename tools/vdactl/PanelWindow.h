// The control panel's window for vdactl and orloctl: the panel's screen shown 1:1 in an SDL
// window that forwards the mouse, the wheel and keys (F1 opens the tray menu, F2 clicks the tray
// icon). Only the programs that show a window link it and the display library.
#pragma once

#include "PanelDisplay.h"

namespace vdactl {

int ShowPanelWindow(DisplayBridge& bridge, const std::string& screenshot);

} // namespace vdactl
