// The skinned controls in a window, driven by the pointer and keys and checked on screen.
#include "PanelTest.h"

#include "controls/CBitmapPushButton.h"
#include "controls/CBitmapSlider.h"
#include "controls/CLevelMeter.h"
#include "controls/CTextButton.h"
#include "res/resource.h"

#include <vector>

namespace {

// Painted over the whole client area by Host, so a test that finds this colour inside a control
// knows the control left that pixel transparent.
constexpr COLORREF PageColour = RGB(40, 44, 48);

// A window the controls live in, recording what they tell it.
class Host : public CWnd {
public:
    std::vector<std::pair<UINT, LPARAM>> positions; // message, position
    int clicks = 0;

    // A popup without border or caption at the screen's origin has the same client and screen
    // coordinates. The tests rely on this when they compare GetWindowRect with the position given
    // to Child.
    BOOL Open() {
        return CreateEx(0, nullptr, "host", WS_POPUP | WS_VISIBLE, 0, 0, 300, 320, nullptr,
                        nullptr);
    }
    // Makes a plain window of a standard class for a test to subclass with the control it
    // examines. For a child window the menu argument carries the control id, which comes back in
    // its notifications.
    HWND Child(LPCSTR className, UINT id, int x, int y, int w, int h, DWORD style = 0) {
        return CreateWindowExA(0, className, "", WS_CHILD | WS_VISIBLE | style, x, y, w, h, m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(id)), nullptr,
                               nullptr);
    }

protected:
    void OnPaint() {
        CPaintDC dc(this);
        CRect client;
        GetClientRect(&client);
        dc.FillSolidRect(&client, PageColour);
    }
    // Both slider handlers append to the same vector, so the order in which the two kinds of
    // message arrived is kept. The drag test checks that order.
    LRESULT OnMoving(WPARAM, LPARAM position) {
        positions.emplace_back(WM_BITMAPSLIDER_MOVING, position);
        return 0;
    }
    LRESULT OnMoved(WPARAM, LPARAM position) {
        positions.emplace_back(WM_BITMAPSLIDER_MOVED, position);
        return 0;
    }
    void OnClicked() { ++clicks; }
    DECLARE_MESSAGE_MAP()
};

// Clicks are counted for control id 100 alone, so a push button has to be created with that id for
// its clicks to register.
BEGIN_MESSAGE_MAP(Host, CWnd)
ON_WM_PAINT()
ON_MESSAGE(WM_BITMAPSLIDER_MOVING, OnMoving)
ON_MESSAGE(WM_BITMAPSLIDER_MOVED, OnMoved)
ON_BN_CLICKED(100, OnClicked)
END_MESSAGE_MAP()

class ControlsTest : public UserModeMachineTest {
protected:
    // Runs the body inside a simulated program with an open host window. A failed ASSERT in the
    // body returns from the body only, so the host is still destroyed. Controls declared in the
    // body go out of scope before that.
    void InProgram(std::function<void(Host&)> body) {
        RunProgram("controls", [&] {
            Host host;
            ASSERT_TRUE(host.Open());
            body(host);
            host.DestroyWindow();
        });
    }
};

TEST_F(ControlsTest, PushButtonShowsDisabledNormalAndCheckedFrames) {
    InProgram([](Host& host) {
        CBitmapPushButtonEx button;
        // The window starts at 50 x 50, unlike the frame, so the rectangle check below proves that
        // SetBitmap resized it: 20 + 103 = 123 and 30 + 19 = 49.
        ASSERT_TRUE(button.SubclassWindow(host.Child("Button", 100, 20, 30, 50, 50)));
        ASSERT_TRUE(button.SetBitmap(IDB_PAGE_SETTINGS, 103, 19));
        CRect rect;
        button.GetWindowRect(&rect);
        CRect expected(20, 30, 123, 49);
        EXPECT_TRUE(EqualRect(&rect, &expected)) << "sized to one frame at its place";

        Pump();
        // Frame 0 is disabled, 1 normal and 2 checked. The screen is read after a pump each time,
        // because a state change appears only once the paint message has been handled.
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_PAGE_SETTINGS, 103, 19), 1);
        button.EnableWindow(FALSE);
        Pump();
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_PAGE_SETTINGS, 103, 19), 0);
        button.EnableWindow(TRUE);
        button.SetCheck(BST_CHECKED);
        Pump();
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_PAGE_SETTINGS, 103, 19), 2);
        EXPECT_EQ(button.GetCheck(), BST_CHECKED);
        button.SetCheck(BST_UNCHECKED);
        Pump();
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_PAGE_SETTINGS, 103, 19), 1);
    });
}

