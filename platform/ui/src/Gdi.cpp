// Device contexts, bitmaps, brushes, fonts and block transfers over cairo.
#include "GdiObjects.h"

#include <sim/Gdi.h>
#include <wingdi.h>
#include <winuser.h>

#include <cstring>

using namespace sim::ui;

namespace {

// The colour every pixel of a monochrome bitmap maps to when it meets a colour DC, and back.
constexpr COLORREF MonoWhite = 0xFFFFFF;

// Converts `source` (cx × cy at x1, y1) to what it is in the destination's format: colour to
// monochrome by the source DC's background colour (that colour becomes white, every other
// black), monochrome to colour by the destination DC's colours (white becomes its background,
// black its text colour). This is GDI's colour-key rule; cairo has no operator for it.
cairo_surface_t* ConvertForDestination(const Dc& dest, const Dc& source, int x1, int y1, int cx,
                                       int cy) {
    // StretchBlt calls this only when exactly one side is monochrome, so the destination's kind
    // settles the direction. The caller owns the returned surface and has to destroy it.
    cairo_surface_t* from = source.Target();
    cairo_surface_flush(from);
    cairo_surface_t* converted = cairo_image_surface_create(CAIRO_FORMAT_RGB24, cx, cy);
    int width = cairo_image_surface_get_width(from);
    int height = cairo_image_surface_get_height(from);
    unsigned char* out = cairo_image_surface_get_data(converted);
    int outStride = cairo_image_surface_get_stride(converted);
    bool toMono = dest.Monochrome();
    for (int y = 0; y < cy; ++y) {
        for (int x = 0; x < cx; ++x) {
            // Adds the source DC's offsets to reach surface coordinates. A position outside the
            // surface reads as black and then goes through the same rule, so towards a colour DC
            // it becomes the text colour.
            int sx = x1 + source.OffsetX() + x, sy = y1 + source.OffsetY() + y;
            COLORREF c = (sx >= 0 && sy >= 0 && sx < width && sy < height) ? PixelAt(from, sx, sy)
                                                                           : COLORREF(0);
            // With a source background of RGB(255, 0, 255), pixels of exactly that colour turn
            // white and the rest black, which makes a transparency mask. The match is exact, so a
            // shade one step away turns black.
            COLORREF result = toMono ? (c == source.bkColour ? MonoWhite : 0)
                                     : (c == MonoWhite ? dest.bkColour : dest.textColour);
            // COLORREF keeps red in the low byte, cairo's RGB24 in bits 16 to 23, so the channels
            // are swapped: RGB(200, 10, 5) is stored as 0xC80A05.
            uint32_t pixel =
                (GetRValue(result) << 16) | (GetGValue(result) << 8) | GetBValue(result);
            std::memcpy(out + y * outStride + 4 * x, &pixel, sizeof pixel);
        }
    }
    // The pixels were written behind cairo's back, so it has to be told before the surface is used
    // as a source.
    cairo_surface_mark_dirty(converted);
    return converted;
}

// Returns false and leaves `op` unset for other raster operations, which makes StretchBlt fail
// before it draws. For masks, multiplying by white keeps a pixel and by black clears it, as a
// bitwise AND would; adding black leaves a pixel as it was, as an OR would.
bool OperatorFor(DWORD rop, cairo_operator_t* op) {
    switch (rop) {
    case SRCCOPY:
        *op = CAIRO_OPERATOR_SOURCE;
        return true;
    case SRCAND: // exact for the black-and-white masks it is used with
        *op = CAIRO_OPERATOR_MULTIPLY;
        return true;
    case SRCPAINT: // exact where either side is black, which is how masks are combined
        *op = CAIRO_OPERATOR_ADD;
        return true;
    default:
        return false;
    }
}

// The stock flag is set before publishing, so DeleteObject refuses the brush from the moment its
// handle is valid.
Brush* StockBrush(COLORREF colour) {
    auto* brush = new Brush(colour);
    brush->stock = true;
    PublishObject(brush);
    return brush;
}

Font* StockGuiFont() {
    LOGFONTA lf{};
    // A negative height asks for an em size, so this gives 11 units directly, without the
    // cell-height measurement in Font's constructor.
    lf.lfHeight = -11;
    lf.lfWeight = FW_NORMAL;
    std::strcpy(lf.lfFaceName, "MS Shell Dlg");
    auto* font = new Font(lf);
    font->stock = true;
    PublishObject(font);
    return font;
}

} // namespace

