// Image lists: frames of one size cut from bitmaps, drawn with their transparency.
#include "GdiObjects.h"

#include <commctrl.h>

using namespace sim::ui;

// Keeps image lists as published GdiObjects; the calls that take a list resolve its handle again
// through As, so one that is no longer live gives FALSE, -1 or 0. ImageList_Add cuts a bitmap into
// cell-sized ARGB32 surfaces held by the list, and ImageList_Draw paints one of them through the
// context that the target DC's Begin makes. A frame's index is its position in the images vector,
// to which these functions only append.
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX* init) {
    return init && init->dwSize == sizeof(INITCOMMONCONTROLSEX);
}

HIMAGELIST ImageList_Create(int cx, int cy, UINT, int, int) {
    if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096)
        return nullptr;
    return static_cast<HIMAGELIST>(PublishObject(new ImageList(cx, cy)));
}

BOOL ImageList_Destroy(HIMAGELIST list) {
    ImageList* l = As<ImageList>(list);
    if (!l)
        return FALSE;
    Retire(l);
    return TRUE;
}

int ImageList_Add(HIMAGELIST list, HBITMAP image, HBITMAP mask) {
    ImageList* l = As<ImageList>(list);
    Bitmap* bitmap = As<Bitmap>(image);
    Bitmap* maskBitmap = mask ? As<Bitmap>(mask) : nullptr;
    if (!l || !bitmap || (mask && !maskBitmap))
        return -1;
    int width = cairo_image_surface_get_width(bitmap->surface);
    int height = cairo_image_surface_get_height(bitmap->surface);
    // The division drops a partial last column: a 70-pixel strip with 16-pixel cells gives 4
    // frames and ignores 6 pixels. A strip narrower than one cell gives 0 and is refused.
    int frames = width / l->cx;
    if (frames == 0 || height < l->cy)
        return -1;
    int first = static_cast<int>(l->images.size());
    for (int i = 0; i < frames; ++i) {
        cairo_surface_t* frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, l->cx, l->cy);
        cairo_t* cr = cairo_create(frame);
        // Shifts the strip left so that frame i lands at x 0; with 16-pixel cells frame 2 uses
        // -32.
        cairo_set_source_surface(cr, bitmap->surface, -i * l->cx, 0);
        if (maskBitmap) {
            // White in the mask is transparent: paint the image where the mask is black.
            cairo_surface_t* alpha = cairo_image_surface_create(CAIRO_FORMAT_A8, l->cx, l->cy);
            // Cairo needs a flush before its pixels are written directly and a mark_dirty
            // afterwards, or it may paint from stale contents.
            cairo_surface_flush(alpha);
            unsigned char* data = cairo_image_surface_get_data(alpha);
            // Cairo may pad its rows, so they are addressed by stride and not by cx.
            int stride = cairo_image_surface_get_stride(alpha);
            for (int y = 0; y < l->cy; ++y)
                for (int x = 0; x < l->cx; ++x)
                    data[y * stride + x] =
                        PixelAt(maskBitmap->surface, i * l->cx + x, y) == RGB(255, 255, 255) ? 0
                                                                                             : 255;
            cairo_surface_mark_dirty(alpha);
            cairo_mask_surface(cr, alpha, 0, 0);
            cairo_surface_destroy(alpha);
        } else {
            cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
            cairo_paint(cr);
        }
        cairo_destroy(cr);
        l->images.push_back(frame);
    }
    // A list of 3 frames that gains 4 returns 3.
    return first;
}

int ImageList_GetImageCount(HIMAGELIST list) {
    ImageList* l = As<ImageList>(list);
    return l ? static_cast<int>(l->images.size()) : 0;
}

BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy) {
    ImageList* l = As<ImageList>(list);
    if (!l || !cx || !cy)
        return FALSE;
    *cx = l->cx;
    *cy = l->cy;
    return TRUE;
}

BOOL ImageList_Draw(HIMAGELIST list, int index, HDC hdc, int x, int y, UINT) {
    ImageList* l = As<ImageList>(list);
    Dc* dc = As<Dc>(hdc);
    if (!l || !dc || index < 0 || index >= static_cast<int>(l->images.size()))
        return FALSE;
    cairo_t* cr = dc->Begin();
    if (!cr)
        return FALSE;
    cairo_set_source_surface(cr, l->images[static_cast<std::size_t>(index)], x, y);
    cairo_paint(cr);
    cairo_destroy(cr);
    return TRUE;
}
