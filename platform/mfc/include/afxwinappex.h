// The extended application class of dialog-based programs.
#pragma once

#include <afxwin.h>

class CWinAppEx : public CWinApp {
public:
    explicit CWinAppEx(LPCSTR appName = nullptr) : CWinApp(appName) {}
    BOOL InitInstance() override { return CWinApp::InitInstance(); }
};
