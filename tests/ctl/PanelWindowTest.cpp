// The control panel's main window and its pages, driven through window messages, the pointer
// at the panel's coordinates and the notification area, and checked on its screen and in the
// driver.
#include "PanelFixture.h"

#include "res/resource.h"

#include <Product.h>
#include <ks.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// Feeds input to a live panel, waits with Settle or Sleep for the panel's thread to handle it,
// then compares dialog fields, screen pixels and, where the driver is involved, the block that
// DriverMixer reads back. The wait matters because the test body runs on another thread, so a
// field read too early can still hold the old value. Title is the caption stem the checks share:
// the window adds the connection state to it, while the tray tip shows it bare.
const char* const Title = "TARNWICK VA Control Panel v1.0.2.4";

bool Shown(HWND window) {
    return IsWindowVisible(window) != FALSE;
}

// Boots without a device so that the disconnected state can be seen first, then plugs one in while
// the panel is already running. The panel has to notice the arrival by itself, as nothing is sent
// to its window.
TEST_F(PanelTest, StartsHiddenAndConnectsWhenTheDeviceArrives) {
    Boot();
    WithPanel([&](Panel& panel) {
        EXPECT_FALSE(Shown(panel.window)) << "the program starts in the notification area";
        EXPECT_EQ(WindowTitle(panel.window), std::string(Title) + " - Disconnected");
        ASSERT_EQ(sim::ui::NotifyIcons().size(), 1u);
        EXPECT_EQ(sim::ui::NotifyIcons()[0].tip, Title);
        EXPECT_FALSE(panel.dialog->m_settingPage->IsWindowEnabled());

        vdev::DeviceConfig config;
        // The release number is shown as four hexadecimal digits with the leading zero kept, so
        // 0x0102 has to read "0102" on the about page.
        config.bcdDevice = 0x0102;
        Plug(config);
        Settle();
        EXPECT_EQ(WindowTitle(panel.window), std::string(Title) + " - Connected");
        EXPECT_TRUE(panel.dialog->m_settingPage->IsWindowEnabled());
        EXPECT_EQ(panel.dialog->m_release, 0x0102u);
        EXPECT_STREQ(panel.dialog->m_aboutPage->m_release.GetText(), "0102");
        // The block read from the driver went back to it unchanged, and was stored.
        MixerSettings driver = DriverMixer();
        // Compares the whole structure byte for byte, so a field the panel changed while
        // connecting would show up here even if no check names it.
        EXPECT_EQ(std::memcmp(&driver, &panel.dialog->m_mixer, sizeof driver), 0);
        EXPECT_EQ(driver.latency, 6u);
    });
}

// Clicks go to the tray icon and not to the window: releasing the left button shows the hidden
// window, releasing the right one opens the menu. The link state is then followed from the menu to
// the panel's applied block and on to the driver.
TEST_F(PanelTest, TrayIconOpensTheWindowAndItsMenuShowsTheLink) {
    Plug();
    WithPanel([&](Panel& panel) {
        ASSERT_FALSE(Shown(panel.window));
        ASSERT_TRUE(sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_LBUTTONUP));
        Settle();
        EXPECT_TRUE(Shown(panel.window));

        ASSERT_TRUE(sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP));
        Settle();
        sim::ui::TrackedMenu menu = sim::ui::LastTrackedMenu();
        ASSERT_EQ(menu.items.size(), 5u);
        EXPECT_EQ(menu.items[0].text, "&Open");
        EXPECT_EQ(menu.items[2].text, Product::PanelLinkMenuText);
        EXPECT_TRUE(menu.items[2].checked) << "linked by default";
        EXPECT_EQ(menu.items[4].text, "E&xit");

        // Picking the link item unlinks; the next menu shows it unchecked.
        sim::ui::PickInNextMenu(ID_TRAY_LINK);
        // The pick was queued beforehand because this click is what opens the menu; queued
        // afterwards, it would wait for the following menu instead.
        sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
        Settle();
        EXPECT_EQ(panel.dialog->m_applied.linkControls, 0u);
        // No pick is queued this time, so the menu is opened just to read its check mark and the
        // link stays off.
        sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
        Settle();
        EXPECT_FALSE(sim::ui::LastTrackedMenu().items[2].checked);
        EXPECT_EQ(DriverMixer().linkControls, 0u);
    });
}

