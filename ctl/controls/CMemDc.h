// A memory DC for flicker-free painting: drawing goes to a bitmap the size of the rectangle,
// copied to the target when the object goes away. Printing draws directly.
#pragma once

#include <afxwin.h>

class CMemDc : public CDC {
public:
    explicit CMemDc(CDC* dc, const CRect* rect = nullptr, bool copyBackground = false);
    ~CMemDc() override;
    CMemDc* operator->() { return this; }
    operator CMemDc*() { return this; }

private:
    CDC* m_pDC;
    CRect m_rect;
    CBitmap m_bitmap;
    CBitmap* m_oldBitmap = nullptr;
    BOOL m_bMemDC;
};
