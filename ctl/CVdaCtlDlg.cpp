/*
 * Keeps three blocks in step: m_mixer, which the user edits, m_applied, the copy last sent, and
 * m_status, which a timer reads from the driver every 50 ms. A change is written to m_mixer and
 * then goes through Apply, where the pages compare it with m_applied before it is sent and stored.
 * Device notifications drive the connection: an arriving interface leads to Connect and a removed
 * handle to Disconnect, which also runs when the window is destroyed. Both use the pages, so the
 * pages must be created before the first Connect and deleted after the last Disconnect.
 */
#include "CVdaCtlDlg.h"

#include "CAboutDlg.h"
#include "res/resource.h"

#include <Product.h>
#include <ks.h>
#include <ksmedia.h>

#include <cmath>
#include <cstring>

namespace {

constexpr double FullScale = 2147483647.0;
constexpr int MeterTop = 64;

// The meter value of a peak: whole decibels above -64 dB, 0 for silence.
int MeterValue(ULONG level) {
    // Levels from 0x80000000 up turn negative in the cast and count as silence too. The test also
    // keeps zero away from the logarithm.
    if (static_cast<LONG>(level) <= 0)
        return 0;
    // The cast drops the fraction before 64 is added: half of full scale is -6.02 dB, which
    // becomes -6 and gives 58. A level of 1 lies near -187 dB and is clamped to 0.
    int v = static_cast<int>(20.0 * std::log10(static_cast<double>(level) / FullScale)) + MeterTop;
    return v < 0 ? 0 : v > MeterTop ? MeterTop : v;
}

} // namespace

BEGIN_MESSAGE_MAP(CVdaCtlDlg, CDialog)
ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotification)
ON_MESSAGE(WM_HIDE_WINDOW, OnHideWindow)
ON_WM_DEVICECHANGE()
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_WM_LBUTTONDOWN()
ON_WM_TIMER()
ON_WM_CLOSE()
ON_WM_ENDSESSION()
ON_WM_DESTROY()
ON_BN_CLICKED(IDC_PAGE_LEVEL, OnPageLevel)
ON_BN_CLICKED(IDC_PAGE_SETTINGS, OnPageSettings)
ON_BN_CLICKED(IDC_PAGE_ABOUT, OnPageAbout)
ON_BN_CLICKED(IDC_ONTOP, OnOnTop)
ON_BN_CLICKED(IDC_MINIMISE, OnMinimise)
ON_BN_CLICKED(IDC_HIDE, OnHide)
ON_COMMAND(ID_TRAY_OPEN, OnTrayOpen)
ON_COMMAND(ID_TRAY_EXIT, OnTrayExit)
ON_COMMAND(ID_TRAY_LINK, OnTrayLink)
END_MESSAGE_MAP()

CVdaCtlDlg::CVdaCtlDlg(CWnd* parent) : CDialog(IDD_VDACTL_DIALOG, parent) {
    m_hIcon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                          : ::LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
}

// Closing the object closes the device if it is still open (the member's destructor).
CVdaCtlDlg::~CVdaCtlDlg() {
    if (m_hIcon)
        ::DestroyIcon(m_hIcon);
}

void CVdaCtlDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Control(exchange, IDC_PAGE_LEVEL, m_pageLevel);
    DDX_Control(exchange, IDC_PAGE_SETTINGS, m_pageSettings);
    DDX_Control(exchange, IDC_PAGE_ABOUT, m_pageAbout);
    DDX_Control(exchange, IDC_ONTOP, m_onTop);
    DDX_Control(exchange, IDC_MINIMISE, m_minimise);
    DDX_Control(exchange, IDC_HIDE, m_hide);
}

void CVdaCtlDlg::SetTitle(LPCSTR suffix) {
    CString title;
    title.Format(Product::PanelTitleFormat, Product::PanelVersion);
    title += suffix;
    SetWindowText(title);
}

BOOL CVdaCtlDlg::AddTrayIcon() {
    CString tip;
    tip.Format(Product::PanelTitleFormat, Product::PanelVersion);
    return m_tray.Create(this, WM_TRAY_NOTIFY, tip, m_hIcon, TrayIconId, IDR_TRAYMENU);
}

