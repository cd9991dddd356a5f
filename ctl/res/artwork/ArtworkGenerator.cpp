// Draws the control panel's bitmaps and icon: a dark hardware panel with engraved captions and
// lit controls. Run by the build; writes one PNG per resource id into the output folder.
//
//   vda_artwork <A|B> <output folder>
#include "../resource.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

// Takes 0xRRGGBB, red in the high byte: 0x9ED600 gives 158/255 = 0.62, 214/255 = 0.84 and 0.
constexpr Rgb Hex(uint32_t v) {
    return {((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}

// The panel's palette; product B's settings page takes its own accent and texture.
struct Palette {
    // PanelB fills these fields by position, so a new or moved field has to be matched there.
    Rgb metalTop = Hex(0x2E3236);
    Rgb metalBottom = Hex(0x1A1C1F);
    Rgb engraving = Hex(0xB8BDB2);
    Rgb dim = Hex(0x6A6F68);
    Rgb accent = Hex(0x9ED600);
    Rgb accentGlow = Hex(0x7EB200);
    // Turns the brushing in Metal from rows to columns.
    bool verticalGrain = false;
};

const Palette PanelA{};
const Palette PanelB{Hex(0x34302A), Hex(0x1C1A17), Hex(0xC8BCA8), Hex(0x76695A),
                     Hex(0xFFB21E), Hex(0xD08A00), true};

void Colour(cairo_t* cr, Rgb c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void Box(cairo_t* cr, double x, double y, double w, double h, Rgb c, double alpha = 1.0) {
    Colour(cr, c, alpha);
    cairo_rectangle(cr, x, y, w, h);
    cairo_fill(cr);
}

// Sets the font for later Caption calls, which measure and draw with whatever is current. The
// family is asked for by name, so the glyphs depend on the fonts installed where the build runs.
void Font(cairo_t* cr, double size, bool bold = true) {
    cairo_select_font_face(cr, "Liberation Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

enum class Align { Left, Centre, Right };

// Text with its baseline placed so that the capitals are centred on `midY`.
void Caption(cairo_t* cr, const std::string& text, double x, double midY, Align align, Rgb c,
             double alpha = 1.0) {
    // Both measurements use the font set last, so Font has to be called first. The advance, not
    // the ink width, places the text, so blanks and side bearings count.
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    cairo_font_extents_t f;
    cairo_font_extents(cr, &f);
    double left = align == Align::Left     ? x
                  : align == Align::Centre ? x - e.x_advance / 2
                                           : x - e.x_advance;
    // Takes capitals as 0.72 of the ascent. With an ascent of 10 and midY 16 the capitals are 7.2
    // high and the baseline lands at round(19.6) = 20.
    double capital = f.ascent * 0.72;
    Colour(cr, c, alpha);
    // Rounding starts the caption on a whole pixel and keeps the two copies in Engraved exactly
    // one pixel apart.
    cairo_move_to(cr, std::round(left), std::round(midY + capital / 2));
    cairo_show_text(cr, text.c_str());
}

// Engraved: a dark cut above the light text.
void Engraved(cairo_t* cr, const std::string& text, double x, double midY, Align align, Rgb c) {
    Caption(cr, text, x, midY - 1, align, Hex(0x000000), 0.8);
    Caption(cr, text, x, midY, align, c);
}

// Brushed metal with a fixed grain, so every build draws the same pixels.
void Metal(cairo_t* cr, double w, double h, const Palette& p) {
    cairo_pattern_t* shade = cairo_pattern_create_linear(0, 0, 0, h);
    cairo_pattern_add_color_stop_rgb(shade, 0, p.metalTop.r, p.metalTop.g, p.metalTop.b);
    cairo_pattern_add_color_stop_rgb(shade, 1, p.metalBottom.r, p.metalBottom.g, p.metalBottom.b);
    cairo_set_source(cr, shade);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);
    // The seed restarts on each call and the arithmetic wraps at 32 bits, so equal sizes and
    // palettes get equal grain.
    uint32_t seed = 0x2545F491;
    cairo_set_line_width(cr, 1);
    int lines = static_cast<int>(p.verticalGrain ? w : h);
    for (int i = 0; i < lines; ++i) {
        seed = seed * 1664525 + 1013904223;
        // Five bits of the top byte give an alpha from 0 to 0.031, a barely visible streak.
        double alpha = ((seed >> 24) & 0x1F) / 1000.0;
        cairo_set_source_rgba(cr, 1, 1, 1, alpha);
        // A one-pixel line centred on i + 0.5 covers exactly row or column i; on the whole number
        // it would smear over two.
        if (p.verticalGrain) {
            cairo_move_to(cr, i + 0.5, 0);
            cairo_line_to(cr, i + 0.5, h);
        } else {
            cairo_move_to(cr, 0, i + 0.5);
            cairo_line_to(cr, w, i + 0.5);
        }
        cairo_stroke(cr);
    }
}

void Screw(cairo_t* cr, double x, double y) {
    cairo_pattern_t* head = cairo_pattern_create_radial(x - 1.5, y - 1.5, 0.5, x, y, 5);
    cairo_pattern_add_color_stop_rgb(head, 0, 0.62, 0.64, 0.62);
    cairo_pattern_add_color_stop_rgb(head, 1, 0.18, 0.19, 0.2);
    cairo_set_source(cr, head);
    cairo_arc(cr, x, y, 4.5, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(head);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.2);
    cairo_move_to(cr, x - 3, y + 1.5);
    cairo_line_to(cr, x + 3, y - 1.5);
    cairo_stroke(cr);
}

// A recessed area: darker inside, shadow on the top and left, light on the bottom and right.
void Recess(cairo_t* cr, double x, double y, double w, double h, Rgb fill = Hex(0x101214)) {
    // The fill goes first because the one-pixel edges are translucent and blend with it. They lie
    // inside the given rectangle, so a 14-wide well leaves 12 clear pixels.
    Box(cr, x, y, w, h, fill);
    Box(cr, x, y, w, 1, Hex(0x000000), 0.9);
    Box(cr, x, y, 1, h, Hex(0x000000), 0.9);
    Box(cr, x, y + h - 1, w, 1, Hex(0xFFFFFF), 0.12);
    Box(cr, x + w - 1, y, 1, h, Hex(0xFFFFFF), 0.12);
}

// A three-frame strip: disabled, normal, checked or pressed.
enum Frame { Disabled, Normal, Checked };
using FrameArt = std::function<void(cairo_t*, double w, double h, Frame)>;

// Draws the common ground of the rectangular keys; the callers add text and light on top. A
// checked key swaps the bevel, dark above and left and light below and right, so it looks pushed
// in.
void KeyFace(cairo_t* cr, double w, double h, Frame frame) {
    if (frame == Disabled) {
        Box(cr, 0, 0, w, h, Hex(0x1E2023));
        Box(cr, 0, 0, w, 1, Hex(0x2C2F33));
        Box(cr, 0, h - 1, w, 1, Hex(0x111214));
        return;
    }
    cairo_pattern_t* face = cairo_pattern_create_linear(0, 0, 0, h);
    if (frame == Normal) {
        cairo_pattern_add_color_stop_rgb(face, 0, 0.30, 0.32, 0.34);
        cairo_pattern_add_color_stop_rgb(face, 1, 0.15, 0.16, 0.18);
    } else {
        cairo_pattern_add_color_stop_rgb(face, 0, 0.08, 0.09, 0.09);
        cairo_pattern_add_color_stop_rgb(face, 1, 0.16, 0.18, 0.15);
    }
    cairo_set_source(cr, face);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    if (frame == Normal) {
        Box(cr, 0, 0, w, 1, Hex(0x5C6166));
        Box(cr, 0, 0, 1, h, Hex(0x4A4E52));
        Box(cr, 0, h - 1, w, 1, Hex(0x08090A));
        Box(cr, w - 1, 0, 1, h, Hex(0x08090A));
    } else {
        Box(cr, 0, 0, w, 1, Hex(0x000000));
        Box(cr, 0, 0, 1, h, Hex(0x000000));
        Box(cr, 0, h - 1, w, 1, Hex(0x3A3E42));
        Box(cr, w - 1, 0, 1, h, Hex(0x3A3E42));
    }
}

// The lit bar along the bottom edge of a checked key.
void LitBar(cairo_t* cr, double w, double h, const Palette& p) {
    // An eighth of the width, but at least 3: 12.875 for a 103-wide key, 3 for anything up to 24.
    double inset = std::max(3.0, w / 8);
    Box(cr, inset, h - 4, w - 2 * inset, 2, p.accent);
    // The glow is painted after the bar and one pixel larger on every side, so it also tints the
    // bar itself.
    Box(cr, inset - 1, h - 5, w - 2 * inset + 2, 4, p.accentGlow, 0.35);
}

// Returns a drawing function that Strip calls once a frame. It holds copies of the caption and
// palette, so it does not depend on the arguments staying alive.
FrameArt Key(const std::string& caption, double size, const Palette& p = PanelA) {
    return [caption, size, p](cairo_t* cr, double w, double h, Frame frame) {
        KeyFace(cr, w, h, frame);
        Font(cr, size);
        Rgb text = frame == Disabled ? Hex(0x4A4E4A) : frame == Normal ? Hex(0xD8DCD2) : p.accent;
        double mid = frame == Checked ? h / 2 - 1.5 : h / 2;
        Caption(cr, caption, w / 2, mid, Align::Centre, text);
        if (frame == Checked)
            LitBar(cr, w, h, p);
    };
}

// A key with a main caption and a small unit under it.
FrameArt ValueKey(const std::string& value, const std::string& unit) {
    // The two lines sit 4 above and 6 below the middle: at 9.5 and 19.5 in a 27-high key, whose
    // lit bar starts at 23.
    return [value, unit](cairo_t* cr, double w, double h, Frame frame) {
        KeyFace(cr, w, h, frame);
        Rgb text = frame == Disabled ? Hex(0x4A4E4A)
                   : frame == Normal ? Hex(0xD8DCD2)
                                     : PanelA.accent;
        Font(cr, 12);
        Caption(cr, value, w / 2, h / 2 - 4, Align::Centre, text);
        Font(cr, 7, false);
        Caption(cr, unit, w / 2, h / 2 + 6, Align::Centre, text, 0.8);
        if (frame == Checked)
            LitBar(cr, w, h, PanelA);
    };
}

// Square switches: a LED window above the caption.
FrameArt Switch(const std::string& caption) {
    // With a caption the LED is a 2-pixel line under the text, four pixels in from each side;
    // without one it is an 8 by 6 block in the middle. It shows the checked state here in place of
    // LitBar.
    return [caption](cairo_t* cr, double w, double h, Frame frame) {
        KeyFace(cr, w, h, frame);
        Rgb led = frame == Checked ? PanelA.accent : Hex(0x24281E);
        if (frame == Disabled)
            led = Hex(0x1A1C1A);
        if (caption.empty()) {
            Box(cr, w / 2 - 4, h / 2 - 3, 8, 6, led);
            return;
        }
        Font(cr, 10);
        Rgb text = frame == Disabled ? Hex(0x4A4E4A)
                   : frame == Normal ? Hex(0xD8DCD2)
                                     : PanelA.accent;
        Caption(cr, caption, w / 2, h / 2 - 1, Align::Centre, text);
        Box(cr, 4, h - 4, w - 8, 2, led);
    };
}

// Round mute keys: red when engaged.
FrameArt Mute() {
    return [](cairo_t* cr, double w, double h, Frame frame) {
        // The strip has no alpha channel, so the corners around the disc get a solid ground.
        Box(cr, 0, 0, w, h, Hex(0x16181A));
        double cx = w / 2, cy = h / 2, r = w / 2 - 2;
        cairo_pattern_t* face = cairo_pattern_create_radial(cx - 4, cy - 5, 2, cx, cy, r);
        if (frame == Checked) {
            cairo_pattern_add_color_stop_rgb(face, 0, 1.0, 0.45, 0.35);
            cairo_pattern_add_color_stop_rgb(face, 1, 0.55, 0.05, 0.03);
        } else if (frame == Normal) {
            cairo_pattern_add_color_stop_rgb(face, 0, 0.42, 0.44, 0.45);
            cairo_pattern_add_color_stop_rgb(face, 1, 0.14, 0.15, 0.16);
        } else {
            cairo_pattern_add_color_stop_rgb(face, 0, 0.2, 0.21, 0.22);
            cairo_pattern_add_color_stop_rgb(face, 1, 0.1, 0.1, 0.11);
        }
        cairo_set_source(cr, face);
        cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
        cairo_fill(cr);
        cairo_pattern_destroy(face);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
        cairo_stroke(cr);
        Font(cr, 8);
        Rgb text = frame == Checked  ? Hex(0xFFF2E8)
                   : frame == Normal ? Hex(0xD8DCD2)
                                     : Hex(0x4A4E4A);
        Caption(cr, "MUTE", cx, cy, Align::Centre, text);
    };
}

// Lays the three frames side by side in the order of the Frame values, which is the order
// CBitmapPushButton expects. The caller owns the returned surface; Save destroys it.
cairo_surface_t* Strip(double frameW, double frameH, const FrameArt& art) {
    cairo_surface_t* s = cairo_image_surface_create(
        CAIRO_FORMAT_RGB24, static_cast<int>(3 * frameW), static_cast<int>(frameH));
    cairo_t* cr = cairo_create(s);
    for (int f = 0; f < 3; ++f) {
        cairo_save(cr);
        cairo_translate(cr, f * frameW, 0);
        // Each picture draws as if it were alone at 0, 0. The clip stops it from spilling into its
        // neighbour, and save and restore undo shift and clip before the next frame.
        cairo_rectangle(cr, 0, 0, frameW, frameH);
        cairo_clip(cr);
        art(cr, frameW, frameH, static_cast<Frame>(f));
        cairo_restore(cr);
    }
    cairo_destroy(cr);
    return s;
}

cairo_surface_t* Image(int w, int h, const std::function<void(cairo_t*)>& art) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(s);
    art(cr);
    cairo_destroy(cr);
    return s;
}

// Main window: the frame, the company mark, the page tabs' well and the connection lamp.
void MainWindow(cairo_t* cr, bool connected) {
    // Both connection states are drawn by the same steps, so the two pictures differ only in the
    // lamp and its text and can be swapped without the rest moving.
    Metal(cr, 500, 500, PanelA);
    Box(cr, 0, 0, 500, 1, Hex(0x5A5E62));
    Box(cr, 0, 0, 1, 500, Hex(0x4A4E52));
    Box(cr, 0, 499, 500, 1, Hex(0x000000));
    Box(cr, 499, 0, 1, 500, Hex(0x000000));
    for (auto [x, y] : {std::pair{9.0, 9.0}, {491.0, 491.0}, {9.0, 491.0}, {491.0, 40.0}})
        Screw(cr, x, y);
    Font(cr, 13);
    Engraved(cr, "TARNWICK", 24, 16, Align::Left, PanelA.engraving);
    Font(cr, 8, false);
    Engraved(cr, "AUDIO INTERFACE CONTROL", 104, 16, Align::Left, PanelA.dim);
    Recess(cr, 28, 26, 318, 21);
    Recess(cr, 13, 47, 474, 406, Hex(0x141618));
    // Connection lamp and text in the strip under the page.
    Rgb lamp = connected ? PanelA.accent : Hex(0xC0301E);
    cairo_pattern_t* glow = cairo_pattern_create_radial(34, 474, 1, 34, 474, 9);
    cairo_pattern_add_color_stop_rgba(glow, 0, lamp.r, lamp.g, lamp.b, 1);
    cairo_pattern_add_color_stop_rgba(glow, 1, lamp.r, lamp.g, lamp.b, 0);
    cairo_set_source(cr, glow);
    cairo_arc(cr, 34, 474, 9, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    Colour(cr, lamp);
    cairo_arc(cr, 34, 474, 4, 0, 2 * M_PI);
    cairo_fill(cr);
    Font(cr, 10);
    Engraved(cr, connected ? "DEVICE CONNECTED" : "NO DEVICE", 48, 474, Align::Left,
             connected ? PanelA.engraving : PanelA.dim);
}

// dB marks beside a scale from 0 (top) to -64 (bottom) over `height` pixels from `top`.
void Scale(cairo_t* cr, double x, double top, double height, Align align, const Palette& p) {
    Font(cr, 7, false);
    for (int db : {0, -6, -12, -18, -24, -36, -48, -64}) {
        // Linear in dB: with top 104 and height 241, -36 lands at 104 + 241 * 36 / 64 = 239.56,
        // drawn on row 240.
        double y = top + height * (-db) / 64.0;
        // x is the end nearest the meter: right-aligned marks have their tick from x - 4 to x and
        // their text ending at x - 6.
        double tick = align == Align::Right ? x - 4 : x;
        Box(cr, tick, std::round(y), 4, 1, p.dim);
        Caption(cr, std::to_string(db), align == Align::Right ? x - 6 : x + 6, y, align, p.dim);
    }
}

void LevelPage(cairo_t* cr) {
    const Palette& p = PanelA;
    Metal(cr, 470, 403, p);
    Font(cr, 11);
    Engraved(cr, "INPUT", 124, 22, Align::Centre, p.engraving);
    Engraved(cr, "OUTPUT", 330, 22, Align::Centre, p.engraving);
    Box(cr, 40, 34, 168, 1, p.dim);
    Box(cr, 262, 34, 190, 1, p.dim);
    Box(cr, 234, 20, 1, 370, Hex(0x000000), 0.6);
    Box(cr, 235, 20, 1, 370, Hex(0xFFFFFF), 0.08);
    // Readout windows behind the peak labels, meter wells and fader slots.
    for (int x : {51, 141, 276, 366})
        Recess(cr, x - 2, 63, 60, 25, Hex(0x000000));
    // Each well leaves a two-pixel margin around a 10 by 241 meter picture at x, 104. The scale
    // spans the same 241 pixels, so its marks match the meter's height.
    for (int x : {75, 164, 290, 381}) {
        Recess(cr, x - 2, 102, 14, 245, Hex(0x000000));
        Scale(cr, x - 4, 104, 241, Align::Right, p);
    }
    // Scale leaves its own smaller font set, so the size has to be chosen again here.
    Font(cr, 9);
    // Each label is centred 5 to the right of its well's x, the middle of a 10-pixel meter: 75
    // gives 80.
    for (auto [x, label] : {std::pair{80, "1"}, {169, "2"}, {295, "L"}, {386, "R"}})
        Engraved(cr, label, x, 52, Align::Centre, p.dim);
    Font(cr, 7, false);
    for (int x : {311, 401})
        Engraved(cr, "ATT", x + 9, 90, Align::Centre, p.dim);
}

void SettingsPage(cairo_t* cr, const Palette& p) {
    // Both products share this layout; the palette changes the colours and the grain, and through
    // the grain flag the mark at the foot.
    Metal(cr, 470, 403, p);
    Font(cr, 11);
    Engraved(cr, "BUFFER SIZE", 37, 40, Align::Left, p.engraving);
    Font(cr, 8, false);
    Engraved(cr, "SAMPLES PER PERIOD", 130, 40, Align::Left, p.dim);
    Recess(cr, 33, 51, 374, 35);
    Font(cr, 11);
    Engraved(cr, "SAMPLE RATE", 37, 127, Align::Left, p.engraving);
    Recess(cr, 33, 142, 405, 35);
    Engraved(cr, "ROUTING", 37, 190, Align::Left, p.engraving);
    Font(cr, 9);
    struct Row {
        int y;
        const char* label;
    };
    for (Row r : {Row{206, "INPUTS"},
                  {228, "WAVE OUT"},
                  {250, "ASIO OUT"},
                  {274, "INPUTS"},
                  {296, "WAVE OUT"},
                  {318, "ASIO OUT"}})
        Engraved(cr, r.label, 188, r.y, Align::Right, p.dim);
    Font(cr, 10);
    Engraved(cr, "TO WAVE", 280, 228, Align::Left, p.accent);
    Engraved(cr, "TO ASIO", 280, 296, Align::Left, p.accent);
    Box(cr, 270, 199, 1, 56, p.dim);
    Box(cr, 270, 267, 1, 56, p.dim);
    Recess(cr, 193, 194, 69, 68);
    Recess(cr, 193, 262, 69, 68);
    Font(cr, 8, false);
    Engraved(cr, "L  X  R", 228, 343, Align::Centre, p.dim);
    Engraved(cr, p.verticalGrain ? "ORLO" : "VARDEN A", 438, 388, Align::Right, p.dim);
}

void AboutPage(cairo_t* cr) {
    const Palette& p = PanelA;
    Metal(cr, 470, 403, p);
    Font(cr, 22);
    Engraved(cr, "TARNWICK", 235, 36, Align::Centre, p.engraving);
    Box(cr, 100, 56, 270, 1, p.dim);
    Font(cr, 10);
    for (auto [y, label] : {std::pair{86, "PRODUCT"}, {106, "VERSION"}, {127, "DEVICE RELEASE"}})
        Engraved(cr, label, 235, y, Align::Right, p.dim);
    Recess(cr, 241, 74, 125, 66, Hex(0x000000));
    Font(cr, 9, false);
    Engraved(cr, "Audio interface control panel", 235, 180, Align::Centre, p.dim);
}

// Meter wells: 32 LED segments from bottom (green) to top (red).
void Meter(cairo_t* cr, bool lit) {
    Box(cr, 0, 0, 10, 241, Hex(0x000000));
    // A segment takes 241 / 60 = 4.02 pixels: a one-pixel gap above and 3 coloured rows. The
    // lowest fills rows 238 to 240, the highest 1 to 3.
    const int segments = 60;
    for (int i = 0; i < segments; ++i) {
        double y = 241 - (i + 1) * 241.0 / segments;
        double level = static_cast<double>(i) / segments;
        // Compared as i / 60: segments 0 to 45 take the accent colour, 46 to 54 yellow and 55 to
        // 59 red.
        Rgb on = level > 0.9 ? Hex(0xFF3018) : level > 0.75 ? Hex(0xF0D000) : PanelA.accent;
        // Unlit segments keep 16 percent of their lit colour, so they still show when dark. Both
        // pictures share the geometry, which lets a slider lay the lit one over the other from any
        // row.
        Rgb off = {on.r * 0.16, on.g * 0.16, on.b * 0.16};
        Box(cr, 1, std::round(y) + 1, 8, std::round(241.0 / segments) - 1, lit ? on : off);
    }
}

// Fader slot on white, the transparent colour of the faders.
void FaderChannel(cairo_t* cr) {
    // The slot stays clear of pure white even in its light edges, which are white at 0.12 over
    // near-black, so a mask keyed on white leaves it whole.
    Box(cr, 0, 0, 19, 279, Hex(0xFFFFFF));
    Recess(cr, 7, 4, 5, 271, Hex(0x050505));
}

void FaderThumb(cairo_t* cr, bool active) {
    Box(cr, 0, 0, 19, 38, Hex(0xFFFFFF));
    cairo_pattern_t* cap = cairo_pattern_create_linear(0, 0, 0, 38);
    double top = active ? 0.62 : 0.5, bottom = active ? 0.3 : 0.2;
    cairo_pattern_add_color_stop_rgb(cap, 0, top, top, top * 1.02);
    cairo_pattern_add_color_stop_rgb(cap, 0.5, bottom, bottom, bottom);
    cairo_pattern_add_color_stop_rgb(cap, 1, top * 0.8, top * 0.8, top * 0.8);
    cairo_set_source(cr, cap);
    cairo_rectangle(cr, 1, 1, 17, 36);
    cairo_fill(cr);
    cairo_pattern_destroy(cap);
    Box(cr, 1, 1, 17, 1, Hex(0x000000), 0.0);
    Box(cr, 0, 0, 19, 1, Hex(0x101010));
    Box(cr, 0, 37, 19, 1, Hex(0x101010));
    Box(cr, 0, 0, 1, 38, Hex(0x101010));
    Box(cr, 18, 0, 1, 38, Hex(0x101010));
    // Rows 18 and 19 are the middle of the 38-pixel cap. The normal marker is slightly off pure
    // white, so a white key would not cut it out.
    Box(cr, 2, 18, 15, 2, active ? PanelA.accent : Hex(0xE8E8E8));
}

void Icon(cairo_t* cr) {
    // The icon surface carries alpha; clearing it leaves everything outside the disc transparent.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    Colour(cr, Hex(0x202326));
    cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
    cairo_fill(cr);
    Colour(cr, PanelA.accent);
    cairo_set_line_width(cr, 2);
    cairo_arc(cr, 16, 16, 14, 0, 2 * M_PI);
    cairo_stroke(cr);
    int heights[] = {8, 14, 18, 11};
    for (int i = 0; i < 4; ++i)
        Box(cr, 8 + i * 4.5, 24 - heights[i], 3, heights[i],
            i == 2 ? Hex(0xF0D000) : PanelA.accent);
}

// Takes ownership of the surface and destroys it whether or not the write worked. The file is
// named by the resource id alone; the folder has to exist.
bool Save(cairo_surface_t* s, const std::string& folder, int id) {
    std::string path = folder + "/" + std::to_string(id) + ".png";
    bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    if (!ok)
        std::fprintf(stderr, "vda_artwork: cannot write %s\n", path.c_str());
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    // Exit status: 2 for wrong arguments, 1 if any picture could not be written, 0 otherwise.
    if (argc != 3 || (std::string(argv[1]) != "A" && std::string(argv[1]) != "B")) {
        std::fprintf(stderr, "usage: vda_artwork <A|B> <output folder>\n");
        return 2;
    }
    bool productB = std::string(argv[1]) == "B";
    std::string out = argv[2];
    bool ok = true;
    // Save has to stand on the left of &&: the other way round, one failure would skip the later
    // pictures and leave their surfaces undestroyed.
    auto save = [&](int id, cairo_surface_t* s) { ok = Save(s, out, id) && ok; };

    save(IDB_MAIN_DISCONNECTED, Image(500, 500, [](cairo_t* cr) { MainWindow(cr, false); }));
    save(IDB_MAIN_CONNECTED, Image(500, 500, [](cairo_t* cr) { MainWindow(cr, true); }));
    save(IDB_PAGE_LEVEL, Strip(103, 19, Key("LEVEL METERS", 9)));
    save(IDB_PAGE_SETTINGS, Strip(103, 19, Key("SETTINGS", 9)));
    save(IDB_PAGE_ABOUT, Strip(103, 19, Key("ABOUT", 9)));
    save(IDB_ONTOP, Strip(31, 19, Key("T", 10)));
    save(IDB_MINIMISE, Strip(29, 19, Key("-", 12)));
    save(IDB_HIDE, Strip(29, 19, Key("X", 10)));
    save(IDB_ABOUT_BACKGROUND, Image(470, 403, AboutPage));
    save(IDB_LEVEL_BACKGROUND, Image(470, 403, LevelPage));
    // The one picture that depends on the product argument; the rest are the same for both.
    save(IDB_SETTING_BACKGROUND,
         Image(470, 403, [&](cairo_t* cr) { SettingsPage(cr, productB ? PanelB : PanelA); }));
    for (int id : {IDB_MUTE_OUT1, IDB_MUTE_OUT2, IDB_MUTE_IN1, IDB_MUTE_IN2})
        save(id, Strip(35, 35, Mute()));
    save(IDB_METER_CHANNEL, Image(10, 241, [](cairo_t* cr) { Meter(cr, false); }));
    save(IDB_METER_LIT, Image(10, 241, [](cairo_t* cr) { Meter(cr, true); }));
    save(IDB_FADER1_CHANNEL, Image(19, 279, FaderChannel));
    save(IDB_FADER2_CHANNEL, Image(19, 279, FaderChannel));
    save(IDB_FADER_THUMB, Image(19, 38, [](cairo_t* cr) { FaderThumb(cr, false); }));
    save(IDB_FADER_THUMB_ACTIVE, Image(19, 38, [](cairo_t* cr) { FaderThumb(cr, true); }));
    struct Valued {
        int id;
        const char* value;
        const char* unit;
        double width;
    };
    // The longest value gets a 66-pixel frame, so its strip is 198 wide instead of 180, and the
    // button showing it needs the matching frame width.
    for (Valued v : {Valued{IDB_RATE_44, "44.1", "kHz", 60},
                     {IDB_RATE_48, "48", "kHz", 60},
                     {IDB_RATE_88, "88.2", "kHz", 60},
                     {IDB_RATE_96, "96", "kHz", 60},
                     {IDB_RATE_176, "176.4", "kHz", 66},
                     {IDB_RATE_192, "192", "kHz", 60},
                     {IDB_LATENCY_10, "10", "ms", 60}})
        save(v.id, Strip(v.width, 27, ValueKey(v.value, v.unit)));
    // The first four latency keys show the period in samples of their rate family.
    struct Family {
        int ids[4];
        int frames[4];
    };
    // Frames double from family to family, so one column keeps the same time at twice the rate: 64
    // at 48 kHz, 128 at 96 and 256 at 192 are all 1.33 ms.
    for (Family f :
         {Family{{IDB_LATENCY_48_2, IDB_LATENCY_48_4, IDB_LATENCY_48_6, IDB_LATENCY_48_8},
                 {64, 128, 256, 512}},
          Family{{IDB_LATENCY_96_2, IDB_LATENCY_96_4, IDB_LATENCY_96_6, IDB_LATENCY_96_8},
                 {128, 256, 512, 1024}},
          Family{{IDB_LATENCY_192_2, IDB_LATENCY_192_4, IDB_LATENCY_192_6, IDB_LATENCY_192_8},
                 {256, 512, 1024, 2048}}})
        for (int i = 0; i < 4; ++i)
            save(f.ids[i], Strip(60, 27, ValueKey(std::to_string(f.frames[i]), "samples")));
    save(IDB_LOCK, Strip(171, 25, Key("RATE LOCK", 10)));
    save(IDB_RESET, Strip(177, 24, Key("RESET", 10)));
    save(IDB_ROUTE_L, Strip(19, 18, Switch("L")));
    save(IDB_ROUTE_R, Strip(19, 18, Switch("R")));
    save(IDB_ROUTE_X, Strip(19, 18, Switch("X")));
    save(IDB_ROUTE_ON, Strip(19, 18, Switch("")));

    // Not made through Image, because the icon needs ARGB32 and its alpha channel.
    cairo_surface_t* icon = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 32, 32);
    cairo_t* cr = cairo_create(icon);
    Icon(cr);
    cairo_destroy(cr);
    save(IDR_MAINFRAME, icon);
    // Let go of the font caches, so that a leak check sees only what the generator itself kept.
    cairo_debug_reset_static_data();
    // Comes after cairo has dropped its cached fonts, which can hold fontconfig data. Cairo itself
    // may only be reset once its surfaces and contexts are gone, as they are here.
    FcFini();
    return ok ? 0 : 1;
}
