/*
 * Keeps the table of live GDI objects that turns handles into pointers, and implements the
 * lifetime of bitmaps, fonts, DCs, icons and image lists. A handle is an object's address:
 * PublishObject makes it valid, the lookups test it against the table under a lock, and Retire
 * removes it before deleting the object. Fonts go through face substitution and fontconfig to a
 * cached cairo face. Drawing code gets a clipped and translated context from Dc::Begin and has to
 * destroy it, while PixelAt reads a surface directly.
 */
#include "GdiObjects.h"

#include <sim/Gdi.h>

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_set>

namespace sim::ui {

namespace {

std::mutex& LiveLock() {
    static std::mutex lock;
    return lock;
}

// Must be touched only with LiveLock held. As function-local statics, both the set and its lock
// are built on first use, so registration does not depend on the order of static initialisation.
std::unordered_set<const void*>& Live() {
    static std::unordered_set<const void*> live;
    return live;
}

// Face names the program asks for, mapped to the metric-compatible faces the machine has.
std::string MachineFace(const char* face) {
    static const std::map<std::string, std::string> substitutes = {
        {"arial", "Liberation Sans"},
        {"ms sans serif", "Liberation Sans"},
        {"ms shell dlg", "Liberation Sans"},
        {"", "Liberation Sans"},
    };
    // Only the lookup key is lowercased; a name without a substitute is returned as it was
    // spelled. The lambda takes unsigned char because tolower is undefined for negative values.
    std::string key(face);
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    auto found = substitutes.find(key);
    return found == substitutes.end() ? std::string(face) : found->second;
}

FcPattern* MatchFace(const std::string& family, int weight, bool italic) {
    // The caller destroys the returned pattern, which may be null. Both substitution steps have to
    // run before the match, since they fill in what the request leaves open.
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, weight >= FW_BOLD ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    return match;
}

// One cairo face per (family, weight class, italic), kept for the process's life like the
// system's font cache.
cairo_font_face_t* FaceFor(const std::string& family, int weight, bool italic) {
    static std::mutex lock;
    static std::map<std::tuple<std::string, bool, bool>, cairo_font_face_t*> faces;
    std::lock_guard guard(lock);
    // Weights fall into two classes split at FW_BOLD, so 400 and 500 share one face, and 700 and
    // 900 another.
    auto key = std::make_tuple(family, weight >= FW_BOLD, italic);
    auto found = faces.find(key);
    if (found != faces.end())
        return cairo_font_face_reference(found->second);
    FcPattern* match = MatchFace(family, weight, italic);
    cairo_font_face_t* face =
        match ? cairo_ft_font_face_create_for_pattern(match)
              : cairo_toy_font_face_create(family.c_str(), CAIRO_FONT_SLANT_NORMAL,
                                           CAIRO_FONT_WEIGHT_NORMAL);
    if (match)
        FcPatternDestroy(match);
    // The cache keeps the reference from creation for good and hands out an additional one, which
    // Font's destructor gives back.
    faces.emplace(key, face);
    return cairo_font_face_reference(face);
}

} // namespace

void* PublishObject(GdiObject* object) {
    std::lock_guard guard(LiveLock());
    Live().insert(object);
    return object;
}

void Retire(GdiObject* object) {
    {
        std::lock_guard guard(LiveLock());
        Live().erase(object);
    }
    // Deleted after the lock is released, because Dc's destructor calls Retire for its default
    // bitmap and std::mutex cannot be locked twice by one thread. Erasing first means no lookup
    // finds a half-destroyed object.
    delete object;
}

GdiObject* Lookup(const void* handle, GdiObject::Kind kind) {
    if (!handle)
        return nullptr;
    std::lock_guard guard(LiveLock());
    // The address is checked against the table before anything is read through it, so a stale
    // handle or a small integer, such as a colour index passed as a brush, gives null without
    // being dereferenced.
    if (!Live().count(handle))
        return nullptr;
    auto* object = static_cast<GdiObject*>(const_cast<void*>(handle));
    return object->kind == kind ? object : nullptr;
}

GdiObject* LookupAny(const void* handle) {
    if (!handle)
        return nullptr;
    std::lock_guard guard(LiveLock());
    if (!Live().count(handle))
        return nullptr;
    // Performs no kind test, so callers check `kind` before casting. The lock covers the table
    // only, so an object must not be retired on one thread while another is still using it.
    return static_cast<GdiObject*>(const_cast<void*>(handle));
}

std::size_t LiveGdiObjects() {
    std::lock_guard guard(LiveLock());
    std::size_t count = 0;
    // Skips process-wide stock objects. A memory DC adds two to the count, because its default
    // bitmap is registered as well.
    for (const void* handle : Live())
        if (!static_cast<const GdiObject*>(handle)->stock)
            ++count;
    return count;
}

// Monochrome bitmaps also use 32-bit RGB24 storage; the flag alone marks them, and transfers and
// size reports go by it.
Bitmap::Bitmap(int width, int height, bool mono)
    : GdiObject(Kind::Bitmap),
      surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)), monochrome(mono) {
    // New bitmaps are black, as GDI's are.
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
}

