// A text label in the panel's colours: the text in its font on a filled background.
#pragma once

#include <afxwin.h>

class CTextButton : public CStatic {
public:
    static constexpr UINT FormatLeft = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
    static constexpr UINT FormatCentred = DT_SINGLELINE | DT_VCENTER | DT_CENTER;

    // Stores the text, creates the font on first use and repaints.
    void SetText(LPCSTR text);
    const CString& GetText() const { return m_strText; }
    void SetFormat(UINT format) { m_nFormat = format; }
    void SetState(int state);

protected:
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    DECLARE_MESSAGE_MAP()

private:
    CString m_strText;
    CFont m_font;
    int m_nState = 0;
    COLORREF m_clrText[2] = {RGB(126, 178, 0), RGB(126, 178, 0)};
    COLORREF m_clrBack[2] = {RGB(0, 0, 0), RGB(0, 0, 0)};
    UINT m_nFormat = FormatLeft;
    BOOL m_bReady = FALSE;
};
