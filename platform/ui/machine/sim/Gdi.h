// The machine's side of GDI: device contexts over window surfaces, screenshots, and counts for
// leak checks.
#pragma once

#include <windef.h>

#include <cairo.h>

#include <cstddef>
#include <span>
#include <string>

namespace sim::ui {

// A device context drawing into `surface` with its origin at `origin` (surface pixels) and
// everything outside `clip` (surface pixels) left alone. DeleteDC releases it; the surface
// stays the caller's.
HDC CreateSurfaceDc(cairo_surface_t* surface, POINT origin, RECT clip);

// The pixels of a bitmap (RGB24, or the 1-bit colours black and white stored as RGB24).
cairo_surface_t* BitmapSurface(HBITMAP bitmap);

// One pixel of an image surface; CLR_INVALID outside it.
COLORREF PixelAt(cairo_surface_t* surface, int x, int y);

// A new RGB24 surface holding a copy of a DC's current target.
cairo_surface_t* CopyDcSurface(HDC hdc);

// PNG of a surface or bitmap; false (and nothing left behind) when it cannot be written.
bool WritePng(cairo_surface_t* surface, const std::string& path);
bool WritePng(HBITMAP bitmap, const std::string& path);

// GDI objects (bitmaps, brushes, fonts, DCs, image lists, icons) not yet deleted.
std::size_t LiveGdiObjects();

// The font file fontconfig chooses for a face name, to prove the face mapping.
std::string FontFileFor(const std::string& face, int weight);

} // namespace sim::ui