TEST_F(ControlsTest, PushButtonClicksOnReleaseInside) {
    InProgram([](Host& host) {
        CBitmapPushButtonEx button;
        ASSERT_TRUE(button.SubclassWindow(host.Child("Button", 100, 20, 30, 50, 50)));
        ASSERT_TRUE(button.SetBitmap(IDB_ONTOP, 31, 19));
        Pump();

        // The button covers x 20 to 50 and y 30 to 48, so this point and the slightly different
        // release point both lie inside it. Pressed uses the same frame as checked, hence frame 2.
        sim::ui::MouseDown(host, 25, 35);
        Pump();
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_ONTOP, 31, 19), 2) << "pressed";
        EXPECT_EQ(button.GetState() & BST_PUSHED, BST_PUSHED);
        sim::ui::MouseUp(host, 26, 36);
        Pump();
        EXPECT_EQ(host.clicks, 1);
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_ONTOP, 31, 19), 1);
        EXPECT_EQ(button.GetCheck(), BST_UNCHECKED) << "a push button keeps its check state";

        // Released outside: no click. (Each input is handled before the next arrives.)
        sim::ui::MouseDown(host, 25, 35);
        Pump();
        sim::ui::MouseMove(host, 200, 200, true);
        Pump();
        EXPECT_EQ(FrameShown(host, 20, 30, IDB_ONTOP, 31, 19), 1) << "the pointer left it";
        sim::ui::MouseUp(host, 200, 200);
        Pump();
        EXPECT_EQ(host.clicks, 1);
        // The capture must be given up even when the release falls outside, or the button would go
        // on receiving the mouse input meant for other windows.
        EXPECT_EQ(::GetCapture(), nullptr);

        // A disabled button takes no click.
        button.EnableWindow(FALSE);
        sim::ui::MouseDown(host, 25, 35);
        Pump();
        sim::ui::MouseUp(host, 25, 35);
        Pump();
        EXPECT_EQ(host.clicks, 1);
    });
}

TEST_F(ControlsTest, PushButtonWithoutItsBitmapDrawsPlain) {
    InProgram([](Host& host) {
        CBitmapPushButtonEx button;
        ASSERT_TRUE(button.SubclassWindow(host.Child("Button", 100, 20, 30, 40, 20)));
        // There is no bitmap 999, so SetBitmap must report failure and the button must still
        // paint, in the system's button face colour.
        EXPECT_FALSE(button.SetBitmap(999, 40, 20));
        Pump();
        EXPECT_EQ(sim::ui::ScreenPixel(host, 30, 40), GetSysColor(COLOR_BTNFACE));
    });
}

// A vertical fader at (40, 10) with positions 0 at the top to 64 at the bottom. The channel is 279
// high and the thumb 38, which leaves 241 pixels of travel.
struct Fader {
    CBitmapSlider slider;
    void Create(Host& host) {
        // A static control without SS_NOTIFY is transparent to hit tests, and its mouse input
        // would go to the host.
        ASSERT_TRUE(slider.SubclassWindow(host.Child("Static", 200, 40, 10, 19, 279, SS_NOTIFY)));
        ASSERT_TRUE(slider.SetBitmapChannel(IDB_FADER1_CHANNEL, 0, TRUE, RGB(255, 255, 255)));
        ASSERT_TRUE(slider.SetBitmapThumb(IDB_FADER_THUMB, IDB_FADER_THUMB_ACTIVE, TRUE,
                                          RGB(255, 255, 255)));
        slider.SetVertical(TRUE);
        slider.SetRange(0, 64);
        slider.SetPos(0);
    }
};

