// The compiled resources: every bitmap at its size, three distinct frames where the panel
// expects them, and product B's own settings background.
#include "ctl/res/resource.h"

#include <sim/Gdi.h>
#include <winuser.h>

#include <gtest/gtest.h>

#include <cairo.h>

#include <string>

namespace {

// The width is that of the whole bitmap: three frames stand side by side, so a 309 wide strip
// holds frames of 103.
struct Expected {
    int id, width, height, frames;
};

// Each three-frame width must divide by 3, since the test derives the frame width by integer
// division.
const Expected Bitmaps[] = {
    {IDB_MAIN_DISCONNECTED, 500, 500, 1},
    {IDB_MAIN_CONNECTED, 500, 500, 1},
    {IDB_PAGE_LEVEL, 309, 19, 3},
    {IDB_PAGE_SETTINGS, 309, 19, 3},
    {IDB_PAGE_ABOUT, 309, 19, 3},
    {IDB_ONTOP, 93, 19, 3},
    {IDB_MINIMISE, 87, 19, 3},
    {IDB_HIDE, 87, 19, 3},
    {IDB_ABOUT_BACKGROUND, 470, 403, 1},
    {IDB_LEVEL_BACKGROUND, 470, 403, 1},
    {IDB_SETTING_BACKGROUND, 470, 403, 1},
    {IDB_MUTE_OUT1, 105, 35, 3},
    {IDB_MUTE_OUT2, 105, 35, 3},
    {IDB_MUTE_IN1, 105, 35, 3},
    {IDB_MUTE_IN2, 105, 35, 3},
    {IDB_METER_CHANNEL, 10, 241, 1},
    {IDB_METER_LIT, 10, 241, 1},
    {IDB_FADER1_CHANNEL, 19, 279, 1},
    {IDB_FADER2_CHANNEL, 19, 279, 1},
    {IDB_FADER_THUMB, 19, 38, 1},
    {IDB_FADER_THUMB_ACTIVE, 19, 38, 1},
    {IDB_RATE_44, 180, 27, 3},
    {IDB_RATE_48, 180, 27, 3},
    {IDB_RATE_88, 180, 27, 3},
    {IDB_RATE_96, 180, 27, 3},
    {IDB_RATE_176, 198, 27, 3},
    {IDB_RATE_192, 180, 27, 3},
    {IDB_LATENCY_10, 180, 27, 3},
    {IDB_LOCK, 513, 25, 3},
    {IDB_RESET, 531, 24, 3},
    {IDB_LATENCY_48_2, 180, 27, 3},
    {IDB_LATENCY_48_4, 180, 27, 3},
    {IDB_LATENCY_48_6, 180, 27, 3},
    {IDB_LATENCY_48_8, 180, 27, 3},
    {IDB_LATENCY_96_2, 180, 27, 3},
    {IDB_LATENCY_96_4, 180, 27, 3},
    {IDB_LATENCY_96_6, 180, 27, 3},
    {IDB_LATENCY_96_8, 180, 27, 3},
    {IDB_LATENCY_192_2, 180, 27, 3},
    {IDB_LATENCY_192_4, 180, 27, 3},
    {IDB_LATENCY_192_6, 180, 27, 3},
    {IDB_LATENCY_192_8, 180, 27, 3},
    {IDB_ROUTE_L, 57, 18, 3},
    {IDB_ROUTE_R, 57, 18, 3},
    {IDB_ROUTE_X, 57, 18, 3},
    {IDB_ROUTE_ON, 57, 18, 3},
};

// How many pixels of two frames of a strip differ.
int FrameDifference(cairo_surface_t* s, int frameWidth, int a, int b) {
    // Frames are counted from 0 at the left, so frame b begins at column b * frameWidth. Each
    // unequal pair of pixels adds one.
    int differing = 0;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
        for (int x = 0; x < frameWidth; ++x)
            differing += sim::ui::PixelAt(s, a * frameWidth + x, y) !=
                         sim::ui::PixelAt(s, b * frameWidth + x, y);
    return differing;
}

TEST(ArtworkTest, EveryBitmapAtItsSizeWithDistinctFrames) {
    for (const Expected& e : Bitmaps) {
        // All table rows share the same checks, so the trace names the bitmap id in a failure.
        SCOPED_TRACE("bitmap " + std::to_string(e.id));
        HBITMAP bitmap = LoadBitmapA(nullptr, MAKEINTRESOURCEA(e.id));
        // A bitmap that does not load ends the whole test here, and the rows after it are not
        // checked.
        ASSERT_NE(bitmap, nullptr);
        BITMAP info{};
        GetObjectA(bitmap, sizeof info, &info);
        EXPECT_EQ(info.bmWidth, e.width);
        EXPECT_EQ(info.bmHeight, e.height);
        if (e.frames == 3) {
            cairo_surface_t* s = sim::ui::BitmapSurface(bitmap);
            // For a 309 x 19 strip a frame is 103 wide and its area 1957, so at least 196 pixels
            // must differ between two frames.
            int frame = e.width / 3;
            int area = frame * e.height;
            // Disabled, normal and checked must be told apart at a glance: a tenth of the
            // pixels at least.
            EXPECT_GT(FrameDifference(s, frame, 0, 1), area / 10);
            EXPECT_GT(FrameDifference(s, frame, 1, 2), area / 10);
            // The third pair needs its own check: frames 0 and 2 could be identical while both
            // differ from frame 1.
            EXPECT_GT(FrameDifference(s, frame, 0, 2), area / 10);
        }
        DeleteObject(bitmap);
    }
}

// Both backgrounds are 500 x 500, so the size table cannot tell whether one picture was used for
// both. One pixel of the lamp can.
TEST(ArtworkTest, ConnectedAndDisconnectedBackgroundsDiffer) {
    HBITMAP connected = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_MAIN_CONNECTED));
    HBITMAP disconnected = LoadBitmapA(nullptr, MAKEINTRESOURCEA(IDB_MAIN_DISCONNECTED));
    // The connection lamp under the page.
    EXPECT_NE(sim::ui::PixelAt(sim::ui::BitmapSurface(connected), 34, 474),
              sim::ui::PixelAt(sim::ui::BitmapSurface(disconnected), 34, 474));
    DeleteObject(connected);
    DeleteObject(disconnected);
}

