/*
 * Runs the control panel against a simulated machine with a virtual USB device, and plays the part
 * of its user. RunPanel checks its options, starts the machine, driver, device and music, then
 * runs the panel on a UI thread of a simulated process. Beside it, a second thread replays the
 * script, takes the shots and serves the display. The display has its own host thread and meets
 * the machine only in the DisplayBridge: input comes in, frames go out. Shutdown runs in order:
 * panel, process, music, then display.
 */
#include "PanelRun.h"

#include "CVdaCtlApp.h"
#include "CVdaCtlDlg.h"
#include "PanelDisplay.h"
#include "PanelMusic.h"
#include "PanelScript.h"
#include "core/DriverEntry.h"
#include "res/resource.h"

#include <Product.h>
#include <ProductA.h>
#include <sim/Gdi.h>
#include <sim/Machine.h>
#include <sim/PnpManager.h>
#include <sim/StateDir.h>
#include <sim/UserMode.h>
#include <sim/Windows.h>
#include <vdev/VirtualUac2Device.h>

#include <TopologyControl.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vdactl::DisplayBridge;
using vdactl::PanelSize;

// In the panel's process: replays the display's input and copies the panel's screen for it,
// until the panel ends or, with an end time, until then and the screenshot is written.
void ServeDisplay(DisplayBridge& bridge, HWND window, bool display, DWORD end) {
    // Zero for end means no time limit. The signed difference survives a wrap of the tick count:
    // with end at 0x10 and now at 0xFFFFFFF0 it is 32, so 32 ms remain. A pending screenshot keeps
    // the loop going past the end.
    while (!bridge.done && IsWindow(window) &&
           (!end || LONG(end - GetTickCount()) > 0 || bridge.shotPending)) {
        // With no display there is no input to replay and nobody to read frames, so the loop just
        // waits for its end conditions.
        if (!display) {
            Sleep(20);
            continue;
        }
        std::deque<DisplayBridge::Event> events;
        {
            std::lock_guard guard(bridge.lock);
            // Taking the whole queue in one swap frees the lock before the replay, which sleeps
            // after each event; the display can push more input meanwhile.
            events.swap(bridge.events);
        }
        for (const DisplayBridge::Event& e : events) {
            switch (e.kind) {
            case DisplayBridge::Kind::Down:
                sim::ui::MouseDown(window, e.x, e.y);
                break;
            case DisplayBridge::Kind::Move:
                sim::ui::MouseMove(window, e.x, e.y, e.value != 0);
                break;
            case DisplayBridge::Kind::Up:
                sim::ui::MouseUp(window, e.x, e.y);
                break;
            case DisplayBridge::Kind::Wheel:
                sim::ui::Wheel(window, e.x, e.y, e.value);
                break;
            case DisplayBridge::Kind::Key:
                sim::ui::Key(window, static_cast<UINT>(e.value));
                break;
            // The two tray events differ only in the mouse message: right button up for the menu,
            // left button up for a click.
            case DisplayBridge::Kind::TrayMenu:
                sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
                break;
            case DisplayBridge::Kind::TrayClick:
                sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_LBUTTONUP);
                break;
            case DisplayBridge::Kind::Quit:
                // The same command that RunPanel posts to end the panel, so both ways out go
                // through its own exit handling.
                PostMessageA(window, WM_COMMAND, ID_TRAY_EXIT, 0);
                break;
            }
            Sleep(1); // each input is handled before the next arrives
        }
        cairo_surface_t* screen = sim::ui::Screen(window);
        if (screen && cairo_image_surface_get_width(screen) == PanelSize &&
            cairo_image_surface_get_height(screen) == PanelSize) {
            // Cairo may hold back drawing, so the surface is flushed before its pixels are read
            // directly.
            cairo_surface_flush(screen);
            std::lock_guard guard(bridge.lock);
            const unsigned char* data = cairo_image_surface_get_data(screen);
            // A row of the surface may be longer than PanelSize * 4 bytes, so rows are copied one
            // by one into the tightly packed frame.
            int stride = cairo_image_surface_get_stride(screen);
            for (int y = 0; y < PanelSize; ++y)
                std::memcpy(&bridge.frame[static_cast<std::size_t>(y) * PanelSize],
                            data + y * stride, PanelSize * 4);
            // Follows the window's visibility: hiding the panel takes the flag back to false even
            // though the pixels were copied.
            bridge.frameReady = IsWindowVisible(window) != FALSE;
        }
        Sleep(20);
    }
}

