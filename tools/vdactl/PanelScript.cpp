/*
 * Turns the text of a script into checked actions, then plays them on a window. Parsing covers the
 * whole text and throws at the first bad line, so no action is performed from a script that has a
 * mistake in it. Two tables drive the checks, one for the arguments a verb takes and one for key
 * names. Playing relies on those checks: it indexes the numbers and looks up keys without testing
 * them again, so its actions should come from the parser.
 */
#include "PanelScript.h"

#include "CVdaCtlDlg.h"

#include <sim/Windows.h>

#include <map>
#include <sstream>
#include <stdexcept>

namespace vdactl {

namespace {

// What must follow a verb: first this many integers, then one word if `word` is set.
struct Shape {
    int numbers;
    bool word;
};

// A new verb needs an entry here and a branch in RunScript; with the entry alone it would parse
// and then do nothing but settle.
const std::map<std::string, Shape> Verbs = {
    {"click", {2, false}},    {"drag", {4, false}},   {"wheel", {3, false}}, {"key", {0, true}},
    {"wait", {0, true}},      {"show", {0, false}},   {"hide", {0, false}},  {"tray", {0, false}},
    {"traymenu", {0, false}}, {"unplug", {0, false}}, {"plug", {0, false}},  {"shot", {0, true}},
};

const std::map<std::string, UINT> Keys = {
    {"pageup", VK_PRIOR}, {"pagedown", VK_NEXT}, {"home", VK_HOME}, {"end", VK_END},
    {"left", VK_LEFT},    {"right", VK_RIGHT},   {"up", VK_UP},     {"down", VK_DOWN},
};

// stoi stops at the first character that does not belong to the number, and the rest must be
// exactly the unit: 200ms gives 200, 2s gives 2000, and 1.5s is refused because ".5s" is left
// over. `value` starts at -1, so text without a number fails the same test as a negative time.
int Milliseconds(const std::string& word, int line) {
    std::size_t used = 0;
    int value = -1;
    try {
        value = std::stoi(word, &used);
    } catch (const std::exception&) {
    }
    std::string unit = word.substr(used);
    if (value < 0 || (unit != "ms" && unit != "s"))
        throw std::runtime_error("line " + std::to_string(line) + ": a wait is like 200ms or 2s");
    return unit == "s" ? value * 1000 : value;
}

// Lets the panel's thread handle each input before the next.
void Settle() {
    Sleep(2);
}

} // namespace

std::vector<Action> ParseScript(const std::string& text) {
    std::vector<Action> actions;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        std::istringstream words(line);
        Action action{"", {}, "", number};
        // A blank line yields no verb. The # counts only at the start of the first word, so a
        // remark after an action is refused as an extra word.
        if (!(words >> action.verb) || action.verb[0] == '#')
            continue;
        auto shape = Verbs.find(action.verb);
        if (shape == Verbs.end())
            throw std::runtime_error("line " + std::to_string(number) + ": unknown action '" +
                                     action.verb + "'");
        for (int i = 0; i < shape->second.numbers; ++i) {
            int value;
            if (!(words >> value))
                throw std::runtime_error("line " + std::to_string(number) + ": " + action.verb +
                                         " takes " + std::to_string(shape->second.numbers) +
                                         " numbers");
            action.numbers.push_back(value);
        }
        if (shape->second.word && !(words >> action.word))
            throw std::runtime_error("line " + std::to_string(number) + ": " + action.verb +
                                     " needs a value");
        std::string extra;
        if (words >> extra)
            throw std::runtime_error("line " + std::to_string(number) + ": unexpected '" + extra +
                                     "'");
        if (action.verb == "key" && !Keys.count(action.word))
            throw std::runtime_error("line " + std::to_string(number) + ": unknown key '" +
                                     action.word + "'");
        // The time becomes numbers[0], where RunScript reads it.
        if (action.verb == "wait")
            action.numbers.push_back(Milliseconds(action.word, number));
        if (action.verb == "shot" && action.word.find_first_of("/\\.") != std::string::npos)
            throw std::runtime_error("line " + std::to_string(number) +
                                     ": a shot's name is a plain word");
        actions.push_back(action);
    }
    return actions;
}

void RunScript(const std::vector<Action>& actions, HWND window, const ScriptHooks& hooks) {
    for (const Action& a : actions) {
        const std::vector<int>& n = a.numbers;
        if (a.verb == "click") {
            sim::ui::MouseDown(window, n[0], n[1]);
            Settle();
            sim::ui::MouseUp(window, n[0], n[1]);
        } else if (a.verb == "drag") {
            sim::ui::MouseDown(window, n[0], n[1]);
            Settle();
            const int steps = 10;
            // Multiplying before dividing keeps the integer steps even: from 100 to 150 the moves
            // land on 105, 110 and so on, and step 10 gives exactly the end point, where the
            // button is released.
            for (int i = 1; i <= steps; ++i) {
                sim::ui::MouseMove(window, n[0] + (n[2] - n[0]) * i / steps,
                                   n[1] + (n[3] - n[1]) * i / steps, true);
                Sleep(10);
            }
            sim::ui::MouseUp(window, n[2], n[3]);
        } else if (a.verb == "wheel") {
            sim::ui::Wheel(window, n[0], n[1], n[2]);
        } else if (a.verb == "key") {
            sim::ui::Key(window, Keys.at(a.word));
        } else if (a.verb == "wait") {
            Sleep(static_cast<DWORD>(n[0]));
        } else if (a.verb == "show") {
            ShowWindow(window, SW_SHOW);
        } else if (a.verb == "hide") {
            ShowWindow(window, SW_HIDE);
        } else if (a.verb == "tray") {
            sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_LBUTTONUP);
        } else if (a.verb == "traymenu") {
            sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
        } else if (a.verb == "unplug") {
            hooks.unplug();
        } else if (a.verb == "plug") {
            hooks.plug();
        } else if (a.verb == "shot") {
            // The action before has already settled; this gives the panel a little longer before
            // its picture is taken.
            Settle();
            hooks.shot(a.word);
        }
        Settle();
    }
}

} // namespace vdactl
