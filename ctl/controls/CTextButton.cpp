/*
 * Paints a one-line text over a filled background, both coloured by a two-valued state; until
 * SetText has run, only the background appears.
 */
#include "CTextButton.h"

BEGIN_MESSAGE_MAP(CTextButton, CStatic)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

void CTextButton::SetText(LPCSTR text) {
    m_strText = text;
    // Later calls reuse the font, as creating into an object that already holds one is not
    // allowed.
    if (!m_font.GetSafeHandle())
        m_font.CreateFont(14, 0, 0, 0, FW_HEAVY, FALSE, FALSE, FALSE, ANSI_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                          DEFAULT_PITCH | FF_SWISS, "Arial");
    m_bReady = TRUE;
    Invalidate();
}

void CTextButton::SetState(int state) {
    // Any non-zero state becomes 1, keeping the index inside the two-entry colour tables.
    m_nState = state ? 1 : 0;
    Invalidate();
}

void CTextButton::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    dc.FillSolidRect(&client, m_clrBack[m_nState]);
    if (!m_bReady)
        return;
    CFont* old = dc.SelectObject(&m_font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(m_clrText[m_nState]);
    dc.DrawText(m_strText, &client, m_nFormat);
    dc.SelectObject(old);
}
