/*
 * Draws into small in-memory bitmaps with GDI calls and reads single pixels back to check copies,
 * raster operations, edges, image lists, surface DCs and bitmap resources. Most drawing goes
 * through Canvas, which owns a DC and the bitmap selected into it. The fixture counts live GDI
 * objects around each test, so every test also has to release what it creates.
 */
#include "GdiFixture.h"

#include <commctrl.h>
#include <sim/Resources.h>

#include <cstdio>
#include <filesystem>
#include <vector>

namespace {

constexpr COLORREF Red = RGB(200, 0, 0);
constexpr COLORREF Green = RGB(0, 180, 0);
constexpr COLORREF Blue = RGB(0, 0, 220);
constexpr COLORREF White = RGB(255, 255, 255);

// The count taken before the test body must match the one after it. Canvas objects local to the
// body are already destroyed when TearDown runs, so only handles that were really left behind make
// it fail.
class GdiTest : public ::testing::Test {
protected:
    void SetUp() override { baseline = sim::ui::LiveGdiObjects(); }
    void TearDown() override {
        EXPECT_EQ(sim::ui::LiveGdiObjects(), baseline) << "GDI objects leaked";
    }
    std::size_t baseline = 0;
};

TEST_F(GdiTest, FillAndCopyBetweenCompatibleBitmaps) {
    Canvas source(20, 10, Red);
    source.Fill(RECT{10, 0, 20, 10}, Green);
    Canvas dest(40, 40, Blue);
    ASSERT_TRUE(BitBlt(dest.dc, 5, 7, 20, 10, source.dc, 0, 0, SRCCOPY));
    // The copy covers x 5 to 24 and y 7 to 16. The source turns green at x 10, which lands at 5 +
    // 10 = 15, and the pixels at x 4, x 25 and y 17 just outside must stay blue.
    EXPECT_EQ(GetPixel(dest.dc, 4, 7), Blue);
    EXPECT_EQ(GetPixel(dest.dc, 5, 7), Red);
    EXPECT_EQ(GetPixel(dest.dc, 14, 16), Red);
    EXPECT_EQ(GetPixel(dest.dc, 15, 7), Green);
    EXPECT_EQ(GetPixel(dest.dc, 24, 16), Green);
    EXPECT_EQ(GetPixel(dest.dc, 25, 16), Blue);
    EXPECT_EQ(GetPixel(dest.dc, 24, 17), Blue);

    // A source offset picks the frame out of a strip.
    ASSERT_TRUE(BitBlt(dest.dc, 0, 30, 10, 10, source.dc, 10, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(dest.dc, 0, 30), Green);
    EXPECT_EQ(GetPixel(dest.dc, 9, 39), Green);
}

TEST_F(GdiTest, TransparentColourMaskKeepsTheBackground) {
    // An image with a white key: a green square on white.
    Canvas image(10, 10, White);
    image.Fill(RECT{3, 3, 7, 7}, Green);

    // Colour to monochrome: the source's background colour becomes white, all else black.
    HDC maskDc = CreateCompatibleDC(nullptr);
    HBITMAP mask = CreateBitmap(10, 10, 1, 1, nullptr);
    HGDIOBJ oldMask = SelectObject(maskDc, mask);
    SetBkColor(image.dc, White);
    ASSERT_TRUE(BitBlt(maskDc, 0, 0, 10, 10, image.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(GetPixel(maskDc, 0, 0), White);
    EXPECT_EQ(GetPixel(maskDc, 4, 4), RGB(0, 0, 0));

    // Black out the key in the image (mask inverted onto it), then AND the mask and OR the image.
    SetBkColor(image.dc, RGB(0, 0, 0));
    // From monochrome to colour, white mask pixels take the target DC's background colour and
    // black ones its text colour. With a black background and white text, the key area is ANDed
    // with 0 and goes black, while the green square is ANDed with all ones and stays.
    SetTextColor(image.dc, White);
    ASSERT_TRUE(BitBlt(image.dc, 0, 0, 10, 10, maskDc, 0, 0, SRCAND));
    EXPECT_EQ(GetPixel(image.dc, 0, 0), RGB(0, 0, 0));
    EXPECT_EQ(GetPixel(image.dc, 4, 4), Green);

    Canvas dest(10, 10, Red);
    // Now the colours are the other way round: the area around the square is ANDed with white and
    // stays red, and the square is ANDed with black, which leaves a hole. The OR then adds green
    // to the hole and black, which changes nothing, to the rest.
    SetBkColor(dest.dc, White);
    SetTextColor(dest.dc, RGB(0, 0, 0));
    ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 10, 10, maskDc, 0, 0, SRCAND));
    ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 10, 10, image.dc, 0, 0, SRCPAINT));
    EXPECT_EQ(GetPixel(dest.dc, 0, 0), Red);
    EXPECT_EQ(GetPixel(dest.dc, 9, 9), Red);
    EXPECT_EQ(GetPixel(dest.dc, 3, 3), Green);
    EXPECT_EQ(GetPixel(dest.dc, 6, 6), Green);

