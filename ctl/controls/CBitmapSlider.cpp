/*
 * Draws a slider from bitmaps through an off-screen DC and turns mouse, wheel and key input into a
 * position kept inside the range. ThumbOffset and PositionAt convert between positions and pixels,
 * both built on Travel, and painting and dragging share them. SetPos stores and repaints but tells
 * nobody; the input handlers and the timer post the position to the parent. The bitmaps supply the
 * sizes, so they have to be loaded before the geometry means anything.
 */
#include "CBitmapSlider.h"

#include "CMemDc.h"

BEGIN_MESSAGE_MAP(CBitmapSlider, CStatic)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_MOUSEWHEEL()
ON_WM_KEYDOWN()
ON_WM_GETDLGCODE()
ON_WM_TIMER()
END_MESSAGE_MAP()

// White where the image has the transparent colour, black elsewhere; the image itself gets black
// there, so that it can be ORed over the masked background.
BOOL CBitmapSlider::PrepareMask(CBitmap& image, CBitmap& mask, COLORREF transparentColour) {
    BITMAP info{};
    if (!image.GetBitmap(&info))
        return FALSE;
    mask.DeleteObject();
    if (!mask.Attach(::CreateBitmap(info.bmWidth, info.bmHeight, 1, 1, nullptr)))
        return FALSE;
    CDC imageDc, maskDc;
    imageDc.CreateCompatibleDC(nullptr);
    maskDc.CreateCompatibleDC(nullptr);
    CBitmap* oldImage = imageDc.SelectObject(&image);
    CBitmap* oldMask = maskDc.SelectObject(&mask);
    // Copying colour to monochrome turns pixels equal to the source's background colour white and
    // the others black, so only an exact match becomes transparent.
    imageDc.SetBkColor(transparentColour);
    maskDc.BitBlt(0, 0, info.bmWidth, info.bmHeight, &imageDc, 0, 0, SRCCOPY);
    // Copying monochrome to colour maps white to the background colour and black to the text
    // colour: transparent pixels are ANDed with 0 and turn black, the others with 255 and stay.
    imageDc.SetBkColor(RGB(0, 0, 0));
    imageDc.SetTextColor(RGB(255, 255, 255));
    imageDc.BitBlt(0, 0, info.bmWidth, info.bmHeight, &maskDc, 0, 0, SRCAND);
    // A bitmap can be selected into one DC at a time, so both must be free again before DrawBitmap
    // selects them.
    imageDc.SelectObject(oldImage);
    maskDc.SelectObject(oldMask);
    return TRUE;
}

BOOL CBitmapSlider::SetBitmapChannel(UINT channelId, UINT litId, BOOL transparent,
                                     COLORREF transparentColour) {
    m_bmChannel.DeleteObject();
    m_bmChannelActive.DeleteObject();
    m_bChannelActive = FALSE;
    if (!m_bmChannel.LoadBitmap(channelId))
        return FALSE;
    m_bTransparentChannel = transparent;
    m_clrTransparent = transparentColour;
    if (transparent && !PrepareMask(m_bmChannel, m_bmChannelMask, transparentColour))
        return FALSE;
    if (litId) {
        if (!m_bmChannelActive.LoadBitmap(litId))
            return FALSE;
        if (transparent &&
            !PrepareMask(m_bmChannelActive, m_bmChannelActiveMask, transparentColour))
            return FALSE;
        m_bChannelActive = TRUE;
    }
    BITMAP info{};
    // The plain channel sets the control's size; OnPaint uses the same size and coordinates for
    // the lit picture, which therefore has to match it.
    m_bmChannel.GetBitmap(&info);
    m_nWidth = info.bmWidth;
    m_nHeight = info.bmHeight;
    SetWindowPos(nullptr, 0, 0, m_nWidth, m_nHeight, SWP_NOMOVE | SWP_NOZORDER);
    Invalidate();
    return TRUE;
}

BOOL CBitmapSlider::SetBitmapThumb(UINT thumbId, UINT activeId, BOOL transparent,
                                   COLORREF transparentColour) {
    m_bmThumb.DeleteObject();
    m_bmThumbActive.DeleteObject();
    // With m_bThumb off, Travel and OnPaint treat the slider as having no thumb, which is also the
    // state after a failed load.
    m_bThumb = m_bThumbActive = FALSE;
    if (!m_bmThumb.LoadBitmap(thumbId))
        return FALSE;
    m_bTransparentThumb = transparent;
    if (transparent && !PrepareMask(m_bmThumb, m_bmThumbMask, transparentColour))
        return FALSE;
    if (activeId) {
        if (!m_bmThumbActive.LoadBitmap(activeId))
            return FALSE;
        if (transparent && !PrepareMask(m_bmThumbActive, m_bmThumbActiveMask, transparentColour))
            return FALSE;
        m_bThumbActive = TRUE;
    }
    BITMAP info{};
    m_bmThumb.GetBitmap(&info);
    m_nThumbWidth = info.bmWidth;
    m_nThumbHeight = info.bmHeight;
    m_bThumb = TRUE;
    Invalidate();
    return TRUE;
}