TEST_F(PanelTest, UnplugDisconnectsAndAReplugConnectsAgain) {
    Plug();
    WithPanel([&](Panel& panel) {
        ASSERT_EQ(WindowTitle(panel.window), std::string(Title) + " - Connected");
        // Takes the device away without an orderly removal, so the panel has to drop its handle
        // and its cached ids while the driver's side is already going.
        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        Settle();
        EXPECT_EQ(WindowTitle(panel.window), std::string(Title) + " - Disconnected");
        EXPECT_FALSE(panel.dialog->m_settingPage->IsWindowEnabled());
        EXPECT_FALSE(panel.dialog->m_pageSettings.IsWindowEnabled());
        // A zero vendor id and release stand for no device; both must be cleared along with the
        // handle, or the panel would keep describing the unit that was pulled.
        EXPECT_EQ(panel.dialog->m_vendorId, 0u);
        EXPECT_EQ(panel.dialog->m_release, 0u);
        EXPECT_FALSE(panel.dialog->m_device.IsOpen());

        Plug();
        Settle();
        EXPECT_EQ(WindowTitle(panel.window), std::string(Title) + " - Connected");
    });
}

// Changes the latency behind the panel's back, straight through the driver's topology handle. No
// window message announces it, so the periodic poll has to carry the new value into m_mixer and
// onto the keys.
TEST_F(PanelTest, PollFollowsALatencyChangeFromAnotherProgram) {
    Plug();
    WithPanel([&](Panel& panel) {
        // WM_COMMAND carries the control id in the low word and the notification code in the high
        // word, so this acts as a click on the page key even while the window is still hidden.
        PostMessageA(panel.window, WM_COMMAND, MAKEWPARAM(IDC_PAGE_SETTINGS, BN_CLICKED), 0);
        ShowWindow(panel.window, SW_SHOW);
        Settle();
        // As the ASIO driver's settings dialog does.
        HANDLE topology = OpenTopology();
        ControlValue value{};
        value.Latency.Setting = 8;
        TopologyControl::Control(topology, DEVCTL_LATENCY, KSPROPERTY_TYPE_SET, &value,
                                 sizeof value);
        CloseHandle(topology);
        // One full poll period plus 5 ms guarantees that a tick falls after the write, wherever in
        // the period the write landed.
        Sleep(CVdaCtlDlg::PollMs + 5);
        EXPECT_EQ(panel.dialog->m_mixer.latency, 8u);
        EXPECT_EQ(DriverMixer().latency, 8u);
        POINT key = OnPage(234, 55);
        // Frame 2 is the lit key and frame 1 the idle one. With latency 8 the key at x 234 must be
        // lit and the key for 6, the default, must have gone back to idle.
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_48_8, 60, 27), 2);
        key = OnPage(169, 55);
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_48_6, 60, 27), 1);
    });
}

