// The control panel in a program of its own, for the tests of its windows.
#pragma once

#include "PanelTest.h"

#include "CVdaCtlApp.h"
#include "CVdaCtlDlg.h"
#include "res/resource.h"

#include <sim/MessageBoxes.h>

#include <TopologyControl.h>
#include <WavePin.h>

#include <functional>
#include <optional>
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

    // A program recording from the device keeps it streaming, so the driver measures its
    // inputs and refuses to switch the rate.
    void StartRecording() {
        Run([&] {
            recording_.emplace(*Device().Pnp(), vdasim::WavePin::kCapture, 48000, 48000);
            recording_->Run();
        });
    }
    void StopRecording() {
        Run([&] { recording_.reset(); });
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

private:
    std::optional<vdasim::WavePin> recording_;
};
