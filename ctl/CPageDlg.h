// A page of the main window: a child dialog drawn on its own background bitmap, to whose size
// it is made.
#pragma once

#include <afxwin.h>

class CVdaCtlDlg;

class CPageDlg : public CDialog {
public:
    CPageDlg(UINT templateId, UINT backgroundId, CVdaCtlDlg* main);

    // Copies a background bitmap to (0, 0) of the DC.
    static void PaintBackground(CDC& dc, CBitmap& background);

    CVdaCtlDlg* m_pMain;
    CBitmap m_background;

protected:
    BOOL OnInitDialog() override;
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    DECLARE_MESSAGE_MAP()

private:
    UINT m_backgroundId;
};
