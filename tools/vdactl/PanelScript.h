// A script of what a person does with the control panel, one action a line:
//   click X Y | drag X0 Y0 X1 Y1 | wheel X Y NOTCHES | key
//   pageup|pagedown|home|end|left|right|up|down wait 200ms | show | hide | tray | traymenu | unplug
//   | plug | shot NAME
// Coordinates are the main window's. Blank lines and lines starting with # are skipped.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace vdactl {

struct Action {
    std::string verb;
    std::vector<int> numbers;
    std::string word;
    int line;
};

// Throws std::runtime_error naming the line of the first bad action.
std::vector<Action> ParseScript(const std::string& text);

struct ScriptHooks {
    std::function<void()> unplug, plug;
    std::function<void(const std::string& name)> shot;
};

// Performs the actions on the panel's window from a thread of its process.
void RunScript(const std::vector<Action>& actions, HWND window, const ScriptHooks& hooks);

} // namespace vdactl
