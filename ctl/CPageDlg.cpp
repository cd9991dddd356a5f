/*
 * Gives the pages their common look: OnInitDialog loads the background and sizes the page to it,
 * and OnPaint copies it to the window. Erasing is suppressed, as the bitmap covers the page.
 */
#include "CPageDlg.h"

#include "CVdaCtlDlg.h"

BEGIN_MESSAGE_MAP(CPageDlg, CDialog)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CPageDlg::CPageDlg(UINT templateId, UINT backgroundId, CVdaCtlDlg* main)
    : CDialog(templateId, main), m_pMain(main), m_backgroundId(backgroundId) {}

BOOL CPageDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    m_background.LoadBitmap(m_backgroundId);
    BITMAP info{};
    m_background.GetBitmap(&info);
    SetWindowPos(nullptr, 0, 0, info.bmWidth, info.bmHeight, SWP_NOMOVE | SWP_NOZORDER);
    return TRUE;
}

void CPageDlg::PaintBackground(CDC& dc, CBitmap& background) {
    BITMAP info{};
    background.GetBitmap(&info);
    CDC memory;
    memory.CreateCompatibleDC(&dc);
    CBitmap* old = memory.SelectObject(&background);
    dc.BitBlt(0, 0, info.bmWidth, info.bmHeight, &memory, 0, 0, SRCCOPY);
    // A bitmap can be selected into only one DC at a time, so it must be released for the next
    // paint.
    memory.SelectObject(old);
}

void CPageDlg::OnPaint() {
    CPaintDC dc(this);
    PaintBackground(dc, m_background);
}
