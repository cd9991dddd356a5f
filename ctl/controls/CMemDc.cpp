/*
 * Redirects drawing into a bitmap and copies it to the target in the destructor, so the target DC
 * must outlive this object.
 */
#include "CMemDc.h"

CMemDc::CMemDc(CDC* dc, const CRect* rect, bool copyBackground)
    : m_pDC(dc), m_bMemDC(!dc->IsPrinting()) {
    if (rect)
        m_rect = *rect;
    else
        ::GetClipBox(dc->GetSafeHdc(), &m_rect);
    if (!m_bMemDC) {
        m_hDC = dc->GetSafeHdc();
        return;
    }
    CreateCompatibleDC(dc);
    m_bitmap.CreateCompatibleBitmap(dc, m_rect.Width(), m_rect.Height());
    m_oldBitmap = SelectObject(&m_bitmap);
    // Lets callers keep the target's coordinates: with a rectangle starting at 10, x = 10 falls on
    // bitmap column 0.
    SetViewportOrg(-m_rect.left, -m_rect.top);
    if (copyBackground)
        BitBlt(m_rect.left, m_rect.top, m_rect.Width(), m_rect.Height(), m_pDC, m_rect.left,
               m_rect.top, SRCCOPY);
}

CMemDc::~CMemDc() {
    if (!m_bMemDC) {
        m_hDC = nullptr; // the target's, not ours
        return;
    }
    m_pDC->BitBlt(m_rect.left, m_rect.top, m_rect.Width(), m_rect.Height(), this, m_rect.left,
                  m_rect.top, SRCCOPY);
    SelectObject(m_oldBitmap);
}