// Walks the rate keys through locked, unlocked and reset. The latency keys keep their places on
// the page but take their bitmaps from a set chosen by the sample rate, so the artwork is checked
// after each switch.
TEST_F(PanelTest, RateKeysFollowTheLockAndSwitchTheLatencyArtwork) {
    Plug();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        // The page keys belong to the main window, so their corner is given in window coordinates
        // without OnPage; the added 5 puts the pointer inside the key rather than on its edge.
        Click(panel.window, {134 + 5, 29 + 5}); // SETTINGS
        ASSERT_TRUE(panel.dialog->m_settingPage->IsWindowVisible());
        const ULONG rate = panel.dialog->m_mixer.sampleRate;

        // Locked (rateLock 0): a rate key does nothing.
        Click(panel.window, OnPage(234 + 5, 146 + 5));
        // The old rate is compared rather than a fixed number, so this holds whatever rate the
        // panel started with. The empty message box list shows that a locked key is ignored
        // silently, unlike a change the driver refuses.
        EXPECT_EQ(panel.dialog->m_mixer.sampleRate, rate);
        EXPECT_TRUE(sim::MessageBoxes().empty());
        POINT lock = OnPage(168, 115);
        EXPECT_EQ(FrameShown(panel.window, lock.x, lock.y, IDB_LOCK, 171, 25), 2);

        Click(panel.window, OnPage(168 + 5, 115 + 5)); // LOCK: unlocked
        // The field reads the opposite way to its name: 1 means the rate may be changed and 0
        // means it is locked.
        EXPECT_EQ(panel.dialog->m_mixer.rateLock, 1u);
        Click(panel.window, OnPage(234 + 5, 146 + 5)); // 96
        EXPECT_EQ(panel.dialog->m_mixer.sampleRate, 96000u);
        EXPECT_EQ(DriverMixer().sampleRate, 96000u);
        POINT key = OnPage(37, 55);
        // Both keys are idle because the latency is neither 2 nor 4; what matters is that the
        // pixels now match the 96 kHz bitmaps.
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_96_2, 60, 27), 1);
        key = OnPage(102, 55);
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_96_4, 60, 27), 1);
        key = OnPage(234, 146);
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_RATE_96, 60, 27), 2);

        // RESET at 96 kHz: the defaults, 44.1 kHz, and the lock on again.
        Click(panel.window, OnPage(32 + 5, 354 + 5));
        MixerSettings driver = DriverMixer();
        MixerSettings defaults = DefaultMixerSettings();
        EXPECT_EQ(driver.sampleRate, 44100u);
        EXPECT_EQ(driver.rateLock, 0u);
        // m_applied must equal the defaults in every byte, so a field that RESET forgot would fail
        // here even though only rate and lock are checked in the driver.
        EXPECT_EQ(std::memcmp(&panel.dialog->m_applied, &defaults, sizeof defaults), 0);
        key = OnPage(37, 55);
        // 44.1 kHz uses the 48 artwork, so leaving 96 kHz has to bring these bitmaps back, with
        // the default latency 6 lit.
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_48_2, 60, 27), 1);
        key = OnPage(169, 55);
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_LATENCY_48_6, 60, 27), 2);
    });
}

// The recording is started before the panel and keeps the device streaming, which makes the driver
// turn the new rate down. The panel must then show one message and take back the value it tried,
// in its block and on the key.
TEST_F(PanelTest, ARefusedRateChangeSaysSoAndKeepsTheOldRate) {
    Plug();
    StartRecording();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        Click(panel.window, {134 + 5, 29 + 5});        // SETTINGS
        // Without this click the rate key would be ignored by the lock, and the driver would never
        // be asked.
        Click(panel.window, OnPage(168 + 5, 115 + 5)); // unlock
        const ULONG before = panel.dialog->m_mixer.sampleRate;
        Click(panel.window, OnPage(234 + 5, 146 + 5)); // 96
        auto boxes = sim::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Can't change Sampling Rate. If a Music Player is playing. Please "
                                 "stop and close a Music Player and then try again.");
        EXPECT_EQ(panel.dialog->m_mixer.sampleRate, before);
        EXPECT_NE(DriverMixer().sampleRate, 96000u);
        POINT key = OnPage(234, 146);
        EXPECT_EQ(FrameShown(panel.window, key.x, key.y, IDB_RATE_96, 60, 27), 1);
    });
    // Stands outside the body so that it still runs when an ASSERT fails in there, since that
    // returns from the lambda only.
    StopRecording();
}

