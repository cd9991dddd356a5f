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

#include "CVdaCtlApp.h"
#include "CVdaCtlDlg.h"
#include "res/resource.h"

#include <sim/MessageBoxes.h>

#include <TopologyControl.h>

#include <functional>
#include <string>

// The control panel in a program of its own: its application runs on a user-interface thread,
// and `body` drives it from a second thread of the same process, as a person and the machine
// would, through window messages, the pointer and the notification area.
class PanelTest : public UserModeMachineTest {
protected:
    struct Panel {
        CVdaCtlApp* app;
        CVdaCtlDlg* dialog;
        HWND window;
    };

    void TearDown() override {
        sim::ClearMessageBoxes();
        sim::ui::RefuseNotifyIconAdds(false);
        UserModeMachineTest::TearDown();
    }

    void WithPanel(std::function<void(Panel&)> body, const char* program = "vdactl") {
        RunProgram(program, [&] {
            CVdaCtlApp app;
            HANDLE thread = CreateThread(nullptr, 0, &PanelTest::RunApp, &app, 0, nullptr);
            ASSERT_NE(thread, nullptr);
            Panel panel{&app, nullptr, nullptr};
            for (int i = 0; i < 1000 && !panel.window; ++i) {
                Sleep(1);
                if (app.m_pMainWnd) {
                    panel.dialog = static_cast<CVdaCtlDlg*>(app.m_pMainWnd);
                    panel.window = panel.dialog->GetSafeHwnd();
                }
            }
            ASSERT_NE(panel.window, nullptr) << "the main window never came";
            Settle();
            body(panel);
            if (IsWindow(panel.window))
                PostMessageA(panel.window, WM_COMMAND, ID_TRAY_EXIT, 0);
            EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
            CloseHandle(thread);
        });
    }

    // Lets the panel's thread handle what is queued and paint.
    static void Settle(DWORD ms = 5) { Sleep(ms); }

    static DWORD WINAPI RunApp(LPVOID app) {
        return static_cast<DWORD>(AfxWinMain(*static_cast<CVdaCtlApp*>(app), nullptr));
    }

    static std::string WindowTitle(HWND window) {
        char text[256];
        GetWindowTextA(window, text, sizeof text);
        return text;
    }

    // The page's control at (x, y) of the page, on the main window's screen.
    static POINT OnPage(int x, int y) { return {15 + x, 48 + y}; }

    static void Click(HWND window, POINT at) {
        sim::ui::MouseDown(window, at.x, at.y);
        Settle(1);
        sim::ui::MouseUp(window, at.x, at.y);
        Settle();
    }

    // The driver's mixer block, read from another program.
    MixerSettings DriverMixer() {
        MixerSettings block{};
        HANDLE topology = OpenTopology();
        TopologyControl::Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, &block,
                                 sizeof block);
        CloseHandle(topology);
        return block;
    }
};