TEST_F(ControlsTest, SliderDragPostsItsPositionEvery30ms) {
    InProgram([](Host& host) {
        Fader fader;
        fader.Create(host);
        Pump();
        // The thumb (19 x 38) at the top; the channel's white shows the page behind it.
        EXPECT_EQ(sim::ui::ScreenPixel(host, 40, 280), PageColour);
        // The thumb's middle: 9 pixels right of the control's left edge and 19 below its top.
        EXPECT_NE(sim::ui::ScreenPixel(host, 49, 29), PageColour);

        // Grab the thumb's middle and pull it down 120 of its 241 pixels of travel.
        sim::ui::MouseDown(host, 49, 29);
        Pump();
        sim::ui::MouseMove(host, 49, 149, true);
        // The pull of 120 pixels gives 120 * 64 / 241 = 31.9, rounded to position 32. In 300 ms a
        // 30 ms timer ticks ten times, or nine if the first tick falls late.
        RunFor(300);
        int moving = 0;
        for (auto& [message, position] : host.positions)
            if (message == WM_BITMAPSLIDER_MOVING && position == 32)
                ++moving;
        EXPECT_GE(moving, 9);
        EXPECT_LE(moving, 10);
        EXPECT_EQ(fader.slider.GetPos(), 32);
        // The active thumb is drawn while dragging, at its new place.
        RunFor(0);
        // Position 32 puts the thumb 32 * 241 / 64 = 120.5, rounded to 121, pixels down. Adding
        // the control's top at 10 and half the thumb's height, 19, gives its middle row.
        EXPECT_EQ(sim::ui::ScreenPixel(host, 49, 10 + 121 + 19), RGB(0x9E, 0xD6, 0x00))
            << "the active thumb's lit line";

        // Cleared so that only messages from the release onwards count. The 100 ms that follow
        // would hold three more ticks if the timer were still running.
        host.positions.clear();
        sim::ui::MouseUp(host, 49, 149);
        RunFor(100);
        ASSERT_EQ(host.positions.size(), 3u) << "no more ticks after the release";
        EXPECT_EQ(host.positions[0], std::make_pair(WM_BITMAPSLIDER_MOVING, LPARAM(32)));
        EXPECT_EQ(host.positions[1], std::make_pair(WM_BITMAPSLIDER_MOVED, LPARAM(32)));
        EXPECT_EQ(host.positions[2], std::make_pair(WM_BITMAPSLIDER_MOVED, LPARAM(32)));

        // Dragged past the end, the thumb stops there.
        sim::ui::MouseDown(host, 49, 150);
        Pump();
        // The pointer is now far below the 320 pixel high host, yet the drag goes on and the
        // position is held at the end of the range.
        sim::ui::MouseMove(host, 49, 900, true);
        Pump();
        sim::ui::MouseUp(host, 49, 900);
        Pump();
        EXPECT_EQ(fader.slider.GetPos(), 64);
    });
}

TEST_F(ControlsTest, SliderWheelAndKeysStepThePosition) {
    InProgram([](Host& host) {
        Fader fader;
        fader.Create(host);
        fader.slider.SetPos(20);
        struct Step {
            const char* what;
            std::function<void()> act;
            int expected;
        };
        // The steps form a chain: each expected position starts from the one before, so the order
        // matters. A notch or an arrow key moves by 1, a page key by 10.
        const Step steps[] = {
            {"a notch towards the user", [&] { sim::ui::Wheel(host, 49, 100, -1); }, 21},
            {"a notch away", [&] { sim::ui::Wheel(host, 49, 100, 1); }, 20},
            {"page down", [&] { sim::ui::Key(host, VK_NEXT); }, 30},
            {"page up", [&] { sim::ui::Key(host, VK_PRIOR); }, 20},
            {"down", [&] { sim::ui::Key(host, VK_DOWN); }, 21},
            {"left", [&] { sim::ui::Key(host, VK_LEFT); }, 20},
            {"end", [&] { sim::ui::Key(host, VK_END); }, 64},
            {"down at the end", [&] { sim::ui::Key(host, VK_DOWN); }, 64},
            {"home", [&] { sim::ui::Key(host, VK_HOME); }, 0},
        };
        // Key input goes to the window with the focus.
        fader.slider.SetFocus();
        for (const Step& step : steps) {
            SCOPED_TRACE(step.what);
            host.positions.clear();
            step.act();
            Pump();
            EXPECT_EQ(fader.slider.GetPos(), step.expected);
            // Each step sends exactly one message, even the step at the end that leaves the
            // position at 64.
            ASSERT_EQ(host.positions.size(), 1u);
            EXPECT_EQ(host.positions[0],
                      std::make_pair(WM_BITMAPSLIDER_MOVING, LPARAM(step.expected)));
        }
    });
}