// Relies on the link being on by default: one thumb is dragged, and both faders, both readouts and
// both attenuation fields must follow.
TEST_F(PanelTest, LinkedFaderMovesBothAndWritesBothFields) {
    Plug();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        Settle();
        // The thumb of fader 1016 at position 0: grab its middle and pull it to 20 of 64.
        POINT thumb = OnPage(311 + 9, 96 + 19);
        sim::ui::MouseDown(panel.window, thumb.x, thumb.y);
        Settle(1);
        // The thumb, 38 pixels high, travels 279 - 38 = 241 pixels over 64 steps. Adding 32 before
        // the division rounds to the nearest pixel: (20 * 241 + 32) / 64 = 4852 / 64 = 75.
        int pull = (20 * (279 - 38) + 32) / 64;
        sim::ui::MouseMove(panel.window, thumb.x, thumb.y + pull, true);
        Settle(40);
        sim::ui::MouseUp(panel.window, thumb.x, thumb.y + pull);
        Settle();
        EXPECT_EQ(panel.dialog->m_levelPage->m_fader[0].GetPos(), 20);
        EXPECT_EQ(panel.dialog->m_levelPage->m_fader[1].GetPos(), 20);
        // Position counts downwards from full level, one decibel a step, so position 20 reads "-20
        // dB" and is stored as an attenuation of 20 without a sign.
        EXPECT_STREQ(panel.dialog->m_levelPage->m_peak[2].GetText(), "-20 dB");
        EXPECT_STREQ(panel.dialog->m_levelPage->m_peak[3].GetText(), "-20 dB");
        MixerSettings driver = DriverMixer();
        EXPECT_EQ(driver.unit10Attenuation1, 20u);
        EXPECT_EQ(driver.unit10Attenuation2, 20u);
    });
}

// Turns the link off through the tray menu first, because it is on by default and the test needs
// the two channels to be independent. Only the first mute field may then change.
TEST_F(PanelTest, MuteWithoutTheLinkMutesOneChannel) {
    Plug();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        sim::ui::PickInNextMenu(ID_TRAY_LINK);
        sim::ui::ClickNotifyIcon(panel.window, CVdaCtlDlg::TrayIconId, WM_RBUTTONUP);
        Settle();
        ASSERT_EQ(panel.dialog->m_mixer.linkControls, 0u);
        Click(panel.window, OnPage(60 + 10, 352 + 10)); // 1018
        MixerSettings driver = DriverMixer();
        EXPECT_EQ(driver.unit11Mute1, 1u);
        EXPECT_EQ(driver.unit11Mute2, 0u);
        POINT mute = OnPage(60, 352);
        EXPECT_EQ(FrameShown(panel.window, mute.x, mute.y, IDB_MUTE_IN1, 35, 35), 2);
    });
}

// Needs a recording in progress, since the driver measures its inputs only while streaming. The
// live value flickers between 64 and 63 while the text readout holds the highest peak, so the two
// are checked separately.
TEST_F(PanelTest, FullScaleToneShowsAlternatingValuesAndAHeldZero) {
    vdev::DeviceConfig config;
    config.input.kind = vdev::InputKind::Tone;
    config.input.toneLevelDb = 0.0;
    Plug(config);
    StartRecording();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        Sleep(CVdaCtlDlg::PollMs * 4);
        std::vector<int> shown;
        for (int i = 0; i < 4; ++i) {
            // Waits one poll period between samples so that neighbouring samples come from
            // different ticks; sampling faster would read the same value twice and fail the
            // comparison below.
            Sleep(CVdaCtlDlg::PollMs);
            shown.push_back(panel.dialog->m_peakDisplay[0]);
        }
        ASSERT_EQ(shown.size(), 4u);
        EXPECT_NE(shown[0], shown[1]);
        for (int v : shown)
            EXPECT_TRUE(v == 64 || v == 63) << v;
        EXPECT_STREQ(panel.dialog->m_levelPage->m_peak[0].GetText(), "0 dB");
        // The lit meter reaches the top (position 0 or 1 of 64).
        POINT top = OnPage(75 + 4, 104 + 5);
        HBITMAP lit = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_METER_LIT));
        // Compares one pixel at the same offset, (4, 5), in the meter on screen and in the lit
        // bitmap, so a match means the lit part reaches this near the top.
        EXPECT_EQ(sim::ui::ScreenPixel(panel.window, top.x, top.y),
                  sim::ui::PixelAt(sim::ui::BitmapSurface(lit), 4, 5));
        DeleteObject(lit);

        // A click on the readout forgets the held peak until the next poll.
        POINT readout = OnPage(51 + 20, 65 + 10);
        sim::ui::MouseDown(panel.window, readout.x, readout.y);
        // Kept to 1 ms because the next poll measures the tone again and would replace the cleared
        // value before it could be read.
        Sleep(1);
        EXPECT_STREQ(panel.dialog->m_levelPage->m_peak[0].GetText(), "-64 dB");
        sim::ui::MouseUp(panel.window, readout.x, readout.y);
        Sleep(CVdaCtlDlg::PollMs * 2);
        EXPECT_STREQ(panel.dialog->m_levelPage->m_peak[0].GetText(), "0 dB");
    });
    StopRecording();
}

