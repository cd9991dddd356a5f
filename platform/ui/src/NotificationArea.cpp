// The shell's notification area: icons with their owners and tips, an add the shell can refuse,
// and a restart that announces "TaskBarCreated".
#include <shellapi.h>
#include <sim/Windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

// Holds the notification icons in one list, keyed by owner window and id, which Shell_NotifyIconA
// changes under g_lock. RestartShell empties the list and then broadcasts, so that owners can add
// their icons again. ClickNotifyIcon plays the pointer by posting an icon's callback message to
// its owner. Calls into the window manager are made with g_lock released.
std::mutex g_lock;
std::vector<sim::ui::NotifyIcon> g_icons;
bool g_refuse = false;

std::string Tip(const NOTIFYICONDATAA& data) {
    return std::string(data.szTip, strnlen(data.szTip, sizeof data.szTip));
}

} // namespace

extern "C" BOOL Shell_NotifyIconA(DWORD message, PNOTIFYICONDATAA data) {
    // Only fields before dwState are read, so a structure that ends there is large enough.
    if (!data || data->cbSize < offsetof(NOTIFYICONDATAA, dwState))
        return FALSE;
    // An icon is removed also after its window has gone; it is added only for a live one.
    if (message != NIM_DELETE && !IsWindow(data->hWnd))
        return FALSE;
    std::lock_guard guard(g_lock);
    auto icon = std::find_if(g_icons.begin(), g_icons.end(), [&](const sim::ui::NotifyIcon& i) {
        return i.owner == data->hWnd && i.id == data->uID;
    });
    switch (message) {
    case NIM_ADD:
        if (g_refuse || icon != g_icons.end())
            return FALSE;
        g_icons.push_back({data->hWnd, data->uID, 0, nullptr, ""});
        // push_back may move the storage, so the iterator is taken anew for the updates below.
        icon = g_icons.end() - 1;
        break;
    case NIM_MODIFY:
        if (icon == g_icons.end())
            return FALSE;
        break;
    case NIM_DELETE:
        if (icon == g_icons.end())
            return FALSE;
        g_icons.erase(icon);
        return TRUE;
    default:
        return FALSE;
    }
    // Add and modify share these updates: a field whose flag is missing keeps its value, which for
    // a new icon is 0, null or empty.
    if (data->uFlags & NIF_MESSAGE)
        icon->callbackMessage = data->uCallbackMessage;
    if (data->uFlags & NIF_ICON)
        icon->icon = data->hIcon;
    if (data->uFlags & NIF_TIP)
        icon->tip = Tip(*data);
    return TRUE;
}

namespace sim::ui {

std::vector<NotifyIcon> NotifyIcons() {
    std::lock_guard guard(g_lock);
    return g_icons;
}

void RefuseNotifyIconAdds(bool refuse) {
    std::lock_guard guard(g_lock);
    g_refuse = refuse;
}

void RestartShell() {
    {
        std::lock_guard guard(g_lock);
        g_icons.clear();
    }
    BroadcastToTopLevels(RegisterWindowMessageA("TaskBarCreated"), 0, 0);
}

bool ClickNotifyIcon(HWND owner, UINT id, UINT mouse) {
    UINT callback = 0;
    {
        std::lock_guard guard(g_lock);
        for (const NotifyIcon& icon : g_icons)
            if (icon.owner == owner && icon.id == id)
                callback = icon.callbackMessage;
    }
    // An unknown icon and one without a callback message both leave 0 here, and nothing is posted.
    return callback && PostFromMachine(owner, callback, id, mouse);
}

} // namespace sim::ui
