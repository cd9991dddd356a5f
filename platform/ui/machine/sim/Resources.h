// The program's resources as the resource compiler leaves them in its module: images as PNG,
// strings, menus as item trees and dialogs with their controls. The compiled resource script
// registers them at start-up.
#pragma once

#include <windef.h>

#include <span>
#include <string>
#include <vector>

namespace sim::ui {

struct MenuTemplate {
    std::string text; // empty with id 0 and no items: a separator
    UINT id = 0;
    std::vector<MenuTemplate> items; // a pop-up when not empty
};

// A dialog and its controls; rectangles in pixels of the dialog's parent and of the dialog.
struct DialogControlTemplate {
    std::string className;
    std::string text;
    UINT id = 0;
    DWORD style = 0;
    RECT rect{0, 0, 0, 0};
};

struct DialogTemplate {
    DWORD style = 0;
    std::string caption;
    RECT rect{0, 0, 0, 0};
    std::vector<DialogControlTemplate> controls;
};

void AddBitmapResource(UINT id, std::span<const unsigned char> png);
void AddIconResource(UINT id, std::span<const unsigned char> png);
void AddStringResource(UINT id, std::string text);
void AddMenuResource(UINT id, std::vector<MenuTemplate> items);
// The items of a menu resource; empty when there is none.
std::vector<MenuTemplate> MenuResource(UINT id);
void AddDialogResource(UINT id, DialogTemplate dialog);
// False when there is no such dialog.
bool DialogResource(UINT id, DialogTemplate* dialog);
void ClearResources();

} // namespace sim::ui
