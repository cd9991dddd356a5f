// Control panel tests: a machine with user mode, a program's process, and the panel's eyes and
// hands: pumping its messages in virtual time, what its windows show, which frame of a skinned
// bitmap is on screen.
#pragma once

#include "support/UserModeMachine.h"

#include <sim/Gdi.h>
#include <sim/Windows.h>
#include <winuser.h>

#include <mmsystem.h>

// Handles what is queued for the calling thread, painting included.
inline void Pump() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Lets `ms` of machine time pass while the calling thread's windows run.
inline void RunFor(DWORD ms) {
    const DWORD end = timeGetTime() + ms;
    Pump();
    while (LONG(end - timeGetTime()) > 0) {
        Sleep(1);
        Pump();
    }
}

// The frame (0, 1 or 2) of a three-frame bitmap that `window` shows at (x, y) of its top-level
// window, or -1 when it shows none of them.
inline int FrameShown(HWND topLevel, int x, int y, UINT bitmapId, int frameWidth, int frameHeight) {
    HBITMAP bitmap = LoadBitmapA(nullptr, MAKEINTRESOURCEA(bitmapId));
    cairo_surface_t* art = sim::ui::BitmapSurface(bitmap);
    int shown = -1;
    for (int frame = 0; frame < 3 && shown < 0; ++frame) {
        bool same = true;
        for (int py = 0; py < frameHeight && same; ++py)
            for (int px = 0; px < frameWidth && same; ++px)
                same = sim::ui::PixelAt(art, frame * frameWidth + px, py) ==
                       sim::ui::ScreenPixel(topLevel, x + px, y + py);
        if (same)
            shown = frame;
    }
    DeleteObject(bitmap);
    return shown;
}