// Starts the program again while the first panel is still running. The second application runs
// directly on the calling thread, so its message is already recorded when RunProgram returns and
// no Settle is needed.
TEST_F(PanelTest, ASecondInstanceSaysSoAndEnds) {
    Boot();
    WithPanel([&](Panel&) {
        RunProgram("vdactl", [&] {
            CVdaCtlApp second;
            EXPECT_EQ(AfxWinMain(second, nullptr), 0);
        });
        auto boxes = sim::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Control Panel is already running");
        EXPECT_EQ(boxes[0].caption, "Warning");
        EXPECT_EQ(sim::ui::NotifyIcons().size(), 1u) << "the first instance keeps its icon";
    });
}

TEST_F(PanelTest, ARefusedTrayIconIsReportedOnceAndRetriedEveryMinute) {
    Boot();
    // Set before the panel starts, because the first attempt to add the icon is made during
    // start-up.
    sim::ui::RefuseNotifyIconAdds(true);
    WithPanel([&](Panel&) {
        auto boxes = sim::MessageBoxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, "Failure to register Tray Icon.");
        EXPECT_TRUE(sim::ui::NotifyIcons().empty());
        Sleep(CSystemTray::RetryMs + 10);
        EXPECT_TRUE(sim::ui::NotifyIcons().empty()) << "still refused";
        sim::ui::RefuseNotifyIconAdds(false);
        // The first retry has failed by now, and the next is due one period after it. This wait
        // ends about 90 ms short of that, and the 200 ms that follow carry the clock about 110 ms
        // past it.
        Sleep(CSystemTray::RetryMs - 100);
        EXPECT_TRUE(sim::ui::NotifyIcons().empty()) << "not before the minute is up";
        Sleep(200);
        EXPECT_EQ(sim::ui::NotifyIcons().size(), 1u);
        EXPECT_EQ(sim::MessageBoxes().size(), 1u) << "reported once";

        // The shell restarts: the icon comes back.
        sim::ui::RestartShell();
        Settle();
        // Checked after a short Settle, so the icon has to return because of the restart itself
        // and not through another retry a minute later.
        EXPECT_EQ(sim::ui::NotifyIcons().size(), 1u);
    });
}

TEST_F(PanelTest, TheWindowsPlaceIsStoredAtExit) {
    Boot();
    WithPanel([&](Panel& panel) {
        // The zero size and the null window are ignored because of SWP_NOSIZE and SWP_NOZORDER;
        // only the position changes. Storing happens at exit, which WithPanel requests and waits
        // for, so the registry is read after it returns.
        SetWindowPos(panel.window, nullptr, 120, 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    });
    RunProgram("regedit", [] {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Tarnwick\\vdactl\\Location", 0,
                                KEY_READ, &key),
                  ERROR_SUCCESS);
        for (auto [name, expected] : {std::pair{"X", 120u}, {"Y", 80u}}) {
            // Size is both input and output of the query, so it is set afresh for each value.
            DWORD value = 0, type = 0, size = sizeof value;
            ASSERT_EQ(
                RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
                ERROR_SUCCESS);
            EXPECT_EQ(type, DWORD(REG_DWORD));
            EXPECT_EQ(value, expected) << name;
        }
        RegCloseKey(key);
    });
}

