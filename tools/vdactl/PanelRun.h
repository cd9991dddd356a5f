// The control panel on a simulated machine: boots it with the device and the driver, plays music
// through it (PanelMusic.h, so the meters move), runs the control panel in a program of its own,
// and shows its window through a display (PanelDisplay.h), or runs headless. A script of user
// actions (PanelScript.h) and the shots of every page, connected and disconnected, with the mixer
// block the driver holds, run in virtual time when headless.
#pragma once

#include "PanelDisplay.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace vdactl {

struct PanelOptions {
    bool headless = false;
    double seconds = 0;     // 0: until the panel exits
    std::string stateDir;   // empty: the default state folder
    std::string screenshot; // the real window's pixels, as a PNG
    std::string scriptFile;
    std::string shotsDir;
};

// --seconds, --state-dir, --script and --shots.
void AddPanelOptions(CLI::App& cli, PanelOptions& options);

// What a run leaves for the rig's report.
struct PanelResult {
    nlohmann::json mixer; // the block the driver holds once the script is done; null unplugged
    bool virtualTime = false;
    double simulatedSeconds = 0;
};

// The exit status: 0, or 2 for bad input (said on stderr). `result`, when given, is filled in.
// A run that is not headless shows the window through `display`.
int RunPanel(const PanelOptions& options, PanelResult* result = nullptr, Display display = nullptr);

} // namespace vdactl
