// Rectangles, system colours, FillRect, DrawEdge and text.
#include "GdiObjects.h"

#include <winuser.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <vector>

using namespace sim::ui;

namespace {

// The machine's classic grey scheme.
COLORREF SystemColour(int index) {
    // Case labels that share a return give paired indexes one grey. An index outside the scheme
    // yields CLR_INVALID, which GetSysColor turns into 0 and GetSysColorBrush into a null handle.
    switch (index) {
    case COLOR_WINDOW:
        return RGB(255, 255, 255);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
        return RGB(0, 0, 0);
    case COLOR_BTNFACE:
        return RGB(200, 200, 196);
    case COLOR_BTNSHADOW:
    case COLOR_GRAYTEXT:
        return RGB(128, 128, 124);
    case COLOR_BTNHIGHLIGHT:
        return RGB(255, 255, 255);
    case COLOR_3DDKSHADOW:
        return RGB(64, 64, 62);
    case COLOR_3DLIGHT:
        return RGB(228, 228, 224);
    default:
        return CLR_INVALID;
    }
}

// Works in the context's current transform and clip, and leaves `colour` as its source, so a
// caller that goes on to draw text has to set its own colour again.
void FillSpan(cairo_t* cr, COLORREF colour, double x, double y, double w, double h) {
    SetSourceColour(cr, colour);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// One ring of an edge: top-left in one colour, bottom-right in the other.
void EdgeRing(cairo_t* cr, const RECT& r, UINT flags, COLORREF topLeft, COLORREF bottomRight) {
    // Each side is one pixel thick and lies inside the rectangle. Bottom and right are filled
    // last, so they win the shared corners: for {0,0,10,10} with all four flags, pixels (9,0) and
    // (0,9) end up in bottomRight.
    double w = r.right - r.left, h = r.bottom - r.top;
    if (flags & BF_TOP)
        FillSpan(cr, topLeft, r.left, r.top, w, 1);
    if (flags & BF_LEFT)
        FillSpan(cr, topLeft, r.left, r.top, 1, h);
    if (flags & BF_BOTTOM)
        FillSpan(cr, bottomRight, r.left, r.bottom - 1, w, 1);
    if (flags & BF_RIGHT)
        FillSpan(cr, bottomRight, r.right - 1, r.top, 1, h);
}

// Moves in just the sides that the flags select, so the next ring lies directly inside the last
// one and a side without a border keeps its full extent.
void Shrink(RECT& r, UINT flags) {
    if (flags & BF_LEFT)
        ++r.left;
    if (flags & BF_TOP)
        ++r.top;
    if (flags & BF_RIGHT)
        --r.right;
    if (flags & BF_BOTTOM)
        --r.bottom;
}

// The text as drawn: '&' marks the next character as the mnemonic and "&&" is a literal '&'.
std::string StripPrefix(const std::string& text, int* mnemonic) {
    // The index stored in `mnemonic` counts characters of the result, not of the input, and stays
    // -1 when nothing is marked. "Save && E&xit" becomes "Save & Exit" with index 8, the x. A
    // later mark is stripped too but does not replace the first.
    std::string out;
    *mnemonic = -1;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An '&' at the very end has nothing to mark, so it fails the size test and is kept as a
        // literal.
        if (text[i] == '&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != '&' && *mnemonic < 0)
                *mnemonic = static_cast<int>(out.size());
        }
        out += text[i];
    }
    return out;
}

// Measures the pen advance rather than the inked width, so trailing spaces count. The result
// depends on the font set in `cr`, which is why UseFont has to run first.
double Advance(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    return extents.x_advance;
}

// Splits into lines at newlines and, with DT_WORDBREAK, between words that would pass `width`.
std::vector<std::string> Lines(cairo_t* cr, const std::string& text, UINT format, double width) {
    std::vector<std::string> lines;
    // A single line ignores DT_WORDBREAK and `width`. Newlines become spaces and carriage returns
    // vanish, so "a\r\nb" gives "a b".
    if (format & DT_SINGLELINE) {
        std::string line = text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        std::erase(line, '\r');
        lines.push_back(line);
        return lines;
    }
    std::size_t start = 0;
    // The test admits start == size, so text ending in a newline yields a last empty line: "a\n"
    // gives "a" and "". Empty text gives one empty line for the same reason.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string paragraph = text.substr(start, end == std::string::npos ? end : end - start);
        std::erase(paragraph, '\r');
        if (!(format & DT_WORDBREAK)) {
            lines.push_back(paragraph);
        } else {
            std::string line;
            std::size_t pos = 0;
            while (pos < paragraph.size()) {
                std::size_t next = paragraph.find(' ', pos);
                std::string word =
                    paragraph.substr(pos, next == std::string::npos ? next : next - pos);
                std::string candidate = line.empty() ? word : line + " " + word;
                // A word is put on an empty line without measuring, so a word wider than `width`
                // gets a line of its own instead of being split, and the loop moves on with each
                // pass.
                if (!line.empty() && Advance(cr, candidate) > width) {
                    lines.push_back(line);
                    line = word;
                } else {
                    line = candidate;
                }
                pos = next == std::string::npos ? paragraph.size() : next + 1;
            }
            // Stores the unfinished last line. For a blank paragraph this is an empty string,
            // which keeps the blank line's height in the layout.
            lines.push_back(line);
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// Each context from Begin starts with cairo's default font, so this has to run before text is
// measured or drawn in it. DrawTextA and GetTextExtentPoint32A share it, which keeps their
// measurements in agreement.
void UseFont(cairo_t* cr, const Dc& dc) {
    Font* font = dc.font ? dc.font : As<Font>(GetStockObject(DEFAULT_GUI_FONT));
    cairo_set_font_face(cr, font->face);
    cairo_set_font_size(cr, font->size);
    // Hinted outlines on whole pixels, as screen text is drawn.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_FULL);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_ON);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    // cairo copies the options, so they can be destroyed straight away.
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

} // namespace

BOOL SetRect(LPRECT rect, int left, int top, int right, int bottom) {
    // Stores the edges as given, without swapping them when left exceeds right; such a rectangle
    // simply counts as empty in IsRectEmpty.
    if (!rect)
        return FALSE;
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(LPRECT rect) {
    return SetRect(rect, 0, 0, 0, 0);
}

BOOL CopyRect(LPRECT dest, const RECT* source) {
    if (!dest || !source)
        return FALSE;
    *dest = *source;
    return TRUE;
}

BOOL OffsetRect(LPRECT rect, int dx, int dy) {
    if (!rect)
        return FALSE;
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL InflateRect(LPRECT rect, int dx, int dy) {
    // Opposite sides move apart, so the width grows by twice dx: {10,10,20,20} inflated by 2 and 3
    // becomes {8,7,22,23}. Negative amounts shrink it and can make it empty.
    if (!rect)
        return FALSE;
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL IsRectEmpty(const RECT* rect) {
    // A null pointer counts as empty, and so do inverted edges, not just zero width or height.
    return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

BOOL IntersectRect(LPRECT dest, const RECT* a, const RECT* b) {
    if (!dest || !a || !b)
        return FALSE;
    // The result is built in a local first, so `dest` may be one of the inputs, as GetClipBox
    // needs. Rectangles that only touch do not meet: {0,0,10,10} and {10,0,20,10} give left =
    // right = 10, which is empty.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        SetRectEmpty(dest);
        return FALSE;
    }
    *dest = r;
    return TRUE;
}

BOOL UnionRect(LPRECT dest, const RECT* a, const RECT* b) {
    if (!dest || !a || !b)
        return FALSE;
    // An empty operand is left out of the bounds; otherwise {0,0,0,0} would stretch the union to
    // the origin. When both are empty, `dest` receives `b` and the result is FALSE.
    if (IsRectEmpty(a))
        *dest = *b;
    else if (IsRectEmpty(b))
        *dest = *a;
    else
        *dest = RECT{std::min(a->left, b->left), std::min(a->top, b->top),
                     std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    return !IsRectEmpty(dest);
}

BOOL PtInRect(const RECT* rect, POINT point) {
    // Left and top are inside, right and bottom outside, so adjoining rectangles share no point.
    // In {0,0,10,10} the point (9,9) is in and (10,9) is out.
    return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top &&
           point.y < rect->bottom;
}

BOOL EqualRect(const RECT* a, const RECT* b) {
    // Two null pointers do not compare equal: a null on either side gives FALSE.
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right &&
           a->bottom == b->bottom;
}

DWORD GetSysColor(int index) {
    // An unknown index returns 0, the same value as black, so the result alone cannot tell the two
    // apart. GetSysColorBrush can, because it returns null.
    COLORREF colour = SystemColour(index);
    return colour == CLR_INVALID ? 0 : colour;
}

HBRUSH GetSysColorBrush(int index) {
    // One brush per colour for the process, never deleted, as the system's are; the table is
    // never destroyed, so the brushes stay reachable until the process ends.
    constexpr int Colours = COLOR_3DLIGHT + 1;
    static std::mutex lock;
    static auto* brushes = new std::array<Brush*, Colours>{};
    if (index < 0 || index >= Colours)
        return nullptr;
    // Held while the slot is checked and filled, so two threads cannot create two brushes for one
    // index. PublishObject takes the live table's lock inside this one, so code holding that lock
    // must not call here.
    std::lock_guard guard(lock);
    Brush*& brush = (*brushes)[static_cast<std::size_t>(index)];
    if (!brush) {
        COLORREF colour = SystemColour(index);
        if (colour == CLR_INVALID)
            return nullptr;
        brush = new Brush(colour);
        // Marked as stock before it is published, so DeleteObject refuses it and LiveGdiObjects
        // leaves it out from the moment the handle is valid.
        brush->stock = true;
        PublishObject(brush);
    }
    return reinterpret_cast<HBRUSH>(brush);
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brushHandle) {
    Dc* dc = As<Dc>(hdc);
    // A brush handle may also be a system colour index plus one.
    Brush* brush = As<Brush>(brushHandle);
    // A small integer is no live object, so it is tried as an index next. COLOR_BTNFACE + 1 comes
    // back to COLOR_BTNFACE and fills with RGB(200, 200, 196). The plus one keeps index 0 distinct
    // from a null brush, for which nothing is drawn.
    if (!brush && reinterpret_cast<ULONG_PTR>(brushHandle) > 0 &&
        reinterpret_cast<ULONG_PTR>(brushHandle) <= COLOR_3DLIGHT + 1)
        brush = As<Brush>(
            GetSysColorBrush(static_cast<int>(reinterpret_cast<ULONG_PTR>(brushHandle)) - 1));
    // Begin comes last in the chain because the context it returns has to be destroyed; a failed
    // check before it leaves nothing to release.
    cairo_t* cr = dc && brush && rect ? dc->Begin() : nullptr;
    if (!cr)
        return 0;
    FillSpan(cr, brush->colour, rect->left, rect->top, rect->right - rect->left,
             rect->bottom - rect->top);
    cairo_destroy(cr);
    return 1;
}

BOOL DrawEdge(HDC hdc, LPRECT rect, UINT edge, UINT flags) {
    Dc* dc = As<Dc>(hdc);
    cairo_t* cr = dc && rect ? dc->Begin() : nullptr;
    if (!cr)
        return FALSE;
    // Draws from the outside in on a copy. With both rings and all sides, {0,0,20,20} shrinks to
    // {1,1,19,19} and then {2,2,18,18}, which leaves a 16 by 16 middle.
    RECT r = *rect;
    if (edge & BDR_RAISEDOUTER)
        EdgeRing(cr, r, flags, SystemColour(COLOR_3DLIGHT), SystemColour(COLOR_3DDKSHADOW));
    else if (edge & BDR_SUNKENOUTER)
        EdgeRing(cr, r, flags, SystemColour(COLOR_3DSHADOW), SystemColour(COLOR_3DHILIGHT));
    // Moves inward only when an outer ring was asked for, so an edge with just an inner style is
    // drawn on the outermost pixels.
    if (edge & (BDR_RAISEDOUTER | BDR_SUNKENOUTER))
        Shrink(r, flags);
    if (edge & BDR_RAISEDINNER)
        EdgeRing(cr, r, flags, SystemColour(COLOR_3DHILIGHT), SystemColour(COLOR_3DSHADOW));
    else if (edge & BDR_SUNKENINNER)
        EdgeRing(cr, r, flags, SystemColour(COLOR_3DDKSHADOW), SystemColour(COLOR_3DLIGHT));
    if (edge & (BDR_RAISEDINNER | BDR_SUNKENINNER))
        Shrink(r, flags);
    // On a tiny rectangle the rings can use up all the space: one 2 pixels wide ends with left = 2
    // and right = 0, and there is no middle to fill.
    if ((flags & BF_MIDDLE) && !IsRectEmpty(&r))
        FillSpan(cr, SystemColour(COLOR_BTNFACE), r.left, r.top, r.right - r.left,
                 r.bottom - r.top);
    cairo_destroy(cr);
    // The caller's rectangle changes only on request, and then holds the area left inside the
    // edge.
    if (flags & BF_ADJUST)
        *rect = r;
    return TRUE;
}

int DrawTextA(HDC hdc, LPCSTR text, int length, LPRECT rect, UINT format) {
    Dc* dc = As<Dc>(hdc);
    // Testing the target here means Begin below returns a context, so its result needs no check of
    // its own.
    if (!dc || !text || !rect || !dc->Target())
        return 0;
    // A negative length means the text ends at its terminator; otherwise exactly `length` bytes
    // are taken, with no terminator needed.
    std::string raw =
        length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
    int mnemonic = -1;
    std::string shown = (format & DT_NOPREFIX) ? raw : StripPrefix(raw, &mnemonic);

    cairo_t* cr = dc->Begin();
    UseFont(cr, *dc);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    double lineHeight = font.ascent + font.descent;
    double width = rect->right - rect->left, height = rect->bottom - rect->top;
    std::vector<std::string> lines = Lines(cr, shown, format, width);
    double widest = 0;
    for (const std::string& line : lines)
        widest = std::max(widest, Advance(cr, line));
    double total = lineHeight * static_cast<double>(lines.size());

    // Measures without drawing. Left and top stay put, and wrapping uses the width passed in.
    // Adding 0.999 before truncating rounds up: 40.2 becomes 41, while 40.0 stays 40.
    if (format & DT_CALCRECT) {
        rect->right = rect->left + static_cast<LONG>(widest + 0.999);
        rect->bottom = rect->top + static_cast<LONG>(total + 0.999);
        cairo_destroy(cr);
        return static_cast<int>(total + 0.999);
    }

    double top = rect->top;
    // Vertical alignment applies to single-line text alone; other text starts at the top. With a
    // height of 20 and a line height of 14, centring starts 3 pixels down.
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            top = rect->top + (height - lineHeight) / 2;
        else if (format & DT_BOTTOM)
            top = rect->bottom - lineHeight;
    }
    // Narrows the clip that Begin may already have set, so text stays within both the rectangle
    // and the DC's own clip.
    if (!(format & DT_NOCLIP)) {
        cairo_rectangle(cr, rect->left, rect->top, width, height);
        cairo_clip(cr);
    }
    int index = 0;
    for (const std::string& line : lines) {
        double advance = Advance(cr, line);
        double left = rect->left;
        if (format & DT_CENTER)
            left = rect->left + (width - advance) / 2;
        else if (format & DT_RIGHT)
            left = rect->right - advance;
        // Whole pixels keep glyphs sharp and positions reproducible.
        left = static_cast<int>(left);
        // Only this copy is truncated; `top` keeps its fraction so the error does not build up.
        // From 0 with a line height of 13.5, the lines start at 0, 13, 27 and 40.
        double lineTop = static_cast<int>(top);
        if (dc->bkMode == OPAQUE)
            FillSpan(cr, dc->bkColour, left, lineTop, advance, lineHeight);
        // Has to follow the background fill, which leaves its own colour as the source and would
        // cover text drawn before it.
        SetSourceColour(cr, dc->textColour);
        // cairo places text by its baseline, so the ascent is added to the line's top.
        cairo_move_to(cr, left, lineTop + font.ascent);
        cairo_show_text(cr, line.c_str());
        // The index counts from the start of the whole text, so it is applied to the first line
        // only, and the size test keeps substr within that line.
        if (index == 0 && mnemonic >= 0 && mnemonic < static_cast<int>(line.size())) {
            // The underline runs between the advance of the text before the mnemonic and the
            // advance including it, one pixel below the baseline.
            double x0 = left + Advance(cr, line.substr(0, static_cast<std::size_t>(mnemonic)));
            double x1 = left + Advance(cr, line.substr(0, static_cast<std::size_t>(mnemonic) + 1));
            FillSpan(cr, dc->textColour, x0, lineTop + font.ascent + 1, x1 - x0, 1);
        }
        top += lineHeight;
        ++index;
    }
    cairo_destroy(cr);
    return static_cast<int>(total + 0.999);
}

BOOL GetTextExtentPoint32A(HDC hdc, LPCSTR text, int length, LPSIZE size) {
    Dc* dc = As<Dc>(hdc);
    if (!dc || !text || !size || length < 0)
        return FALSE;
    // Measuring needs a context but no pixels, so a 1 by 1 scratch surface serves and the DC needs
    // no target. Unlike DrawTextA, a negative length is refused, and '&' is measured as an
    // ordinary character.
    cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
    cairo_t* cr = cairo_create(scratch);
    UseFont(cr, *dc);
    cairo_font_extents_t font;
    cairo_font_extents(cr, &font);
    std::string s(text, static_cast<std::size_t>(length));
    size->cx = static_cast<LONG>(Advance(cr, s) + 0.999);
    size->cy = static_cast<LONG>(font.ascent + font.descent + 0.999);
    cairo_destroy(cr);
    cairo_surface_destroy(scratch);
    return TRUE;
}

BOOL TextOutA(HDC hdc, int x, int y, LPCSTR text, int length) {
    SIZE extent;
    if (!GetTextExtentPoint32A(hdc, text, length, &extent))
        return FALSE;
    RECT r{x, y, x + extent.cx, y + extent.cy};
    // The flags keep drawing in step with the measurement: '&' stays literal and newlines do not
    // split the text. Clipping is off so that glyph parts reaching past their advance still show.
    return DrawTextA(hdc, text, length, &r, DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE) != 0;
}
