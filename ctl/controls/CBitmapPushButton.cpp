/*
 * Draws a push button from a strip of images and handles its mouse input itself in place of the
 * standard button. Pushed, checked and indeterminate are bits of m_nState, which the mouse
 * handlers and the button messages change and Draw reads. A press takes the mouse capture and sets
 * m_bTracking; a release inside the button leads to Click, which updates the check bits and
 * notifies the parent.
 */
#include "CBitmapPushButton.h"

#include "CMemDc.h"

BEGIN_MESSAGE_MAP(CBitmapPushButton, CButton)
ON_WM_PAINT()
ON_WM_ERASEBKGND()
ON_WM_LBUTTONDOWN()
ON_WM_LBUTTONDBLCLK()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_CAPTURECHANGED()
ON_WM_ENABLE()
ON_MESSAGE(BM_SETCHECK, OnSetCheck)
ON_MESSAGE(BM_GETCHECK, OnGetCheck)
ON_MESSAGE(BM_GETSTATE, OnGetState)
ON_MESSAGE(BM_SETSTATE, OnSetState)
END_MESSAGE_MAP()

BOOL CBitmapPushButton::SetBitmap(UINT id, int frameWidth, int frameHeight) {
    // Cleared first, so that a failure at any step leaves the button drawing its caption instead
    // of an image.
    m_bHasImage = FALSE;
    m_imageList.DeleteImageList();
    CBitmap bitmap;
    if (frameWidth <= 0 || frameHeight <= 0 || !bitmap.LoadBitmap(id))
        return FALSE;
    // Add cuts the bitmap into frames of frameWidth, so the strip needs three side by side:
    // disabled, normal and active.
    if (!m_imageList.Create(frameWidth, frameHeight, ILC_COLOR32, 3, 0) ||
        m_imageList.Add(&bitmap, nullptr) < 0)
        return FALSE;
    m_nImageWidth = frameWidth;
    m_nImageHeight = frameHeight;
    m_bHasImage = TRUE;
    SetWindowPos(nullptr, 0, 0, frameWidth, frameHeight, SWP_NOMOVE | SWP_NOZORDER);
    Invalidate();
    return TRUE;
}

int CBitmapPushButton::FrameToDraw() const {
    if (!IsWindowEnabled())
        return 0;
    // Any state bit selects frame 2, so a checked button looks the same as a pressed one apart
    // from its edge and shift.
    return m_nState ? 2 : 1;
}

void CBitmapPushButton::Draw(CDC& dc, const CRect& client) {
    dc.FillSolidRect(&client, ::GetSysColor(COLOR_BTNFACE));
    bool pushed = (m_nState & StatePushed) != 0;
    if (!m_bHasImage) {
        CRect edge = client;
        dc.DrawEdge(&edge, pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
        CString caption;
        GetWindowText(caption);
        dc.SetBkMode(TRANSPARENT);
        dc.SetTextColor(::GetSysColor(IsWindowEnabled() ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        CRect text = client;
        dc.DrawText(caption, &text, DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        return;
    }
    // When the client area equals the frame, as after SetBitmap on a button without a border, this
    // gives 0,0 and the edge two pixels further out is clipped away.
    CPoint at((client.Width() - m_nImageWidth) / 2, (client.Height() - m_nImageHeight) / 2);
    if (pushed && m_bShiftWhenPressed) {
        ++at.x;
        ++at.y;
    }
    CRect edge(at, CSize(m_nImageWidth, m_nImageHeight));
    edge.InflateRect(2, 2);
    dc.DrawEdge(&edge, pushed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    m_nLastImage = FrameToDraw();
    m_imageList.Draw(&dc, m_nLastImage, at, ILD_NORMAL);
}

void CBitmapPushButton::OnPaint() {
    CPaintDC dc(this);
    CRect client;
    GetClientRect(&client);
    if (dc.GetDeviceCaps(RASTERCAPS) & RC_BITBLT) {
        CMemDc memory(&dc, &client);
        Draw(memory, client);
    } else {
        Draw(dc, client);
    }
}

void CBitmapPushButton::OnLButtonDown(UINT, CPoint) {
    CWnd* capture = GetCapture();
    // Another window is holding the mouse, so the press is not taken over.
    if (capture && capture->GetSafeHwnd() != m_hWnd)
        return;
    SetFocus();
    // With the capture, moves and the release arrive even when the pointer has left the button.
    SetCapture();
    m_nState |= StatePushed;
    m_bTracking = TRUE;
    Invalidate();
}

void CBitmapPushButton::OnMouseMove(UINT, CPoint point) {
    if (!m_bTracking)
        return;
    CRect client;
    GetClientRect(&client);
    // Dragging out lifts the button and dragging back presses it again; the comparison below
    // avoids repainting on every move.
    UINT state = client.PtInRect(point) ? (m_nState | StatePushed) : (m_nState & ~StatePushed);
    if (state != m_nState) {
        m_nState = state;
        Invalidate();
    }
}

void CBitmapPushButton::OnLButtonUp(UINT, CPoint point) {
    if (!m_bTracking)
        return;
    // Cleared before the capture is released, because that call sends WM_CAPTURECHANGED at once
    // and OnCaptureChanged would otherwise treat it as a cancelled press.
    m_bTracking = FALSE;
    m_nState &= ~StatePushed;
    CRect client;
    GetClientRect(&client);
    bool inside = client.PtInRect(point);
    ::ReleaseCapture();
    Invalidate();
    if (inside)
        Click();
}

void CBitmapPushButton::OnCaptureChanged(CWnd*) {
    // Losing the capture to another window during a press cancels it without a click.
    if (m_bTracking) {
        m_bTracking = FALSE;
        m_nState &= ~StatePushed;
        Invalidate();
    }
}

void CBitmapPushButton::Click() {
    // The check bits change before the parent is notified, so its handler already reads the new
    // state. Other styles leave them alone and only notify.
    switch (GetStyle() & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX:
        m_nState ^= StateChecked;
        break;
    case BS_3STATE:
    case BS_AUTO3STATE: // unchecked, checked, indeterminate, unchecked ...
        if (m_nState & StateIndeterminate)
            m_nState &= ~(StateChecked | StateIndeterminate);
        else if (m_nState & StateChecked)
            m_nState = (m_nState & ~StateChecked) | StateIndeterminate;
        else
            m_nState |= StateChecked;
        break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON:
        // Sets this button only; clearing the others of a group is left to the owner.
        m_nState |= StateChecked;
        break;
    default:
        break;
    }
    if (!(m_nState & StateKeepFocus))
        SetFocus();
    CWnd* parent = GetParent();
    if (parent)
        parent->SendMessage(WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(), BN_CLICKED),
                            reinterpret_cast<LPARAM>(m_hWnd));
}

LRESULT CBitmapPushButton::OnSetCheck(WPARAM check, LPARAM) {
    m_bTracking = FALSE;
    // Both bits are cleared first, so they are never set together, and an unknown value means
    // unchecked.
    m_nState &= ~(StateChecked | StateIndeterminate);
    if (check == BST_CHECKED)
        m_nState |= StateChecked;
    else if (check == BST_INDETERMINATE)
        m_nState |= StateIndeterminate;
    Invalidate();
    return 0;
}

LRESULT CBitmapPushButton::OnSetState(WPARAM highlight, LPARAM) {
    // Ends a press in progress, so a mouse release that follows does not count as a click.
    m_bTracking = FALSE;
    if (highlight)
        m_nState |= StatePushed;
    else
        m_nState &= ~StatePushed;
    Invalidate();
    return 0;
}
