#include "CLevelMeter.h"

BEGIN_MESSAGE_MAP(CLevelMeter, CBitmapSlider)
ON_WM_LBUTTONDOWN()
ON_WM_MOUSEMOVE()
ON_WM_LBUTTONUP()
ON_WM_MOUSEWHEEL()
END_MESSAGE_MAP()

// Position 0 is a full meter: a rising level shows at once, a falling one by steps.
void CLevelMeter::SetPos(int position) {
    if (position > m_nPos + MaxFallPerCall)
        position = m_nPos + MaxFallPerCall;
    CBitmapSlider::SetPos(position);
}