// The mixer block the driver holds, as JSON.
nlohmann::json MixerReport(PDEVICE_OBJECT pdo) {
    // Stays a JSON null when there is no device, as after a script's unplug, or when the filter
    // does not open.
    nlohmann::json report;
    HANDLE topology = nullptr;
    MixerSettings m{};
    if (!pdo || !NT_SUCCESS(TopologyControl::Open(pdo, &topology)))
        return report;
    TopologyControl::Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, &m, sizeof m);
    CloseHandle(topology);
    report = {{"unit10Mute1", m.unit10Mute1},
              {"unit10Mute2", m.unit10Mute2},
              {"unit10Attenuation1", m.unit10Attenuation1},
              {"unit10Attenuation2", m.unit10Attenuation2},
              {"linkControls", m.linkControls},
              {"unit11Mute1", m.unit11Mute1},
              {"unit11Mute2", m.unit11Mute2},
              {"sampleRate", m.sampleRate},
              {"latency", m.latency},
              {"rateLock", m.rateLock},
              {"panelOnTop", m.panelOnTop},
              {"in1ToWave", m.in1ToWave},
              {"in2ToWave", m.in2ToWave},
              {"inCrossToWave", m.inCrossToWave},
              {"waveOutToWave", m.waveOutToWave},
              {"asioOutToWave", m.asioOutToWave},
              {"in1ToAsio", m.in1ToAsio},
              {"in2ToAsio", m.in2ToAsio},
              {"inCrossToAsio", m.inCrossToAsio},
              {"waveOutToAsio", m.waveOutToAsio},
              {"asioOutToAsio", m.asioOutToAsio}};
    return report;
}

// Every page connected, with the block the driver holds, then the window disconnected.
void WriteShots(HWND window, const vdactl::ScriptHooks& hooks, const nlohmann::json& mixer,
                const std::string& folder) {
    // The mixer values come in as an argument because they have to be read before the unplug
    // below. The connected pages must likewise be shot first.
    nlohmann::json report;
    report["mixer"] = mixer;
    const std::pair<UINT, const char*> pages[] = {
        {IDC_PAGE_LEVEL, "level"}, {IDC_PAGE_SETTINGS, "settings"}, {IDC_PAGE_ABOUT, "about"}};
    Sleep(300); // the meters rise with the tone
    for (auto [button, name] : pages) {
        // PostMessage returns before the panel has handled the click, so the sleep gives its
        // thread time to switch and draw the page before the shot.
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
        Sleep(60);
        hooks.shot(name);
        report["shots"].push_back(std::string(name) + ".png");
    }
    // Back to the level page, so the disconnected shot shows that page and not the last one of the
    // loop.
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(IDC_PAGE_LEVEL, BN_CLICKED), 0);
    hooks.unplug();
    Sleep(60);
    hooks.shot("disconnected");
    report["shots"].push_back("disconnected.png");
    std::ofstream((std::filesystem::path(folder) / "report.json").string())
        << report.dump(2) << "\n";
}

} // namespace