// Reads the PNG files of the two artwork directories directly, not the compiled resources. The
// expected size is the one the table gives for IDB_SETTING_BACKGROUND.
TEST(ArtworkTest, ProductBHasItsOwnSettingsBackground) {
    auto load = [](const char* file) { return cairo_image_surface_create_from_png(file); };
    cairo_surface_t* a = load(VDA_ARTWORK_A "/148.png");
    cairo_surface_t* b = load(VDA_ARTWORK_B "/148.png");
    // On a missing or broken file cairo returns a surface in an error state, not null, so the
    // status has to be checked before any pixel is read.
    ASSERT_EQ(cairo_surface_status(a), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_surface_status(b), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_width(b), 470);
    EXPECT_EQ(cairo_image_surface_get_height(b), 403);
    int differing = 0;
    for (int y = 0; y < 403; y += 3)
        for (int x = 0; x < 470; x += 3)
            differing += sim::ui::PixelAt(a, x, y) != sim::ui::PixelAt(b, x, y);
    // Sampling every third row and column takes 135 * 157 = 21195 pixels. The threshold works out
    // as 189410 / 9 / 2 = 10522, about half of them.
    EXPECT_GT(differing, 470 * 403 / 9 / 2) << "most of the page differs";
    cairo_surface_destroy(a);
    cairo_surface_destroy(b);
    // Other pages are shared.
    cairo_surface_t* levelA = load(VDA_ARTWORK_A "/146.png");
    cairo_surface_t* levelB = load(VDA_ARTWORK_B "/146.png");
    // A single pixel stands for the whole page here, so a difference elsewhere in the picture
    // would not be noticed.
    EXPECT_EQ(sim::ui::PixelAt(levelA, 100, 100), sim::ui::PixelAt(levelB, 100, 100));
    cairo_surface_destroy(levelA);
    cairo_surface_destroy(levelB);
}

TEST(ArtworkTest, ProductStringsAndTrayMenu) {
    char text[64];
    // LoadString returns the number of characters copied, 0 when the string is missing. The buffer
    // is not initialised, so the comparison must not run after a failure.
    ASSERT_GT(LoadStringA(nullptr, IDS_ABOUTBOX, text, sizeof text), 0);
    EXPECT_STREQ(text, "&About vdactl...");
    HICON icon = LoadIconA(nullptr, MAKEINTRESOURCEA(IDR_MAINFRAME));
    EXPECT_NE(icon, nullptr);
    DestroyIcon(icon);
}

} // namespace
