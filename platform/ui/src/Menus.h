// What the window manager tells the menus.
#pragma once

#include <windows.h>

namespace sim::ui {

// The window is gone: its system menu goes with it.
void ForgetSystemMenu(HWND window);

} // namespace sim::ui