Bitmap::~Bitmap() {
    cairo_surface_destroy(surface);
}

Font::Font(const LOGFONTA& lf) : GdiObject(Kind::Font), logFont(lf) {
    // The caller's array may be full without a terminator, so one is forced before the name is
    // read as a string.
    logFont.lfFaceName[LF_FACESIZE - 1] = 0;
    face = FaceFor(MachineFace(logFont.lfFaceName), lf.lfWeight, lf.lfItalic != 0);
    // A positive height is the cell height (ascent + descent), a negative one the em height.
    double requested = lf.lfHeight == 0 ? 13.0 : std::abs(static_cast<double>(lf.lfHeight));
    size = requested;
    // Scales so that ascent plus descent equals the requested height. If the probe at 100 measures
    // 115, a height of 16 gives a size of about 13.9. A face that reports no height keeps the
    // requested value.
    if (lf.lfHeight > 0) {
        cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
        cairo_t* cr = cairo_create(scratch);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_set_font_options(cr, options);
        cairo_font_options_destroy(options);
        constexpr double probe = 100.0; // measured large, so no rounding creeps in
        cairo_set_font_face(cr, face);
        cairo_set_font_size(cr, probe);
        cairo_font_extents_t extents;
        cairo_font_extents(cr, &extents);
        if (extents.ascent + extents.descent > 0)
            size = requested * probe / (extents.ascent + extents.descent);
        cairo_destroy(cr);
        cairo_surface_destroy(scratch);
    }
}

Font::~Font() {
    cairo_font_face_destroy(face);
}

Dc::~Dc() {
    // The link is cleared before the default bitmap is retired, because the selected bitmap may be
    // that very one, and the reverse order would write to freed memory.
    if (bitmap)
        bitmap->selectedInto = nullptr;
    if (defaultBitmap)
        Retire(defaultBitmap);
}

cairo_t* Dc::Begin() const {
    cairo_surface_t* target = Target();
    if (!target)
        return nullptr;
    cairo_t* cr = cairo_create(target);
    // The clip is set before the translation, so it stays in surface coordinates however the
    // origin moves.
    if (clipped) {
        cairo_rectangle(cr, clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top);
        cairo_clip(cr);
    }
    cairo_translate(cr, OffsetX(), OffsetY());
    return cr;
}

ImageList::~ImageList() {
    for (cairo_surface_t* image : images)
        cairo_surface_destroy(image);
}

Icon::~Icon() {
    cairo_surface_destroy(surface);
}

void SetSourceColour(cairo_t* cr, COLORREF colour) {
    // Maps channels from 0..255 to cairo's 0..1 range; the top byte of `colour` is ignored.
    cairo_set_source_rgb(cr, GetRValue(colour) / 255.0, GetGValue(colour) / 255.0,
                         GetBValue(colour) / 255.0);
}

COLORREF PixelAt(cairo_surface_t* surface, int x, int y) {
    // Finishes pending drawing so that the bytes read below are current.
    cairo_surface_flush(surface);
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    if (x < 0 || y < 0 || x >= width || y >= height)
        return CLR_INVALID;
    const unsigned char* row =
        cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
    uint32_t pixel;
    // Assumes 4 bytes per pixel with red in bits 16 to 23, as in RGB24, and rebuilds a COLORREF,
    // which has red in the low byte.
    std::memcpy(&pixel, row + 4 * x, sizeof pixel);
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
}

std::string FontFileFor(const std::string& face, int weight) {
    FcPattern* match = MatchFace(MachineFace(face.c_str()), weight, false);
    std::string file;
    FcChar8* path = nullptr;
    // The path belongs to the pattern, so it is copied before the pattern is destroyed. Without a
    // match the result is an empty string.
    if (match && FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch)
        file = reinterpret_cast<const char*>(path);
    if (match)
        FcPatternDestroy(match);
    return file;
}

} // namespace sim::ui
