// The program's bitmap, icon and string resources, and icons.
#include "GdiObjects.h"

#include <sim/Resources.h>
#include <winuser.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using namespace sim::ui;

namespace {

// Holds the program's resources in maps by numeric id behind one lock; the Add functions store
// them and the loading functions copy them out. Bitmaps and icons stay as PNG bytes and are
// decoded on each load, so every handle has a surface of its own that ClearResources does not
// touch. DrawIcon and DestroyIcon work on the published Icon objects and do not need the table.
struct ResourceTable {
    std::mutex lock;
    std::map<UINT, std::vector<unsigned char>> bitmaps;
    std::map<UINT, std::vector<unsigned char>> icons;
    std::map<UINT, std::string> strings;
    std::map<UINT, std::vector<sim::ui::MenuTemplate>> menus;
    std::map<UINT, sim::ui::DialogTemplate> dialogs;
};

// A local static is built on first use, so the table is ready even for static initialisers in
// other source files.
ResourceTable& Table() {
    static ResourceTable table;
    return table;
}

// Cairo calls Read repeatedly while it decodes, and offset carries the position from one call to
// the next. The bytes are borrowed and must not change meanwhile, which Decode ensures by holding
// the table's lock.
struct PngReader {
    const std::vector<unsigned char>* bytes;
    std::size_t offset = 0;
    static cairo_status_t Read(void* closure, unsigned char* data, unsigned int length) {
        auto* reader = static_cast<PngReader*>(closure);
        // A read is refused whole when fewer bytes remain. The offset never passes the size, so
        // the subtraction cannot wrap.
        if (reader->bytes->size() - reader->offset < length)
            return CAIRO_STATUS_READ_ERROR;
        std::memcpy(data, reader->bytes->data() + reader->offset, length);
        reader->offset += length;
        return CAIRO_STATUS_SUCCESS;
    }
};

// Decodes a stored PNG; null when the id is absent or the image does not decode.
cairo_surface_t* Decode(std::map<UINT, std::vector<unsigned char>>& images, LPCSTR name) {
    if (!IS_INTRESOURCE(name))
        return nullptr; // the program names every resource by number
    // The pointer's value is the id itself, so it is converted and not dereferenced.
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(name));
    // images refers to a map inside the table, so the lock has to cover the lookup and the whole
    // decode.
    std::lock_guard guard(Table().lock);
    auto found = images.find(id);
    if (found == images.end())
        return nullptr;
    PngReader reader{&found->second};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(PngReader::Read, &reader);
    // Cairo reports failure through an error surface and not through null, so the status must be
    // checked before the surface is used.
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return nullptr;
    }
    return surface;
}

} // namespace

namespace sim::ui {

// Adding an id again replaces its bytes; bitmaps already loaded from it keep their pixels.
void AddBitmapResource(UINT id, std::span<const unsigned char> png) {
    std::lock_guard guard(Table().lock);
    Table().bitmaps[id].assign(png.begin(), png.end());
}

void AddIconResource(UINT id, std::span<const unsigned char> png) {
    std::lock_guard guard(Table().lock);
    Table().icons[id].assign(png.begin(), png.end());
}

void AddStringResource(UINT id, std::string text) {
    std::lock_guard guard(Table().lock);
    Table().strings[id] = std::move(text);
}

void AddMenuResource(UINT id, std::vector<MenuTemplate> items) {
    std::lock_guard guard(Table().lock);
    Table().menus[id] = std::move(items);
}

// An unknown id and a menu without items look the same to the caller, and LoadMenuA refuses both.
std::vector<MenuTemplate> MenuResource(UINT id) {
    std::lock_guard guard(Table().lock);
    auto found = Table().menus.find(id);
    return found == Table().menus.end() ? std::vector<MenuTemplate>{} : found->second;
}

void AddDialogResource(UINT id, DialogTemplate dialog) {
    std::lock_guard guard(Table().lock);
    Table().dialogs[id] = std::move(dialog);
}

bool DialogResource(UINT id, DialogTemplate* dialog) {
    std::lock_guard guard(Table().lock);
    auto found = Table().dialogs.find(id);
    if (found == Table().dialogs.end())
        return false;
    *dialog = found->second;
    return true;
}

void ClearResources() {
    std::lock_guard guard(Table().lock);
    Table().dialogs.clear();
    Table().menus.clear();
    Table().bitmaps.clear();
    Table().icons.clear();
    Table().strings.clear();
}

} // namespace sim::ui

HBITMAP LoadBitmapA(HINSTANCE, LPCSTR name) {
    cairo_surface_t* image = Decode(Table().bitmaps, name);
    if (!image)
        return nullptr;
    // The image is copied into the surface that belongs to the new Bitmap and then released,
    // whereas LoadIconA hands the decoded surface itself to the Icon.
    auto* bitmap = new Bitmap(cairo_image_surface_get_width(image),
                              cairo_image_surface_get_height(image), false);
    cairo_t* cr = cairo_create(bitmap->surface);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(image);
    return Publish<HBITMAP>(bitmap);
}

HICON LoadIconA(HINSTANCE, LPCSTR name) {
    cairo_surface_t* image = Decode(Table().icons, name);
    return image ? Publish<HICON>(new Icon(image)) : nullptr;
}

// The requested size and flags are ignored, so images keep their stored size. Types other than
// bitmap and icon give null.
HANDLE LoadImageA(HINSTANCE instance, LPCSTR name, UINT type, int, int, UINT) {
    if (type == IMAGE_BITMAP)
        return LoadBitmapA(instance, name);
    if (type == IMAGE_ICON)
        return LoadIconA(instance, name);
    return nullptr;
}

int LoadStringA(HINSTANCE, UINT id, LPSTR buffer, int bufferMax) {
    if (!buffer || bufferMax <= 0)
        return 0;
    std::lock_guard guard(Table().lock);
    auto found = Table().strings.find(id);
    if (found == Table().strings.end()) {
        buffer[0] = 0;
        return 0;
    }
    // One byte is kept for the terminator: a 10-character string in a buffer of 5 is cut to 4
    // characters, and 4 is returned.
    std::size_t n = std::min(found->second.size(), static_cast<std::size_t>(bufferMax - 1));
    std::memcpy(buffer, found->second.data(), n);
    buffer[n] = 0;
    return static_cast<int>(n);
}

BOOL DrawIcon(HDC hdc, int x, int y, HICON icon) {
    Icon* i = As<Icon>(icon);
    Dc* dc = As<Dc>(hdc);
    // A dead icon, a dead DC and a DC without a target all leave cr null and share the one failure
    // exit.
    cairo_t* cr = i && dc ? dc->Begin() : nullptr;
    if (!cr)
        return FALSE;
    cairo_set_source_surface(cr, i->surface, x, y);
    cairo_paint(cr);
    cairo_destroy(cr);
    return TRUE;
}

BOOL DestroyIcon(HICON icon) {
    Icon* i = As<Icon>(icon);
    if (!i)
        return FALSE;
    Retire(i);
    return TRUE;
}