namespace sim::ui {

HDC CreateSurfaceDc(cairo_surface_t* surface, POINT origin, RECT clip) {
    if (!surface)
        return nullptr;
    // The clip is in surface coordinates, because Begin applies it before translating. Dc's
    // destructor does not destroy the surface, so the surface stays the caller's and has to
    // outlive the DC.
    auto* dc = new Dc();
    dc->windowSurface = surface;
    dc->origin = origin;
    dc->clip = clip;
    dc->clipped = true;
    return Publish<HDC>(dc);
}

cairo_surface_t* BitmapSurface(HBITMAP bitmap) {
    // The pointer is borrowed: no reference is added, and it ends with the bitmap. A handle that
    // is not a live bitmap gives null.
    Bitmap* b = As<Bitmap>(bitmap);
    return b ? b->surface : nullptr;
}

cairo_surface_t* CopyDcSurface(HDC hdc) {
    Dc* dc = As<Dc>(hdc);
    if (!dc || !dc->Target())
        return nullptr;
    // Copies the whole target, ignoring the DC's clip and offsets, since it paints through a
    // context of its own instead of Begin. The caller destroys the copy.
    cairo_surface_t* target = dc->Target();
    cairo_surface_t* copy =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, cairo_image_surface_get_width(target),
                                   cairo_image_surface_get_height(target));
    cairo_t* cr = cairo_create(copy);
    cairo_set_source_surface(cr, target, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_destroy(cr);
    return copy;
}

bool WritePng(cairo_surface_t* surface, const std::string& path) {
    if (!surface)
        return false;
    // The image goes to a neighbouring file first and is renamed only once it is complete, so a
    // failed write leaves what was at `path` untouched.
    std::string temporary = path + ".part";
    if (cairo_surface_write_to_png(surface, temporary.c_str()) != CAIRO_STATUS_SUCCESS) {
        std::remove(temporary.c_str());
        return false;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

bool WritePng(HBITMAP bitmap, const std::string& path) {
    // A dead handle gives a null surface, which the other overload reports as false.
    return WritePng(BitmapSurface(bitmap), path);
}

} // namespace sim::ui

HDC CreateCompatibleDC(HDC) {
    auto* dc = new Dc();
    // A memory DC starts with a 1 × 1 monochrome bitmap selected, as GDI's do.
    dc->defaultBitmap = new Bitmap(1, 1, true);
    // Published like any other bitmap, because SelectObject hands it back as the previous object
    // and the caller selects it again later.
    PublishObject(dc->defaultBitmap);
    dc->bitmap = dc->defaultBitmap;
    // The link runs both ways: the DC names its bitmap and the bitmap its DC. SelectObject and
    // DeleteObject rely on the two agreeing.
    dc->bitmap->selectedInto = dc;
    return Publish<HDC>(dc);
}

BOOL DeleteDC(HDC hdc) {
    Dc* dc = As<Dc>(hdc);
    if (!dc)
        return FALSE;
    // Dc's destructor releases the selected bitmap's link and retires the default bitmap. A bitmap
    // the caller made survives and can then be deleted or selected elsewhere.
    Retire(dc);
    return TRUE;
}

HBITMAP CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
    Dc* dc = As<Dc>(hdc);
    // Each side must be 1 to 16384 pixels. A fresh memory DC still holds its monochrome default,
    // so a bitmap created from it is monochrome too; pass a colour DC to get colour.
    if (!dc || cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384)
        return nullptr;
    // Compatible with a memory DC means compatible with its selected bitmap.
    return Publish<HBITMAP>(new Bitmap(cx, cy, dc->Monochrome()));
}

HBITMAP CreateBitmap(int cx, int cy, UINT planes, UINT bitsPerPixel, const void* bits) {
    if (cx <= 0 || cy <= 0 || cx > 16384 || cy > 16384 || planes != 1 ||
        (bitsPerPixel != 1 && bitsPerPixel != 32))
        return nullptr;
    auto* bitmap = new Bitmap(cx, cy, bitsPerPixel == 1);
    if (bits) {
        // Rows of 1-bit pixels are padded to 16 bits, rows of 32-bit pixels are BGRX.
        const auto* in = static_cast<const unsigned char*>(bits);
        unsigned char* out = cairo_image_surface_get_data(bitmap->surface);
        int stride = cairo_image_surface_get_stride(bitmap->surface);
        // Length of a row in the input, which differs from cairo's stride in the output. For 1-bit
        // data, 10 pixels take 2 bytes and 17 take 4.
        int rowBytes = bitsPerPixel == 1 ? ((cx + 15) / 16) * 2 : cx * 4;
        for (int y = 0; y < cy; ++y) {
            for (int x = 0; x < cx; ++x) {
                uint32_t pixel;
                // The leftmost pixel is the highest bit of its byte: x = 10 reads byte 1 with mask
                // 0x20. Set bits become white, clear bits black.
                if (bitsPerPixel == 1)
                    pixel = (in[y * rowBytes + x / 8] & (0x80 >> (x % 8))) ? 0xFFFFFF : 0;
                else
                    std::memcpy(&pixel, in + y * rowBytes + 4 * x, sizeof pixel);
                // Drops the unused top byte, so stored pixels hold colour bits alone.
                pixel &= 0xFFFFFF;
                std::memcpy(out + y * stride + 4 * x, &pixel, sizeof pixel);
            }
        }
        cairo_surface_mark_dirty(bitmap->surface);
    }
    return Publish<HBITMAP>(bitmap);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ object) {
    Dc* dc = As<Dc>(hdc);
    GdiObject* o = LookupAny(object);
    if (!dc || !o)
        return nullptr;
    switch (o->kind) {
    case GdiObject::Kind::Bitmap: {
        auto* bitmap = static_cast<Bitmap*>(o);
        // A bitmap already selected into this same DC is allowed through, so selecting it again
        // succeeds and returns the bitmap itself.
        if (!dc->bitmap || (bitmap->selectedInto && bitmap->selectedInto != dc))
            return nullptr; // only memory DCs take bitmaps, and a bitmap sits in one DC
        Bitmap* previous = dc->bitmap;
        // Clear the old link before setting the new one. When a bitmap is selected again into its
        // own DC, both names mean one object, and the reverse order would leave it marked as free
        // while still in use.
        previous->selectedInto = nullptr;
        dc->bitmap = bitmap;
        bitmap->selectedInto = dc;
        return previous;
    }
    case GdiObject::Kind::Brush: {
        Brush* previous = dc->brush;
        dc->brush = static_cast<Brush*>(o);
        // A DC with no brush chosen reports the stock white one, so the caller gets a valid handle
        // to restore later.
        return previous ? previous : GetStockObject(WHITE_BRUSH);
    }
    case GdiObject::Kind::Font: {
        Font* previous = dc->font;
        dc->font = static_cast<Font*>(o);
        // This is the font UseFont falls back on, so selecting the returned handle later brings
        // back the same text.
        return previous ? previous : GetStockObject(DEFAULT_GUI_FONT);
    }
    default:
        return nullptr;
    }
}

BOOL DeleteObject(HGDIOBJ object) {
    GdiObject* o = LookupAny(object);
    // Stock objects are shared by the whole process, and a DC has to go through DeleteDC, so both
    // are refused here.
    if (!o || o->stock || o->kind == GdiObject::Kind::Dc)
        return FALSE;
    // Deleting it would leave the DC's bitmap pointer dangling.
    if (o->kind == GdiObject::Kind::Bitmap && static_cast<Bitmap*>(o)->selectedInto)
        return FALSE; // GDI refuses to delete a bitmap still selected into a DC
    Retire(o);
    return TRUE;
}

HGDIOBJ GetStockObject(int index) {
    // The first call creates all three objects, whatever the index, and later calls return the
    // same handles. The helpers must not call GetStockObject themselves, since re-entering a
    // static's initialisation is undefined.
    static Brush* white = StockBrush(RGB(255, 255, 255));
    static Brush* black = StockBrush(RGB(0, 0, 0));
    static Font* guiFont = StockGuiFont();
    switch (index) {
    case WHITE_BRUSH:
        return white;
    case BLACK_BRUSH:
        return black;
    case DEFAULT_GUI_FONT:
        return guiFont;
    default:
        return nullptr;
    }
}

int GetObjectA(HGDIOBJ object, int size, LPVOID out) {
    GdiObject* o = LookupAny(object);
    if (!o)
        return 0;
    if (o->kind == GdiObject::Kind::Bitmap) {
        // A null buffer asks for the size needed. A buffer that is too small gets 0 and no partial
        // data.
        if (!out)
            return sizeof(BITMAP);
        if (size < static_cast<int>(sizeof(BITMAP)))
            return 0;
        auto* bitmap = static_cast<Bitmap*>(o);
        BITMAP info{};
        info.bmWidth = cairo_image_surface_get_width(bitmap->surface);
        info.bmHeight = cairo_image_surface_get_height(bitmap->surface);
        info.bmPlanes = 1;
        info.bmBitsPixel = bitmap->monochrome ? 1 : 32;
        // Reports the row length of the layout CreateBitmap accepts, not cairo's stride: 17 pixels
        // give 4 bytes in monochrome and 68 in colour.
        info.bmWidthBytes = bitmap->monochrome ? ((info.bmWidth + 15) / 16) * 2 : info.bmWidth * 4;
        std::memcpy(out, &info, sizeof info);
        return sizeof(BITMAP);
    }
    if (o->kind == GdiObject::Kind::Font) {
        if (!out)
            return sizeof(LOGFONTA);
        if (size < static_cast<int>(sizeof(LOGFONTA)))
            return 0;
        // Returns the description the font was asked for, so the name is the requested face and
        // not the substitute MachineFace picked.
        std::memcpy(out, &static_cast<Font*>(o)->logFont, sizeof(LOGFONTA));
        return sizeof(LOGFONTA);
    }
    return 0;
}

HGDIOBJ GetCurrentObject(HDC hdc, UINT type) {
    Dc* dc = As<Dc>(hdc);
    // Other object types give null, as does a DC that has no bitmap.
    return dc && type == OBJ_BITMAP ? dc->bitmap : nullptr;
}

BOOL StretchBlt(HDC dest, int x, int y, int cx, int cy, HDC source, int x1, int y1, int cx1,
                int cy1, DWORD rop) {
    Dc* to = As<Dc>(dest);
    Dc* from = As<Dc>(source);
    cairo_operator_t op;
    // The source size has to be positive because the scale divides by it. OperatorFor runs inside
    // this test, so `op` is set whenever execution gets past it.
    if (!to || !from || !to->Target() || !from->Target() || !OperatorFor(rop, &op) || cx1 <= 0 ||
        cy1 <= 0)
        return FALSE;
    // Nothing to draw counts as success, and leaving here keeps a zero scale, which cairo rejects,
    // out of the matrix.
    if (cx == 0 || cy == 0)
        return TRUE;
    bool convert = to->Monochrome() != from->Monochrome();
    cairo_surface_t* pixels =
        convert ? ConvertForDestination(*to, *from, x1, y1, cx1, cy1) : from->Target();
    // A converted surface already starts at the requested corner, so the offsets apply only when
    // reading the source directly; adding them twice would shift the picture.
    int sx = convert ? 0 : x1 + from->OffsetX();
    int sy = convert ? 0 : y1 + from->OffsetY();
    cairo_t* cr = to->Begin();
    // cairo_paint covers everything the clip allows, so the destination rectangle has to become
    // the clip, set before the transform changes what the coordinates mean.
    cairo_rectangle(cr, x, y, cx, cy);
    cairo_clip(cr);
    // Translate first, then scale, so source pixel (0,0) lands on (x,y). Stretching 16 pixels to
    // 32 scales by 2, and source column 5 covers x + 10 up to x + 12.
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(cx) / cx1, static_cast<double>(cy) / cy1);
    cairo_set_source_surface(cr, pixels, -sx, -sy);
    // Blended pixels would break exact colour matches and put greys into masks. The filter belongs
    // to the current source pattern, so it has to be set after the source is chosen.
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_set_operator(cr, op);
    cairo_paint(cr);
    cairo_destroy(cr);
    // Only the converted copy is owned here; otherwise `pixels` is the source DC's own surface.
    if (convert)
        cairo_surface_destroy(pixels);
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int cx, int cy, HDC source, int x1, int y1, DWORD rop) {
    // Equal sizes make the scale 1, so a plain copy shares the format conversion, clipping and
    // operator rules of StretchBlt.
    return StretchBlt(dest, x, y, cx, cy, source, x1, y1, cx, cy, rop);
}