void CBitmapSlider::SetRange(int minimum, int maximum, BOOL redraw) {
    m_nMin = minimum;
    m_nMax = maximum > minimum ? maximum : minimum;
    // Clamped here rather than through the virtual SetPos, so the fall limit in CLevelMeter does
    // not apply to a range change.
    m_nPos = m_nPos < m_nMin ? m_nMin : m_nPos > m_nMax ? m_nMax : m_nPos;
    if (redraw)
        Invalidate();
}

void CBitmapSlider::SetPos(int position) {
    m_nPos = position < m_nMin ? m_nMin : position > m_nMax ? m_nMax : position;
    Invalidate();
}

void CBitmapSlider::Enable(BOOL enable) {
    m_bEnable = enable;
    // Disabling in mid-drag ends the drag as a button release does, but posts no position.
    if (!enable && m_bDragging) {
        m_bDragging = FALSE;
        KillTimer(RepeatTimer);
        ::ReleaseCapture();
    }
    Invalidate();
}

// The length the thumb (or, without one, the lit edge) travels between the margins.
int CBitmapSlider::Travel() const {
    // A 279-pixel channel with a 38-pixel thumb and no margins leaves 241 pixels of travel.
    int length = m_bVertical ? m_nHeight : m_nWidth;
    int thumb = m_bThumb ? (m_bVertical ? m_nThumbHeight : m_nThumbWidth) : 0;
    int travel = length - m_nMarginStart - m_nMarginEnd - thumb;
    return travel > 0 ? travel : 0;
}

int CBitmapSlider::ThumbOffset(int position) const {
    int range = m_nMax - m_nMin;
    if (range <= 0)
        return m_nMarginStart;
    // Half the range is added to round to the nearest pixel: position 50 of 0 to 100 over 241
    // pixels gives (12050 + 50) / 100 = 121.
    return m_nMarginStart +
           static_cast<int>((static_cast<long long>(position - m_nMin) * Travel() + range / 2) /
                            range);
}

int CBitmapSlider::PositionAt(int offset) const {
    int travel = Travel();
    int range = m_nMax - m_nMin;
    if (travel <= 0 || range <= 0)
        return m_nMin;
    int along = offset - m_nMarginStart;
    along = along < 0 ? 0 : along > travel ? travel : along;
    // The inverse of ThumbOffset: offset 121 gives (12100 + 120) / 241 = 50. With more positions
    // than pixels, several share one offset and only one of them comes back.
    return m_nMin + static_cast<int>((static_cast<long long>(along) * range + travel / 2) / travel);
}

void CBitmapSlider::DrawBitmap(CDC& dc, CBitmap& image, CBitmap& mask, bool transparent, int x,
                               int y, int width, int height, int sourceX, int sourceY) {
    CDC source;
    source.CreateCompatibleDC(&dc);
    if (transparent) {
        CBitmap* old = source.SelectObject(&mask);
        // The monochrome mask takes the target's colours: white keeps the background, black clears
        // it. The image, already black where transparent, is then ORed into the cleared pixels.
        dc.SetBkColor(RGB(255, 255, 255));
        dc.SetTextColor(RGB(0, 0, 0));
        dc.BitBlt(x, y, width, height, &source, sourceX, sourceY, SRCAND);
        source.SelectObject(&image);
        dc.BitBlt(x, y, width, height, &source, sourceX, sourceY, SRCPAINT);
        source.SelectObject(old);
    } else {
        CBitmap* old = source.SelectObject(&image);
        dc.BitBlt(x, y, width, height, &source, sourceX, sourceY, SRCCOPY);
        source.SelectObject(old);
    }
}

