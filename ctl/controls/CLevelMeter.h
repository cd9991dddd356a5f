// A level meter: a slider without mouse input whose position falls at most 3 a call.
#pragma once

#include "CBitmapSlider.h"

class CLevelMeter : public CBitmapSlider {
public:
    static constexpr int MaxFallPerCall = 3;
    // A meter starts empty: at its maximum position, whatever range it is given.
    CLevelMeter() { m_nPos = m_nMax; }
    void SetPos(int position) override;

protected:
    void OnLButtonDown(UINT, CPoint) {}
    void OnMouseMove(UINT, CPoint) {}
    void OnLButtonUp(UINT, CPoint) {}
    BOOL OnMouseWheel(UINT, short, CPoint) { return TRUE; }
    DECLARE_MESSAGE_MAP()
};
