/*
 * Draws text into a memory bitmap and judges it by the box of pixels that differ from the
 * background. The tests cover which font file stands in for Arial, how format flags place text,
 * opaque background and clipping, and measuring without drawing. Positions are checked with
 * tolerances of a few pixels, because the ink of the glyphs does not fill their whole cell.
 */
#include "GdiFixture.h"

#include <string>

namespace {

constexpr COLORREF Black = RGB(0, 0, 0);
constexpr COLORREF Lime = RGB(126, 178, 0);

// Selects a font for a scope. Declare it after the Canvas it draws on: it is then destroyed first
// and can put the old font back while the DC still exists.
struct FontScope {
    FontScope(HDC dc, int height, int weight) : dc(dc) {
        // A positive height asks for the height of the whole character cell, which is why 14 also
        // bounds the ink height checked below.
        font = CreateFontA(height, 0, 0, 0, weight, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Arial");
        old = SelectObject(dc, font);
    }
    ~FontScope() {
        SelectObject(dc, old);
        DeleteObject(font);
    }
    HDC dc;
    HFONT font;
    HGDIOBJ old;
};

TEST(TextTest, ArialIsLiberationSans) {
    EXPECT_NE(sim::ui::FontFileFor("Arial", FW_HEAVY).find("LiberationSans-Bold"),
              std::string::npos);
    EXPECT_NE(sim::ui::FontFileFor("Arial", FW_NORMAL).find("LiberationSans-Regular"),
              std::string::npos);
}

TEST(TextTest, FormatFlagsPlaceTheText) {
    struct Case {
        const char* name;
        UINT format;
        bool nearLeft, nearRight, centredVertically;
    };
    const Case cases[] = {
        {"left, centred vertically", DT_SINGLELINE | DT_VCENTER | DT_LEFT, true, false, true},
        {"centred both ways", DT_SINGLELINE | DT_VCENTER | DT_CENTER, false, false, true},
        {"right, top", DT_SINGLELINE | DT_RIGHT, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Canvas canvas(120, 40, Black);
        FontScope font(canvas.dc, 14, FW_HEAVY);
        SetBkMode(canvas.dc, TRANSPARENT);
        SetTextColor(canvas.dc, Lime);
        RECT r{0, 0, 120, 40};
        EXPECT_GT(DrawTextA(canvas.dc, "-20 dB", -1, &r, c.format), 0);
        RECT ink = canvas.Ink(Black);
        // When nothing was drawn, Ink returns left 120 and right 0, so this stops the case before
        // the gaps are worked out from a meaningless box.
        ASSERT_LT(ink.left, ink.right) << "nothing drawn";
        int leftGap = ink.left, rightGap = 120 - ink.right;
        int topGap = ink.top, bottomGap = 40 - ink.bottom;
        // The flags are compared for equality, so a case not marked as near the left must also
        // leave more than 2 pixels there.
        EXPECT_EQ(c.nearLeft, leftGap <= 2) << leftGap;
        EXPECT_EQ(c.nearRight, rightGap <= 3) << rightGap;
        if (!c.nearLeft && !c.nearRight) {
            EXPECT_LE(std::abs(leftGap - rightGap), 3);
        }
        if (c.centredVertically) {
            EXPECT_LE(std::abs(topGap - bottomGap), 4);
        } else {
            EXPECT_LE(topGap, 4);
        }
        EXPECT_LE(ink.bottom - ink.top, 14) << "a 14-pixel cell";
        // The glyphs are drawn in the text colour.
        bool lime = false;
        // One pixel of the exact colour is enough, since the edges of glyphs may be blended with
        // the background.
        for (int y = ink.top; y < ink.bottom; ++y)
            for (int x = ink.left; x < ink.right; ++x)
                lime = lime || GetPixel(canvas.dc, x, y) == Lime;
        EXPECT_TRUE(lime);
    }
}

TEST(TextTest, OpaqueModeFillsBehindTheTextAndClipsToTheRectangle) {
    Canvas canvas(100, 30, Black);
    FontScope font(canvas.dc, 14, FW_NORMAL);
    SetBkMode(canvas.dc, OPAQUE);
    SetBkColor(canvas.dc, RGB(0, 0, 200));
    SetTextColor(canvas.dc, RGB(255, 255, 255));
    RECT r{10, 5, 30, 25};
    // Eight wide letters need far more than the 20 pixels between x 10 and 30, so the clip is
    // really put to use.
    DrawTextA(canvas.dc, "WWWWWWWW", -1, &r, DT_SINGLELINE | DT_LEFT);
    EXPECT_EQ(GetPixel(canvas.dc, 10, 6), RGB(0, 0, 200)) << "background box at the text";
    RECT ink = canvas.Ink(Black);
    EXPECT_GE(ink.left, 10);
    EXPECT_LE(ink.right, 30) << "clipped";
    Canvas unclipped(100, 30, Black);
    FontScope font2(unclipped.dc, 14, FW_NORMAL);
    SetTextColor(unclipped.dc, RGB(255, 255, 255));
    SetBkMode(unclipped.dc, TRANSPARENT);
    DrawTextA(unclipped.dc, "WWWWWWWW", -1, &r, DT_SINGLELINE | DT_LEFT | DT_NOCLIP);
    EXPECT_GT(unclipped.Ink(Black).right, 30);
}

TEST(TextTest, CalcRectMeasuresWithoutDrawingAndPrefixesAreStripped) {
    Canvas canvas(200, 60, Black);
    FontScope font(canvas.dc, 14, FW_NORMAL);
    SetTextColor(canvas.dc, RGB(255, 255, 255));
    RECT one{0, 0, 0, 0}, two{0, 0, 0, 0}, prefixed{0, 0, 0, 0};
    // DT_CALCRECT writes the measured size into the rectangle. As left and top are 0, right and
    // bottom can be read as width and height.
    DrawTextA(canvas.dc, "E&xit", -1, &prefixed, DT_CALCRECT | DT_SINGLELINE);
    DrawTextA(canvas.dc, "Exit", -1, &one, DT_CALCRECT | DT_SINGLELINE);
    // Without DT_SINGLELINE the newline starts a second line, so the height doubles while the
    // width stays that of one word.
    DrawTextA(canvas.dc, "Exit\nExit", -1, &two, DT_CALCRECT);
    EXPECT_EQ(canvas.Ink(Black).right, 0) << "nothing drawn";
    EXPECT_EQ(prefixed.right, one.right) << "the '&' takes no room";
    EXPECT_GT(one.right, 10);
    EXPECT_EQ(two.right, one.right);
    EXPECT_EQ(two.bottom, 2 * one.bottom);

    // At 40 pixels wide the three words are expected on a line each, hence three line heights with
    // one pixel of slack.
    RECT narrow{0, 0, 40, 60};
    int height = DrawTextA(canvas.dc, "Level meters page", -1, &narrow, DT_WORDBREAK | DT_CALCRECT);
    EXPECT_GE(height, 3 * one.bottom - 1) << "broken into lines";
}

} // namespace
