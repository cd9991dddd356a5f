// Menus: pop-ups built in code or loaded from the program's resources, the windows' system
// menus, and tracking, where the machine's pointer picks an item.
#include "Menus.h"

#include <sim/Resources.h>
#include <sim/Windows.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <string>
#include <vector>

namespace {

// Keeps menus as heap trees whose address is the handle; a handle counts only while its pointer is
// in g_menus, which Lookup tests without dereferencing it. An item carries a command id or owns a
// popup, itself a registered menu that is freed with its parent. g_lock guards all of this state,
// and the helpers in the unnamed namespace expect the caller to hold it. TrackPopupMenu displays
// nothing: it records the menu for LastTrackedMenu and answers with the id that PickInNextMenu
// stored beforehand.
struct Menu;

struct Item {
    std::string text;
    UINT id = 0;
    UINT flags = 0; // MF_SEPARATOR, MF_CHECKED
    Menu* popup = nullptr;
};

struct Menu {
    std::vector<Item> items;
};

std::mutex g_lock;
std::set<Menu*> g_menus;
std::map<HWND, Menu*> g_systemMenus;
sim::ui::TrackedMenu g_lastTracked;
// Zero means that no pick is waiting. TrackPopupMenu takes the value and resets it, so one pick
// serves one tracking.
UINT g_pick = 0;

Menu* Lookup(HMENU handle) {
    auto* menu = reinterpret_cast<Menu*>(handle);
    return g_menus.count(menu) ? menu : nullptr;
}

Menu* NewMenu() {
    auto* menu = new Menu();
    g_menus.insert(menu);
    return menu;
}

// Popups go first and each menu leaves g_menus before it is deleted, so submenu handles obtained
// from GetSubMenu stop resolving too.
void Free(Menu* menu) {
    for (Item& item : menu->items)
        if (item.popup)
            Free(item.popup);
    g_menus.erase(menu);
    delete menu;
}

// A template with children becomes a popup item even when its text is empty; one without children,
// text or id becomes a separator.
Menu* Build(const std::vector<sim::ui::MenuTemplate>& items) {
    Menu* menu = NewMenu();
    for (const sim::ui::MenuTemplate& t : items) {
        Item item;
        item.text = t.text;
        item.id = t.id;
        if (!t.items.empty())
            item.popup = Build(t.items);
        else if (t.text.empty() && t.id == 0)
            item.flags = MF_SEPARATOR;
        menu->items.push_back(std::move(item));
    }
    return menu;
}

// MF_BYPOSITION indexes this menu alone, while a command id is searched depth first through the
// popups and the first match wins. A popup item is not matched by its own id. The pointer leads
// into the items vector, so it is good only until that vector changes.
Item* Locate(Menu* menu, UINT item, UINT flags) {
    if (flags & MF_BYPOSITION)
        return item < menu->items.size() ? &menu->items[item] : nullptr;
    for (Item& i : menu->items) {
        if (i.id == item && !i.popup)
            return &i;
        if (i.popup)
            if (Item* inner = Locate(i.popup, item, flags))
                return inner;
    }
    return nullptr;
}

} // namespace

extern "C" {

HMENU CreatePopupMenu() {
    std::lock_guard guard(g_lock);
    return reinterpret_cast<HMENU>(NewMenu());
}

HMENU LoadMenuA(HINSTANCE, LPCSTR name) {
    if (!IS_INTRESOURCE(name))
        return nullptr;
    // MenuResource takes the resource table's lock, so it runs before g_lock and the two are not
    // nested.
    auto items = sim::ui::MenuResource(UINT(reinterpret_cast<ULONG_PTR>(name)));
    if (items.empty())
        return nullptr;
    std::lock_guard guard(g_lock);
    return reinterpret_cast<HMENU>(Build(items));
}

BOOL DestroyMenu(HMENU handle) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    if (!menu)
        return FALSE;
    Free(menu);
    return TRUE;
}

HMENU GetSubMenu(HMENU handle, int position) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    if (!menu || position < 0 || size_t(position) >= menu->items.size())
        return nullptr;
    return reinterpret_cast<HMENU>(menu->items[size_t(position)].popup);
}