namespace vdactl {

// Binds the options to the fields of `o`, which must therefore outlive the parsing. A negative
// time or a script file that does not exist is refused by the parser itself.
void AddPanelOptions(CLI::App& cli, PanelOptions& o) {
    cli.add_option("--seconds", o.seconds, "end after this many seconds (0: when the panel exits)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--state-dir", o.stateDir, "the machine's state folder");
    cli.add_option("--script", o.scriptFile, "run this script of user actions")
        ->check(CLI::ExistingFile);
    cli.add_option("--shots", o.shotsDir, "write a PNG of every page and report.json here");
}

// Returns 2 for a bad script, an unusable folder or a missing display, and otherwise the display's
// own code, which stays 0 when headless. `result` may be null.
int RunPanel(const PanelOptions& o, PanelResult* result, Display display) {
    std::vector<Action> script;
    if (!o.scriptFile.empty()) {
        std::ifstream in(o.scriptFile);
        std::stringstream text;
        text << in.rdbuf();
        try {
            // Parsed before the machine exists, so a mistake in the script ends the run before
            // anything has started.
            script = ParseScript(text.str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vdactl: %s: %s\n", o.scriptFile.c_str(), e.what());
            return 2;
        }
    }
    if (!o.shotsDir.empty()) {
        // With an error_code the call does not throw, and a folder that already exists is no
        // error.
        std::error_code error;
        std::filesystem::create_directories(o.shotsDir, error);
        if (error) {
            std::fprintf(stderr, "vdactl: cannot make %s: %s\n", o.shotsDir.c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    // Asking for shots counts as a script, since the run then drives the panel by itself.
    const bool scripted = !script.empty() || !o.shotsDir.empty();

    std::filesystem::path state;
    try {
        state = sim::ResolveStateDir(o.stateDir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdactl: %s\n", e.what());
        return 2;
    }
    // Virtual time needs both a scripted run and no display; a person or a live window needs the
    // real clock.
    sim::Machine machine(scripted && o.headless ? sim::TimeMode::Virtual : sim::TimeMode::Real,
                         state);
    // Our kernel driver for our device, under the product's service name (product B's
    // panel runs against it too).
    machine.InstallDriver(sim::UsbHardwareId(ProductA::UsbVendorId, ProductA::UsbProductId),
                          Product::ServiceName, DriverEntry);
    vdev::DeviceConfig config;
    config.vendorId = ProductA::UsbVendorId;
    config.productId = ProductA::UsbProductId;
    config.input.kind = vdev::InputKind::Tone;
    config.input.toneLevelDb = -12.0;
    // Null while the device is unplugged. The hooks and the mixer report below rely on that to
    // tell the two states apart.
    sim::PluggedDevice* device = &machine.Plug(std::make_unique<vdev::VirtualUac2Device>(config));
    sim::UserMode userMode(machine);
    // The device streams both ways, so the driver measures the tone on its inputs and the
    // music on its outputs.
    std::optional<PanelMusic> music;
    auto play = [&] { music.emplace(machine, *device->Pnp()); };
    machine.Run("music", play);
    ScriptHooks hooks;
    hooks.unplug = [&] {
        if (!device)
            return;
        // The music goes first: its destructor joins the feeding thread and stops both streams
        // while the device is still there.
        music.reset();
        machine.Pnp().SurpriseRemove(*device->Pnp());
        // Makes a second unplug do nothing and lets plug work again.
        device = nullptr;
    };
    hooks.plug = [&] {
        if (device)
            return;
        // A new device object with the same configuration; the music has to be started again on it
        // because unplug ended the old streams.
        device = &machine.Plug(std::make_unique<vdev::VirtualUac2Device>(config));
        play();
    };

    if (!o.headless && !display) {
        std::fprintf(stderr, "vdactl: no display; use --headless\n");
        return 2;
    }
    DisplayBridge bridge;
    // Set before the display thread starts, so a short run cannot reach its end time before the
    // screenshot is known to be wanted.
    bridge.shotPending = !o.headless && !o.screenshot.empty();
    // Written by the display thread and read here only after the join.
    int code = 0;
    // The display on a thread of its own; the machine runs on the main thread.
    std::thread displayThread;
    if (!o.headless)
        displayThread = std::thread([&] {
            code = display(bridge, o.screenshot);
            // Without a window nobody could close the panel, so a failed display queues the quit
            // itself; ServeDisplay replays it.
            if (code != 0)
                bridge.Push({DisplayBridge::Kind::Quit});
        });
    {
        machine.Run("vdactl", [&] {
            PEPROCESS process =
                machine.Kernel().CreateProcess(Product::IsProductB ? "orloctl" : "vdactl");
            {
                sim::ProcessScope scope(process);
                CVdaCtlApp app;
                // The panel's message loop gets a thread of its own, leaving this one free to act
                // as the user. It borrows `app` from this stack, so the wait for the thread below
                // must come before the scope ends.
                HANDLE ui = CreateThread(
                    nullptr, 0,
                    [](LPVOID a) -> DWORD {
                        return static_cast<DWORD>(
                            AfxWinMain(*static_cast<CVdaCtlApp*>(a), nullptr));
                    },
                    &app, 0, nullptr);
                HWND window = nullptr;
                // Polls every 10 ms until the main window has a handle. If the panel's thread ends
                // first, window stays null and the script, shots and serving are skipped.
                while (!window && WaitForSingleObject(ui, 10) == WAIT_TIMEOUT)
                    if (app.m_pMainWnd)
                        window = app.m_pMainWnd->GetSafeHwnd();
                if (window) {
                    // Shown at once, rather than from the notification area.
                    Sleep(50);
                    ShowWindow(window, SW_SHOW);
                    // Assigned only here because it needs the window. With a shots folder "out",
                    // the name "level" gives out/level.png; with none, the current folder is used.
                    // A failed write is reported but does not stop the run.
                    hooks.shot = [&](const std::string& name) {
                        std::string path =
                            (std::filesystem::path(o.shotsDir.empty() ? "." : o.shotsDir) /
                             (name + ".png"))
                                .string();
                        if (!sim::ui::Screenshot(window, path))
                            std::fprintf(stderr, "vdactl: cannot write %s\n", path.c_str());
                    };
                    RunScript(script, window, hooks);
                    // Read after the script, to show what its actions left in the driver, and
                    // before WriteShots unplugs the device.
                    const nlohmann::json mixer =
                        MixerReport(device ? device->Pnp()->Pdo() : nullptr);
                    if (result)
                        result->mixer = mixer;
                    if (!o.shotsDir.empty())
                        WriteShots(window, hooks, mixer, o.shotsDir);
                    // Counted from here, after script and shots: 2 seconds gives the current tick
                    // plus 2000.
                    DWORD end =
                        o.seconds > 0 ? GetTickCount() + static_cast<DWORD>(o.seconds * 1000) : 0;
                    // A headless scripted run with no time given is finished at this point; other
                    // runs go on until the panel closes or the time is up.
                    if (!(scripted && o.headless && o.seconds == 0))
                        ServeDisplay(bridge, window, !o.headless, end);
                    // Posted rather than closing the window directly, so the panel shuts down on
                    // its own thread. It may already be gone if the user or the script closed it.
                    if (IsWindow(window))
                        PostMessageA(window, WM_COMMAND, ID_TRAY_EXIT, 0);
                }
                WaitForSingleObject(ui, INFINITE);
                CloseHandle(ui);
            }
            // Comes after the inner block, once the process scope and the app object have ended.
            machine.Kernel().CloseProcess(process);
            // Ended while the machine still runs, because the destructor joins one of its threads.
            music.reset();
            if (result) {
                result->virtualTime = machine.Clock().Mode() == sim::TimeMode::Virtual;
                result->simulatedSeconds = double(machine.Clock().Now()) / double(sim::kSecond);
            }
        });
        // Tells the display to finish; without it the join below would wait on a window that is
        // still open.
        bridge.done = true;
    }
    if (displayThread.joinable())
        displayThread.join();
    return code;
}

} // namespace vdactl