// The scale runs downwards: 64 is unlit and 0 fully lit. A falling level is therefore a growing
// position, and only that direction is slowed.
TEST_F(ControlsTest, MeterFallsAtMostThreeACallAndLightsToItsPosition) {
    InProgram([](Host& host) {
        CLevelMeter meter;
        ASSERT_TRUE(meter.SubclassWindow(host.Child("Static", 201, 100, 20, 10, 241)));
        ASSERT_TRUE(meter.SetBitmapChannel(IDB_METER_CHANNEL, IDB_METER_LIT));
        meter.SetVertical(TRUE);
        meter.SetRange(0, 64);
        EXPECT_EQ(meter.GetPos(), 64) << "a meter starts empty";
        meter.SetPos(0);
        EXPECT_EQ(meter.GetPos(), 0) << "a rise shows at once";
        meter.SetPos(64);
        EXPECT_EQ(meter.GetPos(), 3);
        meter.SetPos(64);
        EXPECT_EQ(meter.GetPos(), 6);
        // From 6 the calls give 9, 12, 15, 18 and then 20: the last step is cut short so that it
        // does not pass the target.
        meter.SetPos(20);
        meter.SetPos(20);
        meter.SetPos(20);
        meter.SetPos(20);
        meter.SetPos(20);
        EXPECT_EQ(meter.GetPos(), 20);
        Pump();
        // Lit from 20/64 of the way down: compare with both channel bitmaps.
        HBITMAP lit = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_METER_LIT));
        HBITMAP dark = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_METER_CHANNEL));
        // Adding half the divisor rounds to the nearest row: (4820 + 32) / 64 = 75. Row 69 must
        // then be dark, and rows 81 and 238 lit.
        int edge = (20 * 241 + 32) / 64;
        for (int y : {edge - 6, edge + 6, 238}) {
            COLORREF expected =
                sim::ui::PixelAt(sim::ui::BitmapSurface(y >= edge ? lit : dark), 4, y);
            EXPECT_EQ(sim::ui::ScreenPixel(host, 104, 20 + y), expected) << "row " << y;
        }
        DeleteObject(lit);
        DeleteObject(dark);
        // Mouse input does nothing to a meter.
        sim::ui::MouseDown(host, 104, 250);
        Pump();
        sim::ui::MouseUp(host, 104, 250);
        Pump();
        EXPECT_EQ(meter.GetPos(), 20);
        // Nothing in the whole test may have reached the host, so this covers the SetPos calls as
        // well as the mouse.
        EXPECT_TRUE(host.positions.empty());
    });
}

TEST_F(ControlsTest, TextLabelInThePanelsColours) {
    InProgram([](Host& host) {
        CTextButton label;
        ASSERT_TRUE(label.SubclassWindow(host.Child("Static", 202, 10, 10, 56, 21, SS_NOTIFY)));
        label.SetFormat(CTextButton::FormatCentred);
        label.SetText("-20 dB");
        Pump();
        // One pixel in from the corner, clear of the centred text.
        EXPECT_EQ(sim::ui::ScreenPixel(host, 11, 11), RGB(0, 0, 0)) << "black behind the text";
        // Only exact matches count, so blended glyph edges are left out. The low threshold shows
        // that text was drawn without depending on the shapes of its letters.
        int lime = 0;
        for (int y = 10; y < 31; ++y)
            for (int x = 10; x < 66; ++x)
                lime += sim::ui::ScreenPixel(host, x, y) == RGB(126, 178, 0);
        EXPECT_GT(lime, 10);
        EXPECT_STREQ(label.GetText(), "-20 dB");
    });
}

} // namespace