    // The mask must leave the DC first, since a bitmap that is still selected cannot be deleted.
    SelectObject(maskDc, oldMask);
    DeleteObject(mask);
    DeleteDC(maskDc);
}

TEST_F(GdiTest, EdgesRaisedAndSunken) {
    struct Case {
        UINT edge;
        COLORREF outerTopLeft, outerBottomRight, innerTopLeft;
    };
    const Case cases[] = {
        {EDGE_RAISED, GetSysColor(COLOR_3DLIGHT), GetSysColor(COLOR_3DDKSHADOW),
         GetSysColor(COLOR_3DHILIGHT)},
        {EDGE_SUNKEN, GetSysColor(COLOR_3DSHADOW), GetSysColor(COLOR_3DHILIGHT),
         GetSysColor(COLOR_3DDKSHADOW)},
    };
    for (const Case& c : cases) {
        Canvas canvas(20, 20, Blue);
        // Right and bottom are exclusive, so the outer line of the edge runs through pixels 2 and
        // 17 and the inner one starts at 3.
        RECT r{2, 2, 18, 18};
        ASSERT_TRUE(DrawEdge(canvas.dc, &r, c.edge, BF_RECT | BF_ADJUST));
        EXPECT_EQ(GetPixel(canvas.dc, 2, 10), c.outerTopLeft);
        EXPECT_EQ(GetPixel(canvas.dc, 10, 17), c.outerBottomRight);
        EXPECT_EQ(GetPixel(canvas.dc, 3, 10), c.innerTopLeft);
        EXPECT_EQ(GetPixel(canvas.dc, 10, 10), Blue) << "the middle is left alone";
        // BF_ADJUST shrinks the rectangle by the two-pixel edge on each side: 2 becomes 4 and 18
        // becomes 16.
        EXPECT_EQ(r.left, 4);
        EXPECT_EQ(r.bottom, 16);
    }
}

TEST_F(GdiTest, ImageListCutsFramesAndDrawsOne) {
    Canvas strip(30, 8, Red);
    strip.Fill(RECT{10, 0, 20, 8}, Green);
    strip.Fill(RECT{20, 0, 30, 8}, Blue);
    SelectObject(strip.dc, strip.old); // a bitmap is added while not selected
    HIMAGELIST list = ImageList_Create(10, 8, ILC_COLOR32, 3, 0);
    // Add returns the index of the first new frame. A strip 30 pixels wide cut at 10 gives three
    // frames from a single call.
    ASSERT_EQ(ImageList_Add(list, strip.bitmap, nullptr), 0);
    EXPECT_EQ(ImageList_GetImageCount(list), 3);
    // Selecting the bitmap again restores the state that the Canvas destructor expects, with
    // strip.old holding the object to put back.
    strip.old = SelectObject(strip.dc, strip.bitmap);

    Canvas dest(12, 12, White);
    const COLORREF frames[] = {Red, Green, Blue};
    for (int frame : {0, 1, 2}) {
        ASSERT_TRUE(ImageList_Draw(list, frame, dest.dc, 1, 2, ILD_NORMAL));
        // Drawn at (1, 2), a frame covers x 1 to 10 and y 2 to 9, so column 0 shows that nothing
        // spills to the left.
        EXPECT_EQ(GetPixel(dest.dc, 5, 5), frames[frame]);
        EXPECT_EQ(GetPixel(dest.dc, 0, 5), White);
    }
    EXPECT_FALSE(ImageList_Draw(list, 3, dest.dc, 0, 0, ILD_NORMAL));
    EXPECT_FALSE(ImageList_Draw(list, -1, dest.dc, 0, 0, ILD_NORMAL));
    ImageList_Destroy(list);
}

