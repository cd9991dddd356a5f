// The notification-area icon of the control panel, owned by a hidden pop-up window that also
// retries a refused add and adds the icon again when the shell restarts.
#pragma once

#include <afxwin.h>
#include <shellapi.h>

class CSystemTray : public CWnd {
public:
    static constexpr UINT_PTR RetryTimer = 4568;
    static constexpr UINT RetryMs = 60000;

    CSystemTray() = default;
    ~CSystemTray() override;

    // Creates the hidden window and adds the icon for `owner`, whose window gets the callback
    // message. FALSE when the icon could not be added; the window then retries every minute.
    BOOL Create(CWnd* owner, UINT callbackMessage, LPCSTR tip, HICON icon, UINT id, UINT menuId);
    BOOL IsIconAdded() const { return m_bIconAdded; }
    // Mouse notifications of the icon other than the right button's release.
    LRESULT OnTrayNotification(WPARAM id, LPARAM mouse);

protected:
    void OnTimer(UINT_PTR id);
    LRESULT OnTaskbarCreated(WPARAM, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    BOOL AddIcon();

    BOOL m_bIconAdded = FALSE;
    NOTIFYICONDATAA m_tnd{};
    UINT m_DefaultMenuItemID = 0; // taken by position
    UINT m_menuId = 0;
    CWnd* m_pOwner = nullptr;
};