HBRUSH CreateSolidBrush(COLORREF colour) {
    return Publish<HBRUSH>(new Brush(colour & 0xFFFFFF));
}

// Each use defines a setter and getter pair for one Dc field. The setter returns the old value so
// the caller can restore it, and both return `invalid` when the handle is no live DC.
#define DC_ACCESSOR(Set, Get, field, Type, invalid)                                                \
    Type Set(HDC hdc, Type value) {                                                                \
        Dc* dc = As<Dc>(hdc);                                                                      \
        if (!dc)                                                                                   \
            return invalid;                                                                        \
        Type previous = dc->field;                                                                 \
        dc->field = value;                                                                         \
        return previous;                                                                           \
    }                                                                                              \
    Type Get(HDC hdc) {                                                                            \
        Dc* dc = As<Dc>(hdc);                                                                      \
        return dc ? dc->field : invalid;                                                           \
    }
// These two colours serve text and transfers alike: DrawTextA paints with them, and
// ConvertForDestination uses them to map between monochrome and colour, so set them before the
// blit.
DC_ACCESSOR(SetTextColor, GetTextColor, textColour, COLORREF, CLR_INVALID)
DC_ACCESSOR(SetBkColor, GetBkColor, bkColour, COLORREF, CLR_INVALID)
DC_ACCESSOR(SetBkMode, GetBkMode, bkMode, int, 0)
#undef DC_ACCESSOR

