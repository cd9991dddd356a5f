#include "PanelRun.h"

#include "CVdaCtlApp.h"
#include "CVdaCtlDlg.h"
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

#include <SDL.h>

#include <atomic>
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

constexpr int PanelSize = 500;

// What the display thread and the panel's process share: input to replay and the last frame.
struct Bridge {
    enum class Kind { Down, Move, Up, Wheel, Key, TrayMenu, TrayClick, Quit };
    struct Event {
        Kind kind;
        int x = 0, y = 0, value = 0;
    };
    std::mutex lock;
    std::deque<Event> events;
    std::vector<uint32_t> frame = std::vector<uint32_t>(PanelSize * PanelSize);
    bool frameReady = false;
    std::atomic<bool> done{false};
    // A screenshot asked for and not yet written (or given up): the run waits for it, however
    // slowly a loaded machine brings the window up.
    std::atomic<bool> shotPending{false};
};

UINT VirtualKey(SDL_Keycode key) {
    switch (key) {
    case SDLK_PAGEUP:
        return VK_PRIOR;
    case SDLK_PAGEDOWN:
        return VK_NEXT;
    case SDLK_HOME:
        return VK_HOME;
    case SDLK_END:
        return VK_END;
    case SDLK_LEFT:
        return VK_LEFT;
    case SDLK_RIGHT:
        return VK_RIGHT;
    case SDLK_UP:
        return VK_UP;
    case SDLK_DOWN:
        return VK_DOWN;
    default:
        return 0;
    }
}

// In the panel's process: replays the display's input and copies the panel's screen for it,
// until the panel ends or, with an end time, until then and the screenshot is written.
void ServeDisplay(Bridge& bridge, HWND window, bool display, DWORD end) {
    while (!bridge.done && IsWindow(window) &&
           (!end || LONG(end - GetTickCount()) > 0 || bridge.shotPending)) {
        if (!display) {
            Sleep(20);
            continue;
        }
        std::deque<Bridge::Event> events;
        {
            std::lock_guard guard(bridge.lock);
            events.swap(bridge.events);
        }
        for (const Bridge::Event& e : events) {
            switch (e.kind) {
            case Bridge::Kind::Down:
                sim::ui::MouseDown(window, e.x, e.y);
                break;
            case Bridge::Kind::Move:
                sim::ui::MouseMove(window, e.x, e.y, e.value != 0);
                break;
            case Bridge::Kind::Up:
                sim::ui::MouseUp(window, e.x, e.y);
                break;
            case Bridge::Kind::Wheel:
                sim::ui::Wheel(window, e.x, e.y, e.value);
                break;
            case Bridge::Kind::Key:
                sim::ui::Key(window, static_cast<UINT>(e.value));
                break;
            case Bridge::Kind::TrayMenu:
                sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
                break;
            case Bridge::Kind::TrayClick:
                sim::ui::ClickNotifyIcon(window, CVdaCtlDlg::TrayIconId, WM_LBUTTONUP);
                break;
            case Bridge::Kind::Quit:
                PostMessageA(window, WM_COMMAND, ID_TRAY_EXIT, 0);
                break;
            }
            Sleep(1); // each input is handled before the next arrives
        }
        cairo_surface_t* screen = sim::ui::Screen(window);
        if (screen && cairo_image_surface_get_width(screen) == PanelSize &&
            cairo_image_surface_get_height(screen) == PanelSize) {
            cairo_surface_flush(screen);
            std::lock_guard guard(bridge.lock);
            const unsigned char* data = cairo_image_surface_get_data(screen);
            int stride = cairo_image_surface_get_stride(screen);
            for (int y = 0; y < PanelSize; ++y)
                std::memcpy(&bridge.frame[static_cast<std::size_t>(y) * PanelSize],
                            data + y * stride, PanelSize * 4);
            bridge.frameReady = IsWindowVisible(window) != FALSE;
        }
        Sleep(20);
    }
}

void Push(Bridge& bridge, Bridge::Event event) {
    std::lock_guard guard(bridge.lock);
    bridge.events.push_back(event);
}