TEST_F(PanelTest, TheSystemMenuOpensTheAboutBox) {
    Boot();
    WithPanel([&](Panel& panel) {
        HMENU system = GetSystemMenu(panel.window, FALSE);
        int items = GetMenuItemCount(system);
        ASSERT_GE(items, 2);
        EXPECT_EQ(GetMenuItemID(system, items - 1), UINT(IDM_ABOUTBOX));
        // Posted rather than sent, so the test thread goes on at once even if the panel stays
        // inside the box until it is closed.
        PostMessageA(panel.window, WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
        Settle();
        HWND about = nullptr;
        DWORD process = 0;
        GetWindowThreadProcessId(panel.window, &process);
        // The box is not reachable through the dialog's fields here, so it is looked up by caption
        // among the top-level windows of the panel's process.
        for (HWND w : sim::ui::TopLevelWindows(process))
            if (WindowTitle(w) == Product::AboutBoxCaption)
                about = w;
        ASSERT_NE(about, nullptr) << "the about box is open";
        EXPECT_TRUE(IsWindowVisible(about));
        // The product's icon in its static at (21, 20), as DrawIcon puts it on the face colour.
        HDC memory = CreateCompatibleDC(nullptr);
        HBITMAP expected = CreateCompatibleBitmap(memory, 32, 32);
        HGDIOBJ old = SelectObject(memory, expected);
        RECT square{0, 0, 32, 32};
        FillRect(memory, &square, GetSysColorBrush(COLOR_BTNFACE));
        HICON icon = LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
        DrawIcon(memory, 0, 0, icon);
        // The bitmap is taken out of the device context before its pixels are read, and it could
        // not be deleted while still selected.
        SelectObject(memory, old);
        POINT at{21, 20};
        ClientToScreen(about, &at);
        RECT frame;
        GetWindowRect(about, &frame);
        int same = 0, drawn = 0;
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x) {
                COLORREF pixel = sim::ui::PixelAt(sim::ui::BitmapSurface(expected), x, y);
                // ScreenPixel counts from the window's outer corner, while the icon's place is
                // given in the client area. Going through screen coordinates and subtracting the
                // frame's corner accounts for the border and caption.
                same += sim::ui::ScreenPixel(about, at.x - frame.left + x, at.y - frame.top + y) ==
                        pixel;
                drawn += pixel != GetSysColor(COLOR_BTNFACE);
            }
        EXPECT_EQ(same, 32 * 32);
        // Guards the comparison above: two blank squares would match in all 1024 pixels, so more
        // than 256 must differ from the face colour.
        EXPECT_GT(drawn, 32 * 32 / 4) << "the icon covers the face";
        DestroyIcon(icon);
        DeleteObject(expected);
        DeleteDC(memory);
        Click(about, {241 + 10, 72 + 10}); // OK
        EXPECT_FALSE(IsWindow(about)) << "closed with OK";
        EXPECT_TRUE(IsWindow(panel.window));
    });
}

// Drags by a spot that holds no control and expects the window to move by exactly the pointer's
// distance: from (200, 470) to (240, 495) is 40 right and 25 down.
TEST_F(PanelTest, TheBackgroundDragsTheWindow) {
    Boot();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        Settle();
        RECT before;
        GetWindowRect(panel.window, &before);
        // The pointer takes the background at (200, 470), moves 40 right and 25 down.
        sim::ui::MouseDown(panel.window, 200, 470);
        Settle();
        sim::ui::MouseMove(panel.window, 240, 495, true);
        Settle();
        // The window came along: the pointer is over the point it took.
        sim::ui::MouseUp(panel.window, 200, 470);
        Settle();
        RECT after;
        GetWindowRect(panel.window, &after);
        EXPECT_EQ(after.left - before.left, 40);
        EXPECT_EQ(after.top - before.top, 25);
        EXPECT_EQ(GetCapture(), nullptr);
    });
}

// The key is a toggle, so it is clicked twice. The first click must raise the window, light the
// key and reach the driver's block; the second must drop the window back among the others.
TEST_F(PanelTest, OnTopKeyKeepsTheWindowAboveOthers) {
    Plug();
    WithPanel([&](Panel& panel) {
        ShowWindow(panel.window, SW_SHOW);
        Click(panel.window, {393 + 5, 11 + 5});
        EXPECT_TRUE(sim::ui::IsTopmost(panel.window));
        EXPECT_EQ(DriverMixer().panelOnTop, 1u);
        EXPECT_EQ(FrameShown(panel.window, 393, 11, IDB_ONTOP, 31, 19), 2);
        Click(panel.window, {393 + 5, 11 + 5});
        EXPECT_FALSE(sim::ui::IsTopmost(panel.window));
    });
}

} // namespace