COLORREF GetPixel(HDC hdc, int x, int y) {
    Dc* dc = As<Dc>(hdc);
    if (!dc || !dc->Target())
        return CLR_INVALID;
    int sx = x + dc->OffsetX(), sy = y + dc->OffsetY();
    // The clip is in surface coordinates, so the comparison comes after the offsets are added.
    // Right and bottom are outside. PixelAt returns CLR_INVALID for a point beyond the surface
    // itself.
    if (dc->clipped &&
        (sx < dc->clip.left || sy < dc->clip.top || sx >= dc->clip.right || sy >= dc->clip.bottom))
        return CLR_INVALID;
    return PixelAt(dc->Target(), sx, sy);
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour) {
    Dc* dc = As<Dc>(hdc);
    cairo_t* cr = dc ? dc->Begin() : nullptr;
    if (!cr)
        return CLR_INVALID;
    // Drawing through Begin applies the DC's clip and offsets. The value returned is the colour
    // asked for, cut to 24 bits, and is not read back from the surface.
    SetSourceColour(cr, colour);
    cairo_rectangle(cr, x, y, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    return colour & 0xFFFFFF;
}

int GetDeviceCaps(HDC hdc, int index) {
    Dc* dc = As<Dc>(hdc);
    if (!dc)
        return 0;
    // An index not handled here gives 0, the same answer as a dead handle.
    switch (index) {
    case RASTERCAPS:
        return RC_BITBLT;
    case BITSPIXEL:
        return dc->Monochrome() ? 1 : 32;
    default:
        return 0;
    }
}

HFONT CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                  DWORD underline, DWORD strikeOut, DWORD charSet, DWORD outPrecision,
                  DWORD clipPrecision, DWORD quality, DWORD pitchAndFamily, LPCSTR faceName) {
    LOGFONTA lf{};
    lf.lfHeight = height;
    lf.lfWidth = width;
    lf.lfEscapement = escapement;
    lf.lfOrientation = orientation;
    lf.lfWeight = weight;
    lf.lfItalic = static_cast<BYTE>(italic);
    lf.lfUnderline = static_cast<BYTE>(underline);
    lf.lfStrikeOut = static_cast<BYTE>(strikeOut);
    lf.lfCharSet = static_cast<BYTE>(charSet);
    lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
    lf.lfQuality = static_cast<BYTE>(quality);
    lf.lfPitchAndFamily = static_cast<BYTE>(pitchAndFamily);
    // Copies at most LF_FACESIZE - 1 characters into a zeroed structure, so the name stays
    // terminated however long it is.
    if (faceName)
        std::strncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
    return CreateFontIndirectA(&lf);
}

