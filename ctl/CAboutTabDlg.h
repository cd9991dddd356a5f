// The about page: the product, the control panel's version and the device's release number.
#pragma once

#include "controls/CTextButton.h"

#include "CPageDlg.h"

#include <afxwin.h>

class CVdaCtlDlg;

class CAboutTabDlg : public CPageDlg {
public:
    explicit CAboutTabDlg(CVdaCtlDlg* main);
    // From the main window's apply: the release number of the connected device.
    void Refresh();
    // Product B's poll writes the product name again on every tick.
    void ShowProductName();

    CTextButton m_product, m_version, m_release;

protected:
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnInitDialog() override;
    DECLARE_MESSAGE_MAP()
};
