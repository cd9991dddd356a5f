/*
 * Shows product name, panel version and device release in three text labels. The first two are
 * build constants; the release comes from the main window's m_release, read at creation and again
 * on each Refresh.
 */
#include "CAboutTabDlg.h"

#include "CVdaCtlDlg.h"
#include "res/resource.h"

#include <Product.h>

BEGIN_MESSAGE_MAP(CAboutTabDlg, CPageDlg)
END_MESSAGE_MAP()

CAboutTabDlg::CAboutTabDlg(CVdaCtlDlg* main) : CPageDlg(IDD_ABOUTTAB, IDB_ABOUT_BACKGROUND, main) {}

void CAboutTabDlg::DoDataExchange(CDataExchange* exchange) {
    DDX_Control(exchange, IDC_ABOUT_PRODUCT, m_product);
    DDX_Control(exchange, IDC_ABOUT_VERSION, m_version);
    DDX_Control(exchange, IDC_ABOUT_RELEASE, m_release);
}

BOOL CAboutTabDlg::OnInitDialog() {
    // Must come first: the base call runs DoDataExchange, which attaches the labels to their
    // windows.
    CPageDlg::OnInitDialog();
    CString release;
    release.Format("0x%04X", static_cast<unsigned>(m_pMain->m_release));
    const int y[3] = {78, 98, 119};
    CTextButton* labels[3] = {&m_product, &m_version, &m_release};
    // The last entry points into release's buffer, so release must stay unchanged during the loop.
    LPCSTR texts[3] = {Product::PanelProductName, Product::PanelVersion, release};
    for (int i = 0; i < 3; ++i) {
        labels[i]->SetFormat(CTextButton::FormatLeft);
        labels[i]->SetText(texts[i]);
        labels[i]->SetWindowPos(nullptr, 245, y[i], 117, 16, SWP_NOZORDER);
    }
    return TRUE;
}

void CAboutTabDlg::Refresh() {
    CString release;
    release.Format("%04X", static_cast<unsigned>(m_pMain->m_release));
    m_release.SetText(release);
}

void CAboutTabDlg::ShowProductName() {
    m_product.SetText(Product::PanelProductName);
}
