// A slider drawn from bitmaps: a channel, optionally a lit channel up to the position, and a
// thumb with its active look while dragged. Posts its position to the parent.
#pragma once

#include <afxwin.h>

// Posted to the parent: wParam = control id, lParam = position.
constexpr UINT WM_BITMAPSLIDER_MOVING = WM_USER + 9425;
constexpr UINT WM_BITMAPSLIDER_MOVED = WM_USER + 9426;

class CBitmapSlider : public CStatic {
public:
    // The channel and its lit form (0: none), with masks for the transparent colour.
    BOOL SetBitmapChannel(UINT channelId, UINT litId, BOOL transparent = FALSE,
                          COLORREF transparentColour = RGB(255, 0, 255));
    BOOL SetBitmapThumb(UINT thumbId, UINT activeId, BOOL transparent = FALSE,
                        COLORREF transparentColour = RGB(255, 0, 255));
    void SetVertical(BOOL vertical) { m_bVertical = vertical; }
    void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
    void SetPageSize(int page) { m_nPage = page; }
    virtual void SetPos(int position);
    int GetPos() const { return m_nPos; }
    int GetRangeMin() const { return m_nMin; }
    int GetRangeMax() const { return m_nMax; }
    void Enable(BOOL enable = TRUE);

protected:
    void OnPaint();
    BOOL OnEraseBkgnd(CDC*) { return TRUE; }
    void OnLButtonDown(UINT flags, CPoint point);
    void OnMouseMove(UINT flags, CPoint point);
    void OnLButtonUp(UINT flags, CPoint point);
    BOOL OnMouseWheel(UINT flags, short delta, CPoint point);
    void OnKeyDown(UINT key, UINT repeat, UINT flags);
    UINT OnGetDlgCode() { return DLGC_WANTARROWS; }
    void OnTimer(UINT_PTR id);
    DECLARE_MESSAGE_MAP()

    void PostPosition(UINT message);
    int m_nMin = 0;
    int m_nMax = 100;
    int m_nPos = 0;

private:
    // The thumb's offset along the channel for a position, and back.
    int ThumbOffset(int position) const;
    int PositionAt(int offset) const;
    int Travel() const;
    void DrawBitmap(CDC& dc, CBitmap& image, CBitmap& mask, bool transparent, int x, int y,
                    int width, int height, int sourceX, int sourceY);
    static BOOL PrepareMask(CBitmap& image, CBitmap& mask, COLORREF transparentColour);

    int m_nPage = 10;
    BOOL m_bVertical = FALSE;
    BOOL m_bEnable = TRUE;
    CBitmap m_bmChannel, m_bmChannelMask;
    CBitmap m_bmChannelActive, m_bmChannelActiveMask;
    CBitmap m_bmThumb, m_bmThumbMask;
    CBitmap m_bmThumbActive, m_bmThumbActiveMask;
    BOOL m_bChannelActive = FALSE;
    BOOL m_bThumb = FALSE;
    BOOL m_bThumbActive = FALSE;
    BOOL m_bTransparentChannel = FALSE;
    BOOL m_bTransparentThumb = FALSE;
    COLORREF m_clrTransparent = RGB(255, 0, 255);
    int m_nMarginStart = 0;
    int m_nMarginEnd = 0;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nThumbWidth = 0;
    int m_nThumbHeight = 0;
    int m_nGrabOffset = 0;
    BOOL m_bDragging = FALSE;
    static constexpr UINT_PTR RepeatTimer = 1275;
    static constexpr UINT RepeatMs = 30;
};
