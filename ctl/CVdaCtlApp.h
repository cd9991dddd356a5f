// The control panel program: one instance at a time, running its main window modally.
#pragma once

#include <afxwinappex.h>

class CVdaCtlApp : public CWinAppEx {
public:
    CVdaCtlApp();
    BOOL InitInstance() override;
    int ExitInstance() override;

    HANDLE m_hMutex = nullptr;
};
