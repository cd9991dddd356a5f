// What tests and the rig do with a modal dialog: a script that runs on the
// dialog's thread once the dialog is initialised, to read its controls and
// press its buttons (posted BM_CLICK messages), as a person would.
#pragma once

#include <windows.h>

#include <functional>

namespace sim {

// Runs once for the next dialog shown; null clears it.
void SetDialogScript(std::function<void(HWND dialog)> script);

} // namespace sim