HFONT CreateFontIndirectA(const LOGFONTA* font) {
    if (!font)
        return nullptr;
    return Publish<HFONT>(new Font(*font));
}

BOOL SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT previous) {
    Dc* dc = As<Dc>(hdc);
    if (!dc)
        return FALSE;
    // The old origin is saved before it is overwritten, which lets the caller put it back later.
    if (previous)
        *previous = dc->viewport;
    dc->viewport = POINT{x, y};
    return TRUE;
}

BOOL GetViewportOrgEx(HDC hdc, LPPOINT origin) {
    Dc* dc = As<Dc>(hdc);
    if (!dc || !origin)
        return FALSE;
    *origin = dc->viewport;
    return TRUE;
}

int GetClipBox(HDC hdc, LPRECT rect) {
    Dc* dc = As<Dc>(hdc);
    if (!dc || !rect || !dc->Target())
        return 0;
    RECT box{0, 0, cairo_image_surface_get_width(dc->Target()),
             cairo_image_surface_get_height(dc->Target())};
    // IntersectRect allows its destination to be an input too. If nothing is left it stores an
    // empty rectangle, which is still empty after the shift below and yields NULLREGION.
    if (dc->clipped)
        IntersectRect(&box, &box, &dc->clip);
    // Turns surface coordinates back into the DC's own. On a 100 by 80 surface with clip
    // {10,10,50,40} and offsets of 10, the result is {0,0,40,30}.
    OffsetRect(&box, -dc->OffsetX(), -dc->OffsetY());
    *rect = box;
    return IsRectEmpty(&box) ? NULLREGION : SIMPLEREGION;
}
