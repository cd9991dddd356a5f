// The machine's side of the window manager: the pointer and keyboard a person would use, the
// screen the windows paint on, and messages only the machine may post.
#pragma once

#include <windows.h>
#include <winuser.h>

#include <cairo.h>

#include <string>
#include <vector>

namespace sim::ui {

// The system's control classes ("Button", "Static") for the calling process.
void RegisterSystemClasses();

// Posts to any window, as the machine's input and shell do (no check of the caller's process).
bool PostFromMachine(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void BroadcastToTopLevels(UINT message, WPARAM wParam, LPARAM lParam);

// The pointer at (x, y) of a top-level window's client area: the message goes to the window
// holding the capture, else to the shown, enabled window under the point.
bool MouseDown(HWND topLevel, int x, int y);
bool MouseMove(HWND topLevel, int x, int y, bool buttonDown);
bool MouseUp(HWND topLevel, int x, int y);
bool RightClick(HWND topLevel, int x, int y);
// Notches away from the user are positive.
bool Wheel(HWND topLevel, int x, int y, int notches);
// A key pressed and released in the focus window of `anyWindow`'s process.
bool Key(HWND anyWindow, UINT virtualKey);

// What a top-level window shows, as last painted.
cairo_surface_t* Screen(HWND topLevel);
COLORREF ScreenPixel(HWND topLevel, int x, int y);
bool Screenshot(HWND topLevel, const std::string& path);
bool IsTopmost(HWND window);
std::vector<HWND> TopLevelWindows(DWORD process);

// Pop-up menus: the last one tracked, and the item the pointer picks in the next one
// (0 dismisses it).
struct TrackedMenuItem {
    std::string text;
    UINT id;
    bool checked;
    bool separator;
};
struct TrackedMenu {
    HWND owner = nullptr;
    POINT at{0, 0};
    std::vector<TrackedMenuItem> items;
};
TrackedMenu LastTrackedMenu();
void PickInNextMenu(UINT id);

// The shell's notification area.
struct NotifyIcon {
    HWND owner;
    UINT id;
    UINT callbackMessage;
    HICON icon;
    std::string tip;
};
std::vector<NotifyIcon> NotifyIcons();
// While refusing, every add fails.
void RefuseNotifyIconAdds(bool refuse);
// The shell restarts: its icons are gone and "TaskBarCreated" goes to every top-level window.
void RestartShell();
// The pointer on an icon: its owner gets the callback message with the icon id and `mouse`.
bool ClickNotifyIcon(HWND owner, UINT id, UINT mouse);

} // namespace sim::ui