// The display thread: the panel in an SDL window until it is closed or the panel exits.
int Display(Bridge& bridge, const std::string& screenshot) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        bridge.shotPending = false;
        std::fprintf(stderr, "vdactl: no display (%s); use --headless\n", SDL_GetError());
        return 2;
    }
    // The panel's pixels go to the window from memory: no OpenGL driver to load for it.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_Window* window =
        SDL_CreateWindow(Product::IsProductB ? "orloctl" : "vdactl", SDL_WINDOWPOS_CENTERED,
                         SDL_WINDOWPOS_CENTERED, PanelSize, PanelSize, 0);
    SDL_Renderer* renderer =
        window ? SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE) : nullptr;
    SDL_Texture* texture =
        renderer ? SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888,
                                     SDL_TEXTUREACCESS_STREAMING, PanelSize, PanelSize)
                 : nullptr;
    if (!texture) {
        bridge.shotPending = false;
        std::fprintf(stderr, "vdactl: cannot open the window (%s)\n", SDL_GetError());
        SDL_Quit();
        return 2;
    }
    bool buttonDown = false;
    bool shot = screenshot.empty();
    Uint32 readySince = 0; // the screenshot waits for the panel to have painted for a while
    while (!bridge.done) {
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            switch (event.type) {
            case SDL_QUIT:
                Push(bridge, {Bridge::Kind::Quit});
                break;
            case SDL_MOUSEBUTTONDOWN:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    buttonDown = true;
                    Push(bridge, {Bridge::Kind::Down, event.button.x, event.button.y});
                }
                break;
            case SDL_MOUSEBUTTONUP:
                if (event.button.button == SDL_BUTTON_LEFT) {
                    buttonDown = false;
                    Push(bridge, {Bridge::Kind::Up, event.button.x, event.button.y});
                }
                break;
            case SDL_MOUSEMOTION:
                Push(bridge, {Bridge::Kind::Move, event.motion.x, event.motion.y, buttonDown});
                break;
            case SDL_MOUSEWHEEL: {
                int x = 0, y = 0;
                SDL_GetMouseState(&x, &y);
                Push(bridge, {Bridge::Kind::Wheel, x, y, event.wheel.y});
                break;
            }
            case SDL_KEYDOWN:
                if (event.key.keysym.sym == SDLK_F1)
                    Push(bridge, {Bridge::Kind::TrayMenu});
                else if (event.key.keysym.sym == SDLK_F2)
                    Push(bridge, {Bridge::Kind::TrayClick});
                else if (UINT key = VirtualKey(event.key.keysym.sym))
                    Push(bridge, {Bridge::Kind::Key, 0, 0, static_cast<int>(key)});
                break;
            default:
                break;
            }
        }
        {
            std::lock_guard guard(bridge.lock);
            if (bridge.frameReady)
                SDL_UpdateTexture(texture, nullptr, bridge.frame.data(), PanelSize * 4);
            else
                SDL_SetRenderDrawColor(renderer, 24, 26, 28, 255);
        }
        SDL_RenderClear(renderer);
        SDL_RenderCopy(renderer, texture, nullptr, nullptr);
        SDL_RenderPresent(renderer);
        bool ready;
        {
            std::lock_guard guard(bridge.lock);
            ready = bridge.frameReady;
        }
        if (ready && !readySince)
            readySince = SDL_GetTicks();
        if (!shot && ready && SDL_GetTicks() - readySince > 500) {
            // The real window's pixels, read back from the renderer.
            SDL_Surface* pixels = SDL_CreateRGBSurfaceWithFormat(0, PanelSize, PanelSize, 32,
                                                                 SDL_PIXELFORMAT_ARGB8888);
            SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, pixels->pixels,
                                 pixels->pitch);
            cairo_surface_t* copy = cairo_image_surface_create_for_data(
                static_cast<unsigned char*>(pixels->pixels), CAIRO_FORMAT_RGB24, PanelSize,
                PanelSize, pixels->pitch);
            shot = sim::ui::WritePng(copy, screenshot);
            cairo_surface_destroy(copy);
            SDL_FreeSurface(pixels);
            if (!shot) {
                std::fprintf(stderr, "vdactl: cannot write %s\n", screenshot.c_str());
                shot = true;
            }
            bridge.shotPending = false;
        }
        SDL_Delay(16);
    }
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return 0;
}