BOOL CVdaCtlDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    CString about;
    about.LoadString(IDS_ABOUTBOX);
    CMenu* systemMenu = GetSystemMenu(FALSE);
    if (systemMenu && !about.IsEmpty()) {
        systemMenu->AppendMenu(MF_SEPARATOR);
        systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
    }
    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    // The program starts in the notification area: hidden once messages flow.
    PostMessage(WM_HIDE_WINDOW);

    // Here the icon is added before the device is opened and a refusal is reported; the other
    // product adds it after Connect, without a message.
    if constexpr (!Product::IsProductB) {
        if (!AddTrayIcon())
            AfxMessageBox("Failure to register Tray Icon.", MB_OK);
    }

    m_connectedBackground.LoadBitmap(IDB_MAIN_CONNECTED);
    m_disconnectedBackground.LoadBitmap(IDB_MAIN_DISCONNECTED);
    BITMAP info{};
    m_disconnectedBackground.GetBitmap(&info);
    // The window takes its size from the disconnected bitmap alone; a connected bitmap of another
    // size would not change it.
    SetWindowPos(nullptr, 0, 0, info.bmWidth, info.bmHeight, SWP_NOMOVE | SWP_NOZORDER);
    CenterWindow();

    struct Skin {
        CBitmapPushButtonEx& button;
        UINT bitmap;
        int x, y, width, height;
    };
    const Skin skins[] = {{m_pageLevel, IDB_PAGE_LEVEL, 32, 29, 103, 19},
                          {m_pageSettings, IDB_PAGE_SETTINGS, 134, 29, 103, 19},
                          {m_pageAbout, IDB_PAGE_ABOUT, 239, 29, 103, 19},
                          {m_onTop, IDB_ONTOP, 393, 11, 31, 19},
                          {m_minimise, IDB_MINIMISE, 428, 11, 29, 19},
                          {m_hide, IDB_HIDE, 458, 11, 29, 19}};
    for (const Skin& skin : skins) {
        skin.button.SetBitmap(skin.bitmap, skin.width, skin.height);
        skin.button.SetWindowPos(nullptr, skin.x, skin.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
    SetTitle(" - Disconnected");

    // The pages have to exist before ShowConnected and Connect below, which use their pointers
    // without a null test.
    m_levelPage = new CLevelDlg(this);
    m_settingPage = new CSettingDlg(this);
    m_aboutPage = new CAboutTabDlg(this);
    m_levelPage->Create(IDD_LEVEL, this);
    m_settingPage->Create(IDD_SETTING, this);
    m_aboutPage->Create(IDD_ABOUTTAB, this);
    for (CDialog* page : {static_cast<CDialog*>(m_levelPage), static_cast<CDialog*>(m_settingPage),
                          static_cast<CDialog*>(m_aboutPage)})
        page->SetWindowPos(nullptr, 15, 48, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    m_levelPage->ShowWindow(SW_SHOW);

    // Registered before the first Connect, so a device that arrives just after a failed attempt
    // still brings an arrival message.
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_TOPOLOGY;
    m_interfaceNotification =
        ::RegisterDeviceNotificationA(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    ShowConnected(false);
    Connect();

    if constexpr (Product::IsProductB)
        AddTrayIcon();
    return TRUE;
}

// Without a device the level page is hidden, while the other two pages and the three page buttons
// are disabled. The on-top, minimise and hide buttons are left alone and keep working.
void CVdaCtlDlg::ShowConnected(bool connected) {
    if (connected)
        m_levelPage->ShowWindow(SW_SHOW);
    else
        m_levelPage->ShowWindow(SW_HIDE);
    for (CWnd* w : {static_cast<CWnd*>(m_settingPage), static_cast<CWnd*>(m_aboutPage),
                    static_cast<CWnd*>(&m_pageLevel), static_cast<CWnd*>(&m_pageSettings),
                    static_cast<CWnd*>(&m_pageAbout)})
        w->EnableWindow(connected);
    Invalidate();
}

// May be called at any time: it returns at once when the device is already open, and changes
// nothing when opening fails, so the next arrival can try again.
void CVdaCtlDlg::Connect() {
    if (m_device.IsOpen())
        return;
    if (!m_device.Open(Product::ServiceName))
        return;
    if (m_handleNotification)
        ::UnregisterDeviceNotification(m_handleNotification);
    // Removal is watched through the open handle, which tells this device apart from others of the
    // same interface class.
    DEV_BROADCAST_HANDLE filter{};
    filter.dbch_size = sizeof filter;
    filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    filter.dbch_handle = m_device.GetHandle();
    m_handleNotification =
        ::RegisterDeviceNotificationA(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);

    // Every control counts as changed on the first apply.
    std::memset(&m_applied, 0xFF, sizeof m_applied);
    // The block is read afresh for each connection, so edits made while disconnected do not
    // survive this point.
    std::memset(&m_mixer, 0, sizeof m_mixer);
    m_device.GetMixer(&m_mixer);
    Apply();
    SetTimer(PollTimer, PollMs, nullptr);
    SetTitle(" - Connected");
    m_device.GetDeviceIds(&m_vendorId, &m_productId, &m_release);
    OnPageLevel();
    // OnPageLevel returns early when its button is already checked, which is how Disconnect leaves
    // it, so the page is shown here explicitly.
    m_levelPage->ShowWindow(SW_SHOW);
    ShowConnected(true);
    Apply();
}

// Goes back to the level page first, so the next connection starts there. Settings are saved while
// the handle is still open, and the notification tied to the handle is dropped before the handle
// is closed.
void CVdaCtlDlg::Disconnect() {
    KillTimer(PollTimer);
    OnPageLevel();
    if (m_device.IsOpen()) {
        m_device.SaveSettings();
        if (m_handleNotification)
            ::UnregisterDeviceNotification(m_handleNotification);
        m_handleNotification = nullptr;
        m_device.Close();
    }
    SetTitle(" - Disconnected");
    m_vendorId = m_productId = m_release = 0;
    ShowConnected(false);
}

// The order matters: the pages find what changed by comparing m_mixer with m_applied, so the copy
// may be updated only after all three have refreshed.
void CVdaCtlDlg::Apply() {
    if (m_mixer.panelOnTop != m_applied.panelOnTop) {
        SetWindowPos(m_mixer.panelOnTop ? &wndTopMost : &wndNoTopMost, 0, 0, 0, 0,
                     SWP_NOMOVE | SWP_NOSIZE);
        m_onTop.SetCheck(m_mixer.panelOnTop ? BST_CHECKED : BST_UNCHECKED);
    }
    m_levelPage->Refresh();
    m_settingPage->Refresh();
    m_aboutPage->Refresh();
    m_device.SetMixer(&m_mixer);
    m_applied = m_mixer;
    m_device.SaveSettings();
}

// The driver has the last word on latency, sample rate and waveOutToWave. If the status reports
// 48000 while m_mixer holds 44100, m_mixer takes 48000 and Apply updates the page. This also runs
// while the window is hidden; only the meters below are skipped then.
void CVdaCtlDlg::Poll() {
    m_device.GetStatus(&m_status);
    if (m_status.latency != m_mixer.latency) {
        m_mixer.latency = m_status.latency;
        Apply();
    }
    if (m_status.sampleRate != m_mixer.sampleRate) {
        m_mixer.sampleRate = m_status.sampleRate;
        Apply();
    }
    if (m_status.waveOutToWave != m_mixer.waveOutToWave) {
        m_mixer.waveOutToWave = m_status.waveOutToWave;
        Apply();
    }
    if constexpr (Product::IsProductB)
        m_aboutPage->ShowProductName();
    if (IsIconic() || !IsWindowVisible())
        return;
    const ULONG levels[4] = {m_status.capturePeak1, m_status.capturePeak2, m_status.playbackPeak1,
                             m_status.playbackPeak2};
    for (int i = 0; i < 4; ++i) {
        int v = MeterValue(levels[i]);
        // A meter rises at once but falls one step per poll: showing 58 with a new value of 40, it
        // goes to 57. From 64 down to 0 takes 64 polls, about 3.2 seconds.
        if (v <= m_peakDisplay[i])
            v = m_peakDisplay[i] - 1;
        m_peakDisplay[i] = v < 0 ? 0 : v > MeterTop ? MeterTop : v;
    }
    m_levelPage->UpdateMeters();
}

void CVdaCtlDlg::OnTimer(UINT_PTR id) {
    if (id == PollTimer)
        Poll();
}

LRESULT CVdaCtlDlg::OnTrayNotification(WPARAM wParam, LPARAM lParam) {
    // The right button's release opens the menu here; the tray object handles the other mouse
    // messages.
    if (LOWORD(lParam) == WM_RBUTTONUP) {
        ShowTrayMenu();
        return 1;
    }
    return m_tray.OnTrayNotification(wParam, lParam);
}

void CVdaCtlDlg::ShowTrayMenu() {
    CMenu menu;
    if (!menu.LoadMenu(IDR_TRAYMENU))
        return;
    CMenu* popup = menu.GetSubMenu(0);
    if (!popup)
        return;
    popup->CheckMenuItem(ID_TRAY_LINK,
                         MF_BYCOMMAND | (m_applied.linkControls == 1 ? MF_CHECKED : MF_UNCHECKED));
    POINT cursor;
    ::GetCursorPos(&cursor);
    // The window must be in the foreground while the menu is open, or a click elsewhere would not
    // close it. The empty message posted afterwards belongs to the same Windows rule and lets the
    // menu close properly the next time.
    SetForegroundWindow();
    popup->TrackPopupMenu(TPM_LEFTBUTTON, cursor.x, cursor.y, this);
    PostMessage(WM_NULL);
}

LRESULT CVdaCtlDlg::OnHideWindow(WPARAM, LPARAM) {
    ShowWindow(SW_HIDE);
    return 0;
}

BOOL CVdaCtlDlg::OnDeviceChange(UINT event, DWORD_PTR data) {
    auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    // Some events, such as a general change of the device tree, carry no data block.
    if (!header)
        return TRUE;
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
        // Any interface of the registered class gets here, not just this device; Connect sorts
        // that out by trying to open it.
        if (event == DBT_DEVICEARRIVAL)
            Connect();
        return TRUE;
    }
    if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
        auto* handle = reinterpret_cast<const DEV_BROADCAST_HANDLE*>(data);
        if (!m_device.IsOpen() || handle->dbch_handle != m_device.GetHandle())
            return FALSE;
        if (event == DBT_DEVICEREMOVEPENDING || event == DBT_DEVICEREMOVECOMPLETE) {
            // Clearing the handle here makes Disconnect skip its own unregistering, so it happens
            // once.
            if (m_handleNotification)
                ::UnregisterDeviceNotification(m_handleNotification);
            m_handleNotification = nullptr;
            Disconnect();
        }
    }
    return TRUE;
}

void CVdaCtlDlg::OnSysCommand(UINT id, LPARAM lParam) {
    // Windows uses the low four bits of a system command itself, so the whole range from 16 to 31
    // stands for one menu entry.
    if (id >= 16 && id <= 31) {
        CAboutDlg about;
        about.DoModal();
        return;
    }
    CDialog::DefWindowProc(WM_SYSCOMMAND, id, lParam);
}

void CVdaCtlDlg::OnPaint() {
    CPaintDC dc(this);
    if (IsIconic()) {
        CRect client;
        GetClientRect(&client);
        // Centres the icon: a client width of 36 and an icon width of 32 give (36 - 32 + 1) / 2 =
        // 2.
        int x = (client.Width() - ::GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (client.Height() - ::GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, m_hIcon);
        return;
    }
    CPageDlg::PaintBackground(dc,
                              m_device.IsOpen() ? m_connectedBackground : m_disconnectedBackground);
}

void CVdaCtlDlg::OnLButtonDown(UINT, CPoint point) {
    // Presents the click as one on the title bar, so Windows lets the user drag the borderless
    // window by its background.
    PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(point.x, point.y));
}

void CVdaCtlDlg::OnClose() {
    ShowWindow(SW_HIDE);
    Default();
}

void CVdaCtlDlg::OnEndSession(BOOL) {
    Default();
    // The process may be ended after this message without the window being destroyed, so the
    // settings are saved here and not left to OnDestroy.
    if (m_device.IsOpen())
        m_device.SaveSettings();
}

void CVdaCtlDlg::OnDestroy() {
    Default();
    if (m_interfaceNotification)
        ::UnregisterDeviceNotification(m_interfaceNotification);
    m_interfaceNotification = nullptr;
    // Has to come before the pages are destroyed, because it switches to the level page and hides
    // it.
    Disconnect();
    for (CDialog* page : {static_cast<CDialog*>(m_levelPage), static_cast<CDialog*>(m_settingPage),
                          static_cast<CDialog*>(m_aboutPage)})
        page->DestroyWindow();
    delete m_levelPage;
    delete m_settingPage;
    delete m_aboutPage;
    m_levelPage = nullptr;
    m_settingPage = nullptr;
    m_aboutPage = nullptr;
    CRect rect;
    GetWindowRect(&rect);
    AfxGetApp()->WriteProfileInt("Location", "X", rect.left);
    AfxGetApp()->WriteProfileInt("Location", "Y", rect.top);
}

void CVdaCtlDlg::SelectPage(CBitmapPushButtonEx& button, CDialog* page) {
    // The check mark is set below and not by the click. A button whose style checks itself would
    // already be checked when its notification arrives, and the page would not change.
    if (button.GetCheck() == BST_CHECKED)
        return;
    CDialog* pages[3] = {m_levelPage, m_settingPage, m_aboutPage};
    CBitmapPushButtonEx* buttons[3] = {&m_pageLevel, &m_pageSettings, &m_pageAbout};
    for (int i = 0; i < 3; ++i) {
        if (pages[i] == page) {
            pages[i]->ShowWindow(m_device.IsOpen() ? SW_SHOW : SW_HIDE);
            buttons[i]->SetCheck(BST_CHECKED);
        } else {
            pages[i]->ShowWindow(SW_HIDE);
            buttons[i]->SetCheck(BST_UNCHECKED);
        }
    }
}

void CVdaCtlDlg::OnOnTop() {
    // Stores exactly 0 or 1. The button's check mark follows in Apply, which sees the difference
    // from m_applied.
    m_mixer.panelOnTop = m_mixer.panelOnTop ? 0 : 1;
    Apply();
}

void CVdaCtlDlg::OnTrayLink() {
    // The tray menu shows its mark only for a value of exactly 1, taken from m_applied, so the
    // change appears there once Apply has run.
    m_mixer.linkControls = m_mixer.linkControls ? 0 : 1;
    Apply();
}
