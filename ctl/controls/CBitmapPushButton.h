// A push button drawn from a three-frame bitmap: frame 0 disabled, 1 normal, 2 checked or
// pressed.
#pragma once

#include <afxwin.h>

class CBitmapPushButton : public CButton {
public:
    // State word bits.
    static constexpr UINT StateChecked = 0x1;
    static constexpr UINT StateIndeterminate = 0x2;
    static constexpr UINT StatePushed = 0x4;
    static constexpr UINT StateKeepFocus = 0x8;

    // Loads the bitmap's frames into the image list and sizes the button to one frame at its
    // place; FALSE when the bitmap cannot be loaded (the button then draws as a plain one).
    BOOL SetBitmap(UINT id, int frameWidth, int frameHeight);

protected:
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnLButtonDown(UINT flags, CPoint point);
    void OnLButtonDblClk(UINT flags, CPoint point) { OnLButtonDown(flags, point); }
    void OnMouseMove(UINT flags, CPoint point);
    void OnLButtonUp(UINT flags, CPoint point);
    void OnCaptureChanged(CWnd*);
    void OnEnable(BOOL) { Invalidate(); }
    LRESULT OnSetCheck(WPARAM check, LPARAM);
    LRESULT OnGetCheck(WPARAM, LPARAM) { return m_nState & (StateChecked | StateIndeterminate); }
    LRESULT OnGetState(WPARAM, LPARAM) { return m_nState; }
    LRESULT OnSetState(WPARAM highlight, LPARAM);
    DECLARE_MESSAGE_MAP()

private:
    void Click();
    void Draw(CDC& dc, const CRect& client);
    int FrameToDraw() const;

    BOOL m_bTracking = FALSE;
    UINT m_nState = 0;
    CImageList m_imageList;
    int m_nImageWidth = 0;
    int m_nImageHeight = 0;
    int m_nLastImage = -1;
    BOOL m_bHasImage = FALSE;
    BOOL m_bShiftWhenPressed = FALSE;
};

// The pages' buttons; the same behaviour under its own name.
class CBitmapPushButtonEx : public CBitmapPushButton {};