// The mixer block the driver holds, as JSON.
nlohmann::json MixerReport(PDEVICE_OBJECT pdo) {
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
    nlohmann::json report;
    report["mixer"] = mixer;
    const std::pair<UINT, const char*> pages[] = {
        {IDC_PAGE_LEVEL, "level"}, {IDC_PAGE_SETTINGS, "settings"}, {IDC_PAGE_ABOUT, "about"}};
    Sleep(300); // the meters rise with the tone
    for (auto [button, name] : pages) {
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
        Sleep(60);
        hooks.shot(name);
        report["shots"].push_back(std::string(name) + ".png");
    }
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

void AddPanelOptions(CLI::App& cli, PanelOptions& o) {
    cli.add_option("--seconds", o.seconds, "end after this many seconds (0: when the panel exits)")
        ->check(CLI::NonNegativeNumber);
    cli.add_option("--state-dir", o.stateDir, "the machine's state folder");
    cli.add_option("--script", o.scriptFile, "run this script of user actions")
        ->check(CLI::ExistingFile);
    cli.add_option("--shots", o.shotsDir, "write a PNG of every page and report.json here");
}

int RunPanel(const PanelOptions& o, PanelResult* result) {
    std::vector<Action> script;
    if (!o.scriptFile.empty()) {
        std::ifstream in(o.scriptFile);
        std::stringstream text;
        text << in.rdbuf();
        try {
            script = ParseScript(text.str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vdactl: %s: %s\n", o.scriptFile.c_str(), e.what());
            return 2;
        }
    }
    if (!o.shotsDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(o.shotsDir, error);
        if (error) {
            std::fprintf(stderr, "vdactl: cannot make %s: %s\n", o.shotsDir.c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    const bool scripted = !script.empty() || !o.shotsDir.empty();

    std::filesystem::path state;
    try {
        state = sim::ResolveStateDir(o.stateDir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdactl: %s\n", e.what());
        return 2;
    }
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
        music.reset();
        machine.Pnp().SurpriseRemove(*device->Pnp());
        device = nullptr;
    };
    hooks.plug = [&] {
        if (device)
            return;
        device = &machine.Plug(std::make_unique<vdev::VirtualUac2Device>(config));
        play();
    };

    Bridge bridge;
    bridge.shotPending = !o.headless && !o.screenshot.empty();
    int code = 0;
    // The display on a thread of its own; the machine runs on the main thread.
    std::thread display;
    if (!o.headless)
        display = std::thread([&] {
            code = Display(bridge, o.screenshot);
            if (code != 0)
                Push(bridge, {Bridge::Kind::Quit});
        });
    {
        machine.Run("vdactl", [&] {
            PEPROCESS process =
                machine.Kernel().CreateProcess(Product::IsProductB ? "orloctl" : "vdactl");
            {
                sim::ProcessScope scope(process);
                CVdaCtlApp app;
                HANDLE ui = CreateThread(
                    nullptr, 0,
                    [](LPVOID a) -> DWORD {
                        return static_cast<DWORD>(
                            AfxWinMain(*static_cast<CVdaCtlApp*>(a), nullptr));
                    },
                    &app, 0, nullptr);
                HWND window = nullptr;
                while (!window && WaitForSingleObject(ui, 10) == WAIT_TIMEOUT)
                    if (app.m_pMainWnd)
                        window = app.m_pMainWnd->GetSafeHwnd();
                if (window) {
                    // Shown at once, rather than from the notification area.
                    Sleep(50);
                    ShowWindow(window, SW_SHOW);
                    hooks.shot = [&](const std::string& name) {
                        std::string path =
                            (std::filesystem::path(o.shotsDir.empty() ? "." : o.shotsDir) /
                             (name + ".png"))
                                .string();
                        if (!sim::ui::Screenshot(window, path))
                            std::fprintf(stderr, "vdactl: cannot write %s\n", path.c_str());
                    };
                    RunScript(script, window, hooks);
                    const nlohmann::json mixer =
                        MixerReport(device ? device->Pnp()->Pdo() : nullptr);
                    if (result)
                        result->mixer = mixer;
                    if (!o.shotsDir.empty())
                        WriteShots(window, hooks, mixer, o.shotsDir);
                    DWORD end =
                        o.seconds > 0 ? GetTickCount() + static_cast<DWORD>(o.seconds * 1000) : 0;
                    if (!(scripted && o.headless && o.seconds == 0))
                        ServeDisplay(bridge, window, !o.headless, end);
                    if (IsWindow(window))
                        PostMessageA(window, WM_COMMAND, ID_TRAY_EXIT, 0);
                }
                WaitForSingleObject(ui, INFINITE);
                CloseHandle(ui);
            }
            machine.Kernel().CloseProcess(process);
            music.reset();
            if (result) {
                result->virtualTime = machine.Clock().Mode() == sim::TimeMode::Virtual;
                result->simulatedSeconds = double(machine.Clock().Now()) / double(sim::kSecond);
            }
        });
        bridge.done = true;
    }
    if (display.joinable())
        display.join();
    return code;
}

} // namespace vdactl
