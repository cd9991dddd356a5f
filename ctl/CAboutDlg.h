// The about box, opened from the main window's system menu.
#pragma once

#include <afxwin.h>

class CAboutDlg : public CDialog {
public:
    CAboutDlg();
};