TEST_F(GdiTest, StaleAndForeignHandlesAreRefused) {
    HBRUSH brush = CreateSolidBrush(Red);
    ASSERT_TRUE(DeleteObject(brush));
    EXPECT_FALSE(DeleteObject(brush)) << "deleted twice";
    Canvas canvas(4, 4, Blue);
    RECT r{0, 0, 4, 4};
    // The refused fill returns 0 and must leave the blue pixel as it was.
    EXPECT_EQ(FillRect(canvas.dc, &r, brush), 0);
    EXPECT_EQ(GetPixel(canvas.dc, 0, 0), Blue);
    // The address of a local variable serves as a pointer that never was a GDI handle.
    int local = 0;
    EXPECT_EQ(SelectObject(canvas.dc, &local), nullptr);
    EXPECT_FALSE(BitBlt(reinterpret_cast<HDC>(&local), 0, 0, 1, 1, canvas.dc, 0, 0, SRCCOPY));
    EXPECT_FALSE(DeleteObject(canvas.bitmap)) << "a bitmap selected into a DC stays";
    // The canvas is 4 wide, so x 4 is the first column outside it.
    EXPECT_EQ(GetPixel(canvas.dc, 4, 0), CLR_INVALID);
    EXPECT_EQ(CreateBitmap(0, 4, 1, 32, nullptr), nullptr);
    EXPECT_EQ(CreateBitmap(4, 4, 1, 8, nullptr), nullptr);
    EXPECT_FALSE(BitBlt(canvas.dc, 0, 0, 1, 1, canvas.dc, 0, 0, 0x00660046)) << "unsupported rop";
}

TEST_F(GdiTest, SurfaceDcDrawsAtItsOriginWithinItsClip) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 50, 50);
    // The DC's (0, 0) lands on surface pixel (10, 20), while the clip is given in surface
    // coordinates. The clip's 20 by 10 pixels are therefore x 0 to 19 and y 0 to 9 as seen through
    // the DC.
    HDC dc = sim::ui::CreateSurfaceDc(surface, POINT{10, 20}, RECT{10, 20, 30, 30});
    RECT everything{-100, -100, 100, 100};
    HBRUSH brush = CreateSolidBrush(Green);
    FillRect(dc, &everything, brush);
    EXPECT_EQ(GetPixel(dc, 0, 0), Green);
    EXPECT_EQ(GetPixel(dc, 19, 9), Green);
    EXPECT_EQ(GetPixel(dc, 20, 0), CLR_INVALID) << "outside the clip";
    EXPECT_EQ(sim::ui::PixelAt(surface, 9, 20), RGB(0, 0, 0));
    EXPECT_EQ(sim::ui::PixelAt(surface, 30, 25), RGB(0, 0, 0));
    EXPECT_EQ(sim::ui::PixelAt(surface, 10, 20), Green);
    DeleteObject(brush);
    DeleteDC(dc);
    cairo_surface_destroy(surface);
}

TEST_F(GdiTest, BitmapResourcesRoundTripThroughPng) {
    Canvas art(6, 3, Red);
    art.Fill(RECT{3, 0, 6, 3}, Blue);
    std::filesystem::path file = std::filesystem::temp_directory_path() / "vda-gdi-resource.png";
    ASSERT_TRUE(sim::ui::WritePng(art.bitmap, file.string()));
    std::vector<unsigned char> png;
    {
        FILE* f = std::fopen(file.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // An int, so that EOF stays distinct from a byte of 0xFF.
        int c;
        while ((c = std::fgetc(f)) != EOF)
            png.push_back(static_cast<unsigned char>(c));
        std::fclose(f);
    }
    std::filesystem::remove(file);
    sim::ui::AddBitmapResource(900, png);
    sim::ui::AddStringResource(901, "&About");

    HBITMAP loaded = LoadBitmapA(nullptr, MAKEINTRESOURCEA(900));
    ASSERT_NE(loaded, nullptr);
    BITMAP info{};
    ASSERT_EQ(GetObjectA(loaded, sizeof info, &info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.bmWidth, 6);
    EXPECT_EQ(info.bmHeight, 3);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, loaded);
    EXPECT_EQ(GetPixel(dc, 0, 0), Red);
    EXPECT_EQ(GetPixel(dc, 5, 2), Blue);
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(loaded);

    // Neither an id that was not added nor a name in place of an id yields a bitmap.
    EXPECT_EQ(LoadBitmapA(nullptr, MAKEINTRESOURCEA(902)), nullptr);
    EXPECT_EQ(LoadBitmapA(nullptr, "named"), nullptr);
    // Room for three characters and the terminator; the returned length leaves the terminator out.
    char text[4];
    EXPECT_EQ(LoadStringA(nullptr, 901, text, sizeof text), 3) << "truncated to the buffer";
    EXPECT_STREQ(text, "&Ab");

    // A damaged image is refused, not decoded.
    png.resize(png.size() / 2);
    sim::ui::AddBitmapResource(903, png);
    EXPECT_EQ(LoadBitmapA(nullptr, MAKEINTRESOURCEA(903)), nullptr);
    // The resources are held outside the test, so they are dropped here to keep them from later
    // tests.
    sim::ui::ClearResources();
}

} // namespace
