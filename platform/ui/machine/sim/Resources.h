// The program's resources as the resource compiler leaves them in its module: images as PNG,
// strings, and menus as item trees. The compiled resource script registers them at start-up.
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

void AddBitmapResource(UINT id, std::span<const unsigned char> png);
void AddIconResource(UINT id, std::span<const unsigned char> png);
void AddStringResource(UINT id, std::string text);
void AddMenuResource(UINT id, std::vector<MenuTemplate> items);
// The items of a menu resource; empty when there is none.
std::vector<MenuTemplate> MenuResource(UINT id);
void ClearResources();

} // namespace sim::ui
