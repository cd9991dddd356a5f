// The about page: the product, the control panel's version and the device's release number.
#pragma once

#include "controls/CTextButton.h"

#include <afxwin.h>

class CVdaCtlDlg;

class CAboutTabDlg : public CDialog {
public:
    explicit CAboutTabDlg(CVdaCtlDlg* main);
    // From the main window's apply: the release number of the connected device.
    void Refresh();
    // Product B's poll writes the product name again on every tick.
    void ShowProductName();

    CVdaCtlDlg* m_pMain;
    CBitmap m_background;
    CTextButton m_product, m_version, m_release;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    DECLARE_MESSAGE_MAP()
};
