/*
 * Puts an icon in the notification area and keeps it there. Create fills m_tnd once, and each
 * later add and the final delete reuse it. A refused add starts a timer on the hidden window, and
 * the shell's restart message adds the icon again. Given an owner, mouse messages go to the
 * owner's window, which has to pass them on to OnTrayNotification; that turns a left click into a
 * menu command sent back to the owner.
 */
#include "CSystemTray.h"

#include <cstring>

namespace {

// Sent by the shell to every top-level window when it starts again.
UINT g_taskbarCreated = ::RegisterWindowMessageA("TaskBarCreated");

} // namespace

BEGIN_MESSAGE_MAP(CSystemTray, CWnd)
ON_WM_TIMER()
ON_REGISTERED_MESSAGE(g_taskbarCreated, OnTaskbarCreated)
END_MESSAGE_MAP()

CSystemTray::~CSystemTray() {
    if (m_bIconAdded)
        ::Shell_NotifyIconA(NIM_DELETE, &m_tnd);
    DestroyWindow();
}

BOOL CSystemTray::Create(CWnd* owner, UINT callbackMessage, LPCSTR tip, HICON icon, UINT id,
                         UINT menuId) {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    if (!::GetVersionExA(&version) || version.dwMajorVersion < 4)
        return FALSE;
    // A pop-up without a parent is a top-level window, so the shell's broadcast reaches it; a
    // message-only window would miss it.
    if (!CreateEx(0, nullptr, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr))
        return FALSE;
    m_pOwner = owner;
    m_menuId = menuId;
    m_tnd.cbSize = sizeof m_tnd;
    m_tnd.hWnd = owner ? owner->GetSafeHwnd() : m_hWnd;
    m_tnd.uID = id;
    m_tnd.hIcon = icon;
    m_tnd.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_tnd.uCallbackMessage = callbackMessage;
    // The shell shows at most 63 characters of a tip.
    std::strncpy(m_tnd.szTip, tip ? tip : "", 63);
    m_tnd.szTip[63] = 0;
    if (AddIcon())
        return TRUE;
    // The FALSE below is not final: the window stays alive and OnTimer stops the timer at the
    // first add that succeeds.
    SetTimer(RetryTimer, RetryMs, nullptr);
    return FALSE;
}

BOOL CSystemTray::AddIcon() {
    m_bIconAdded = ::Shell_NotifyIconA(NIM_ADD, &m_tnd);
    return m_bIconAdded;
}

void CSystemTray::OnTimer(UINT_PTR id) {
    if (id == RetryTimer && AddIcon())
        KillTimer(RetryTimer);
}

LRESULT CSystemTray::OnTaskbarCreated(WPARAM, LPARAM) {
    AddIcon();
    return 0;
}

LRESULT CSystemTray::OnTrayNotification(WPARAM id, LPARAM mouse) {
    if (id != m_tnd.uID || !m_pOwner)
        return 0;
    UINT message = LOWORD(mouse);
    if (message != WM_LBUTTONUP && message != WM_LBUTTONDBLCLK)
        return 0;
    CMenu menu;
    if (!menu.LoadMenu(m_menuId))
        return 0;
    CMenu* popup = menu.GetSubMenu(0);
    if (!popup)
        return 0;
    m_pOwner->SetForegroundWindow();
    // The id is looked up by position, so position 0 means the first entry of the submenu, run
    // without showing the menu.
    m_pOwner->SendMessage(WM_COMMAND, popup->GetMenuItemID(static_cast<int>(m_DefaultMenuItemID)),
                          0);
    return 1;
}
