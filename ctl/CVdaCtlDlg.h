// The control panel's main window: a skinned, borderless dialog with the level, settings and
// about pages, which shows and edits the driver's mixer block while the device is connected.
#pragma once

#include "CAboutTabDlg.h"
#include "CLevelDlg.h"
#include "CSettingDlg.h"
#include "CSystemTray.h"
#include "controls/CBitmapPushButton.h"

#include <CDeviceInterface.h>
#include <DeviceControl.h>

#include <afxwin.h>
#include <dbt.h>

class CVdaCtlDlg : public CDialog {
public:
    static constexpr UINT WM_TRAY_NOTIFY = WM_USER + 100;
    static constexpr UINT WM_HIDE_WINDOW = WM_USER + 101;
    static constexpr UINT_PTR PollTimer = 102;
    static constexpr UINT PollMs = 50;
    static constexpr UINT TrayIconId = 133;

    explicit CVdaCtlDlg(CWnd* parent = nullptr);
    ~CVdaCtlDlg() override;

    // After every change of the mixer block: the pages refresh what differs from the applied
    // copy, then the block goes to the driver and is stored.
    void Apply();

    CDeviceInterface m_device;
    CSystemTray m_tray;
    HDEVNOTIFY m_interfaceNotification = nullptr;
    HDEVNOTIFY m_handleNotification = nullptr;
    CBitmap m_connectedBackground;
    CBitmap m_disconnectedBackground;
    CLevelDlg* m_levelPage = nullptr;
    CSettingDlg* m_settingPage = nullptr;
    CAboutTabDlg* m_aboutPage = nullptr;
    DeviceStatus m_status{};
    MixerSettings m_mixer{};
    MixerSettings m_applied{};
    int m_peakDisplay[4] = {0, 0, 0, 0};
    CBitmapPushButtonEx m_pageLevel, m_pageSettings, m_pageAbout, m_onTop, m_minimise, m_hide;
    ULONG m_vendorId = 0, m_productId = 0, m_release = 0;
    HICON m_hIcon;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    LRESULT OnTrayNotification(WPARAM wParam, LPARAM lParam);
    LRESULT OnHideWindow(WPARAM, LPARAM);
    BOOL OnDeviceChange(UINT event, DWORD_PTR data);
    void OnSysCommand(UINT id, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon() { return m_hIcon; }
    void OnLButtonDown(UINT flags, CPoint point);
    void OnTimer(UINT_PTR id);
    void OnClose();
    void OnEndSession(BOOL ending);
    void OnDestroy();
    void OnPageLevel() { SelectPage(m_pageLevel, m_levelPage); }
    void OnPageSettings() { SelectPage(m_pageSettings, m_settingPage); }
    void OnPageAbout() { SelectPage(m_pageAbout, m_aboutPage); }
    void OnOnTop();
    void OnMinimise() { CloseWindow(); }
    void OnHide() { ShowWindow(SW_HIDE); }
    void OnTrayOpen() { ShowWindow(SW_SHOW); }
    void OnTrayExit() { ::PostQuitMessage(0); }
    void OnTrayLink();
    DECLARE_MESSAGE_MAP()

private:
    void Connect();
    void Disconnect();
    void Poll();
    void ShowConnected(bool connected);
    void SelectPage(CBitmapPushButtonEx& button, CDialog* page);
    void SetTitle(LPCSTR suffix);
    void ShowTrayMenu();
    BOOL AddTrayIcon();
};