void CBitmapSlider::OnPaint() {
    // The paint DC is needed even if nothing is drawn, since it validates the window. It is
    // declared before the memory DC so that it outlives it and can receive the copy.
    CPaintDC paint(this);
    CRect client;
    GetClientRect(&client);
    // The parent's background under the transparent parts.
    CMemDc dc(&paint, &client, true);
    if (!m_bmChannel.GetSafeHandle())
        return;
    DrawBitmap(dc, m_bmChannel, m_bmChannelMask, m_bTransparentChannel, 0, 0, m_nWidth, m_nHeight,
               0, 0);
    int offset = ThumbOffset(m_nPos);
    int thumbLength = m_bThumb ? (m_bVertical ? m_nThumbHeight : m_nThumbWidth) : 0;
    if (m_bChannelActive) {
        // Vertical: lit from the position down; horizontal: lit from the start to it.
        int edge = offset + thumbLength / 2;
        // For a vertical slider without thumb or margins the edge is the offset itself: the
        // minimum lights the full height, the maximum nothing.
        if (m_bVertical)
            DrawBitmap(dc, m_bmChannelActive, m_bmChannelActiveMask, m_bTransparentChannel, 0, edge,
                       m_nWidth, m_nHeight - edge, 0, edge);
        else
            DrawBitmap(dc, m_bmChannelActive, m_bmChannelActiveMask, m_bTransparentChannel, 0, 0,
                       edge, m_nHeight, 0, 0);
    }
    if (m_bThumb) {
        bool active = m_bDragging && m_bThumbActive;
        CBitmap& image = active ? m_bmThumbActive : m_bmThumb;
        CBitmap& mask = active ? m_bmThumbActiveMask : m_bmThumbMask;
        int x = m_bVertical ? (m_nWidth - m_nThumbWidth) / 2 : offset;
        int y = m_bVertical ? offset : (m_nHeight - m_nThumbHeight) / 2;
        DrawBitmap(dc, image, mask, m_bTransparentThumb, x, y, m_nThumbWidth, m_nThumbHeight, 0, 0);
    }
}

void CBitmapSlider::PostPosition(UINT message) {
    CWnd* parent = GetParent();
    if (parent)
        parent->PostMessage(message, static_cast<WPARAM>(GetDlgCtrlID()), m_nPos);
}

void CBitmapSlider::OnLButtonDown(UINT, CPoint point) {
    if (!m_bEnable)
        return;
    // Reposts the position every 30 ms while the button is held; OnMouseMove only changes it.
    SetTimer(RepeatTimer, RepeatMs, nullptr);
    SetCapture();
    SetFocus();
    m_bDragging = TRUE;
    int along = m_bVertical ? point.y : point.x;
    int thumbLength = m_bThumb ? (m_bVertical ? m_nThumbHeight : m_nThumbWidth) : 0;
    // With the thumb at 121 and 38 long, a press at 130 is on it: the grab offset is 9 and the
    // position stays. A press at 200 misses, so 19 is used and PositionAt(181) gives 75.
    int thumbStart = ThumbOffset(m_nPos);
    // Grabbing the thumb keeps it under the pointer; elsewhere the thumb's middle jumps there.
    m_nGrabOffset = along >= thumbStart && along < thumbStart + thumbLength ? along - thumbStart
                                                                            : thumbLength / 2;
    SetPos(PositionAt(along - m_nGrabOffset));
}

void CBitmapSlider::OnMouseMove(UINT, CPoint point) {
    if (!m_bDragging)
        return;
    int along = m_bVertical ? point.y : point.x;
    int position = PositionAt(along - m_nGrabOffset);
    if (position != m_nPos)
        SetPos(position);
}

void CBitmapSlider::OnLButtonUp(UINT, CPoint) {
    if (!m_bDragging)
        return;
    KillTimer(RepeatTimer);
    m_bDragging = FALSE;
    PostPosition(WM_BITMAPSLIDER_MOVING);
    PostPosition(WM_BITMAPSLIDER_MOVED);
    PostPosition(WM_BITMAPSLIDER_MOVED);
    ::ReleaseCapture();
    // With the drag flag cleared, this repaint brings back the normal thumb.
    Invalidate();
}

void CBitmapSlider::OnTimer(UINT_PTR id) {
    // A tick already queued can arrive after KillTimer, hence the test of the drag flag.
    if (id == RepeatTimer && m_bDragging)
        PostPosition(WM_BITMAPSLIDER_MOVING);
}

// The division drops part notches: a delta of 240 moves by two, one of 60 by none, and the
// position is posted either way.
BOOL CBitmapSlider::OnMouseWheel(UINT, short delta, CPoint) {
    if (!m_bEnable)
        return TRUE;
    // A notch towards the user (negative) moves down the scale by one.
    SetPos(m_nPos - delta / WHEEL_DELTA);
    PostPosition(WM_BITMAPSLIDER_MOVING);
    return TRUE;
}

void CBitmapSlider::OnKeyDown(UINT key, UINT, UINT) {
    if (!m_bEnable)
        return;
    // Steps past either end are clamped by SetPos. Keys not listed return without posting.
    switch (key) {
    case VK_PRIOR:
        SetPos(m_nPos - m_nPage);
        break;
    case VK_NEXT:
        SetPos(m_nPos + m_nPage);
        break;
    case VK_HOME:
        SetPos(m_nMin);
        break;
    case VK_END:
        SetPos(m_nMax);
        break;
    case VK_LEFT:
    case VK_UP:
        SetPos(m_nPos - 1);
        break;
    case VK_RIGHT:
    case VK_DOWN:
        SetPos(m_nPos + 1);
        break;
    default:
        return;
    }
    PostPosition(WM_BITMAPSLIDER_MOVING);
}