UINT GetMenuItemID(HMENU handle, int position) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    if (!menu || position < 0 || size_t(position) >= menu->items.size())
        return UINT(-1);
    const Item& item = menu->items[size_t(position)];
    return item.popup ? UINT(-1) : item.id;
}

int GetMenuItemCount(HMENU handle) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    return menu ? int(menu->items.size()) : -1;
}

DWORD CheckMenuItem(HMENU handle, UINT item, UINT check) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    // The check argument does two jobs: its MF_BYPOSITION bit picks the lookup and its MF_CHECKED
    // bit is the new state.
    Item* found = menu ? Locate(menu, item, check) : nullptr;
    if (!found)
        return DWORD(-1);
    DWORD previous = found->flags & MF_CHECKED;
    found->flags = (found->flags & ~MF_CHECKED) | (check & MF_CHECKED);
    return previous;
}

BOOL AppendMenuA(HMENU handle, UINT flags, UINT_PTR id, LPCSTR text) {
    std::lock_guard guard(g_lock);
    Menu* menu = Lookup(handle);
    if (!menu)
        return FALSE;
    Item item;
    item.flags = flags & (MF_SEPARATOR | MF_CHECKED);
    if (flags & MF_POPUP) {
        // With MF_POPUP the id argument holds the submenu's handle, which must be live. From then
        // on the submenu belongs to this item and is freed with the parent.
        item.popup = Lookup(reinterpret_cast<HMENU>(id));
        if (!item.popup)
            return FALSE;
    } else {
        item.id = UINT(id);
    }
    if (!(flags & MF_SEPARATOR) && text)
        item.text = text;
    menu->items.push_back(std::move(item));
    return TRUE;
}

HMENU GetSystemMenu(HWND window, BOOL revert) {
    if (!IsWindow(window))
        return nullptr;
    std::lock_guard guard(g_lock);
    Menu*& menu = g_systemMenus[window];
    // Reverting frees the menu and returns null; the next call without revert builds the default
    // items afresh.
    if (revert) {
        if (menu)
            Free(menu);
        menu = nullptr;
        return nullptr;
    }
    if (!menu) {
        menu = NewMenu();
        menu->items.push_back({"Mi&nimize", SC_MINIMIZE, 0, nullptr});
        menu->items.push_back({"", 0, MF_SEPARATOR, nullptr});
        menu->items.push_back({"&Close", SC_CLOSE, 0, nullptr});
    }
    return reinterpret_cast<HMENU>(menu);
}

BOOL TrackPopupMenu(HMENU handle, UINT flags, int x, int y, int, HWND owner, const RECT*) {
    UINT pick;
    {
        std::lock_guard guard(g_lock);
        Menu* menu = Lookup(handle);
        if (!menu || !IsWindow(owner))
            return FALSE;
        // Texts and flags are copied, so the record stays readable after the menu is destroyed.
        g_lastTracked = {owner, {x, y}, {}};
        for (const Item& item : menu->items)
            g_lastTracked.items.push_back({item.text, item.id, (item.flags & MF_CHECKED) != 0,
                                           (item.flags & MF_SEPARATOR) != 0});
        // The pick is used up even when this menu has no such command, which then counts as no
        // choice.
        pick = std::exchange(g_pick, 0);
        if (pick && !Locate(menu, pick, MF_BYCOMMAND))
            pick = 0;
    }
    if (flags & TPM_RETURNCMD)
        return BOOL(pick);
    if (pick)
        PostMessageA(owner, WM_COMMAND, MAKEWPARAM(pick, 0), 0);
    return TRUE;
}

} // extern "C"

namespace sim::ui {

void ForgetSystemMenu(HWND window) {
    std::lock_guard guard(g_lock);
    auto found = g_systemMenus.find(window);
    if (found == g_systemMenus.end())
        return;
    if (found->second)
        Free(found->second);
    g_systemMenus.erase(found);
}

TrackedMenu LastTrackedMenu() {
    std::lock_guard guard(g_lock);
    return g_lastTracked;
}

void PickInNextMenu(UINT id) {
    std::lock_guard guard(g_lock);
    g_pick = id;
}

} // namespace sim::ui
