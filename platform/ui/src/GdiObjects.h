// GDI's objects behind their handles. Every handle is checked against the live set before use,
// so a stale or forged handle is refused instead of followed.
#pragma once

#include <windef.h>
#include <wingdi.h>

#include <cairo.h>
#include <sim/Gdi.h>

#include <string>
#include <vector>

namespace sim::ui {

struct GdiObject {
    enum class Kind { Bitmap, Brush, Font, Dc, ImageList, Icon };
    explicit GdiObject(Kind k) : kind(k) {}
    virtual ~GdiObject() = default;
    Kind kind;
    bool stock = false;
};

struct Dc;

struct Bitmap : GdiObject {
    Bitmap(int width, int height, bool mono);
    ~Bitmap() override;
    cairo_surface_t* surface;
    bool monochrome;
    Dc* selectedInto = nullptr;
};

struct Brush : GdiObject {
    explicit Brush(COLORREF c) : GdiObject(Kind::Brush), colour(c) {}
    COLORREF colour;
};

struct Font : GdiObject {
    explicit Font(const LOGFONTA& lf);
    ~Font() override;
    LOGFONTA logFont;
    cairo_font_face_t* face;
    double size; // cairo font size giving the requested GDI height
};

struct Dc : GdiObject {
    Dc() : GdiObject(Kind::Dc) {}
    ~Dc() override;
    // A memory DC draws into its selected bitmap; a surface DC into a window's surface.
    Bitmap* bitmap = nullptr;
    Bitmap* defaultBitmap = nullptr; // the 1 × 1 monochrome bitmap a memory DC starts with
    cairo_surface_t* windowSurface = nullptr;
    POINT origin{0, 0};   // where the DC's device space starts in the target
    POINT viewport{0, 0}; // SetViewportOrgEx, within the device space
    RECT clip{0, 0, 0, 0};
    bool clipped = false;
    Brush* brush = nullptr;
    Font* font = nullptr;
    COLORREF textColour = 0;
    COLORREF bkColour = 0xFFFFFF;
    int bkMode = OPAQUE;

    cairo_surface_t* Target() const { return bitmap ? bitmap->surface : windowSurface; }
    bool Monochrome() const { return bitmap && bitmap->monochrome; }
    int OffsetX() const { return origin.x + viewport.x; }
    int OffsetY() const { return origin.y + viewport.y; }
    // A cairo context on the target, translated to the origin and clipped; null without target.
    cairo_t* Begin() const;
};

struct ImageList : GdiObject {
    ImageList(int w, int h) : GdiObject(Kind::ImageList), cx(w), cy(h) {}
    ~ImageList() override;
    int cx, cy;
    std::vector<cairo_surface_t*> images; // ARGB32, cx × cy each
};

struct Icon : GdiObject {
    explicit Icon(cairo_surface_t* s) : GdiObject(Kind::Icon), surface(s) {}
    ~Icon() override;
    cairo_surface_t* surface; // ARGB32
};

// Registers an object as live and returns it as its handle type.
template <typename H> H Publish(GdiObject* object);
void Retire(GdiObject* object);
GdiObject* Lookup(const void* handle, GdiObject::Kind kind);
GdiObject* LookupAny(const void* handle);
template <typename T> T* As(const void* handle);

template <> inline Bitmap* As<Bitmap>(const void* h) {
    return static_cast<Bitmap*>(Lookup(h, GdiObject::Kind::Bitmap));
}
template <> inline Brush* As<Brush>(const void* h) {
    return static_cast<Brush*>(Lookup(h, GdiObject::Kind::Brush));
}
template <> inline Font* As<Font>(const void* h) {
    return static_cast<Font*>(Lookup(h, GdiObject::Kind::Font));
}
template <> inline Dc* As<Dc>(const void* h) {
    return static_cast<Dc*>(Lookup(h, GdiObject::Kind::Dc));
}
template <> inline ImageList* As<ImageList>(const void* h) {
    return static_cast<ImageList*>(Lookup(h, GdiObject::Kind::ImageList));
}
template <> inline Icon* As<Icon>(const void* h) {
    return static_cast<Icon*>(Lookup(h, GdiObject::Kind::Icon));
}

void* PublishObject(GdiObject* object);
template <typename H> H Publish(GdiObject* object) {
    return static_cast<H>(PublishObject(object));
}

// GDI colours as cairo sources.
void SetSourceColour(cairo_t* cr, COLORREF colour);

} // namespace sim::ui
