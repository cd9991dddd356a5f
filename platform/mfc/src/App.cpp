// Applications: the process's application object, its message loop, its profile in the
// registry, and message boxes.
#include <afxwin.h>

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_appLock;
// Holds plain pointers and owns nothing; g_appLock guards every access.
std::map<DWORD, CWinApp*> g_apps; // by process

} // namespace

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName ? appName : "") {}

CWinApp::~CWinApp() {
    std::lock_guard guard(g_appLock);
    // The object may be listed under another process id, so the whole table is searched; an entry
    // left behind would make AfxGetApp return a destroyed object.
    for (auto it = g_apps.begin(); it != g_apps.end();)
        it = it->second == this ? g_apps.erase(it) : std::next(it);
}

int CWinApp::Run() {
    MSG message;
    // GetMessage gives 0 for WM_QUIT but -1 on an error, so a plain truth test would keep looping
    // on the error.
    while (::GetMessageA(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    m_exitCode = static_cast<int>(message.wParam);
    return ExitInstance();
}

void CWinApp::SetRegistryKey(LPCSTR company) {
    m_pszRegistryKey = company;
    m_pszProfileName = m_pszAppName;
}

// HKEY_CURRENT_USER\Software\<company>\<application>\<section>
HKEY CWinApp::OpenSectionKey(LPCSTR section, bool create) {
    // With no company set there is no path to build: writes then return FALSE and reads give their
    // default.
    if (m_pszRegistryKey.IsEmpty() || !section)
        return nullptr;
    std::string path = std::string("Software\\") + m_pszRegistryKey.Str() + "\\" +
                       m_pszProfileName.Str() + "\\" + section;
    HKEY key = nullptr;
    // Creating also makes the missing keys along the path, while a read opens only what exists and
    // leaves no empty keys behind. The caller closes the key.
    LSTATUS status = create ? ::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0,
                                                KEY_WRITE | KEY_READ, nullptr, &key, nullptr)
                            : ::RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

BOOL CWinApp::WriteProfileInt(LPCSTR section, LPCSTR entry, int value) {
    HKEY key = OpenSectionKey(section, true);
    if (!key)
        return FALSE;
    DWORD data = static_cast<DWORD>(value);
    LSTATUS status = ::RegSetValueExA(key, entry, 0, REG_DWORD,
                                      reinterpret_cast<const BYTE*>(&data), sizeof data);
    ::RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

UINT CWinApp::GetProfileInt(LPCSTR section, LPCSTR entry, int defaultValue) {
    HKEY key = OpenSectionKey(section, false);
    if (!key)
        return static_cast<UINT>(defaultValue);
    // size goes in as the room in data, 4 bytes; a longer value fails with ERROR_MORE_DATA and the
    // default is returned.
    DWORD data = 0, type = 0, size = sizeof data;
    LSTATUS status =
        ::RegQueryValueExA(key, entry, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    ::RegCloseKey(key);
    // A short string also fits in 4 bytes, hence the type check. A stored -1 comes back as
    // 0xFFFFFFFF, which is -1 again as an int.
    return status == ERROR_SUCCESS && type == REG_DWORD ? data : static_cast<UINT>(defaultValue);
}

CWinApp* AfxGetApp() {
    std::lock_guard guard(g_appLock);
    auto found = g_apps.find(::GetCurrentProcessId());
    return found == g_apps.end() ? nullptr : found->second;
}

HINSTANCE AfxGetInstanceHandle() {
    CWinApp* app = AfxGetApp();
    return app ? app->m_hInstance : nullptr;
}

int AfxMessageBox(LPCSTR text, UINT type, UINT) {
    CWinApp* app = AfxGetApp();
    HWND owner = app && app->m_pMainWnd ? app->m_pMainWnd->GetSafeHwnd() : nullptr;
    LPCSTR caption =
        app && !app->m_pszAppName.IsEmpty() ? static_cast<LPCSTR>(app->m_pszAppName) : "";
    return ::MessageBoxA(owner, text, caption, type);
}

void AfxEnableControlContainer() {}

int AfxWinMain(CWinApp& app, HINSTANCE instance) {
    {
        // The inner scope drops the lock before InitInstance, which may reach AfxGetApp;
        // std::mutex is not recursive, so holding it would deadlock.
        std::lock_guard guard(g_appLock);
        g_apps[::GetCurrentProcessId()] = &app;
    }
    app.m_hInstance = instance;
    // A FALSE from InitInstance skips the message loop, and ExitInstance alone supplies the exit
    // code.
    int code = app.InitInstance() ? app.Run() : app.ExitInstance();
    std::lock_guard guard(g_appLock);
    g_apps.erase(::GetCurrentProcessId());
    return code;
}
