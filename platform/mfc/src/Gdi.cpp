// GDI wrappers, strings and image lists.
#include <afxwin.h>

#include <cstdio>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Wrappers for handles the program did not create itself, kept per thread like the
// framework's temporary objects.
template <typename T, typename H> T* TemporaryFor(H handle) {
    // Each wrapper type gets its own table on each thread. The table owns the wrappers, so callers
    // must not delete the pointer they receive.
    thread_local std::map<H, std::unique_ptr<T>> temporaries;
    if (!handle)
        return nullptr;
    // Asking again for the same handle on the same thread yields the same wrapper.
    auto& slot = temporaries[handle];
    if (!slot) {
        slot = std::make_unique<T>();
        // Menus keep their handle in m_hMenu and are not GDI objects, so the member is picked at
        // compile time.
        if constexpr (std::is_base_of_v<CMenu, T>)
            slot->m_hMenu = handle;
        else
            slot->m_hObject = handle;
    }
    return slot.get();
}

} // namespace

void CString::Format(LPCSTR format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it uses up its va_list, hence the copy. "%d items" with 12
    // gives 8, so the buffer gets 9 bytes with the terminator; a negative length leaves one zero
    // byte and an empty string.
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::vector<char> buffer(length > 0 ? static_cast<std::size_t>(length) + 1 : 1);
    std::vsnprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    // The text changes only after formatting is done, so an argument may point into this string's
    // own old text.
    text_.assign(buffer.data());
}

BOOL CString::LoadString(UINT id) {
    char buffer[1024];
    // A text longer than 1023 characters is cut to fit. For an id that is not found the length is
    // 0, which empties the string and returns FALSE.
    int length = ::LoadStringA(AfxGetInstanceHandle(), id, buffer, sizeof buffer);
    text_.assign(buffer, static_cast<std::size_t>(length));
    return length > 0;
}

CGdiObject::~CGdiObject() {
    DeleteObject();
}

// From here on the destructor deletes the handle. Refusing null lets the creating methods pass a
// failed GDI call straight in and return FALSE.
BOOL CGdiObject::Attach(HGDIOBJ object) {
    if (m_hObject || !object)
        return FALSE;
    m_hObject = object;
    return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ object = m_hObject;
    m_hObject = nullptr;
    return object;
}

BOOL CGdiObject::DeleteObject() {
    if (!m_hObject)
        return FALSE;
    // Detach clears the member first, so the handle is given up even when GDI refuses to delete
    // it, and the destructor does not try again.
    return ::DeleteObject(Detach());
}

BOOL CBitmap::LoadBitmap(UINT id) {
    return Attach(::LoadBitmapA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id)));
}

BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
    return dc && Attach(::CreateCompatibleBitmap(dc->GetSafeHdc(), width, height));
}

int CBitmap::GetBitmap(BITMAP* info) const {
    return ::GetObjectA(m_hObject, sizeof(BITMAP), info);
}

// Temporary wrappers leave their handle alone: they are detached before they are dropped, and
// the per-thread table lives as long as the thread.
CBitmap* CBitmap::FromHandle(HBITMAP bitmap) {
    struct Wrapper : CBitmap {
        // This runs before ~CGdiObject, which would otherwise delete a handle that belongs to
        // someone else.
        ~Wrapper() override { Detach(); }
    };
    return TemporaryFor<Wrapper>(bitmap);
}

BOOL CBrush::CreateSolidBrush(COLORREF colour) {
    return Attach(::CreateSolidBrush(colour));
}

BOOL CFont::CreateFont(int height, int width, int escapement, int orientation, int weight,
                       BYTE italic, BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision,
                       BYTE clipPrecision, BYTE quality, BYTE pitchAndFamily, LPCSTR faceName) {
    return Attach(::CreateFontA(height, width, escapement, orientation, weight, italic, underline,
                                strikeOut, charSet, outPrecision, clipPrecision, quality,
                                pitchAndFamily, faceName));
}

CFont* CFont::FromHandle(HFONT font) {
    struct Wrapper : CFont {
        ~Wrapper() override { Detach(); }
    };
    return TemporaryFor<Wrapper>(font);
}

// The derived paint and client contexts clear m_hDC in their own destructors, so DeleteDC is not
// called on a context that came from BeginPaint or GetDC.
CDC::~CDC() {
    if (m_hDC)
        ::DeleteDC(m_hDC);
}

BOOL CDC::CreateCompatibleDC(CDC* dc) {
    if (m_hDC)
        return FALSE;
    // Without a source context, the new one is compatible with the screen.
    m_hDC = ::CreateCompatibleDC(dc ? dc->GetSafeHdc() : nullptr);
    return m_hDC != nullptr;
}

BOOL CDC::DeleteDC() {
    if (!m_hDC)
        return FALSE;
    return ::DeleteDC(Detach());
}

BOOL CDC::Attach(HDC hdc) {
    if (m_hDC || !hdc)
        return FALSE;
    m_hDC = hdc;
    return TRUE;
}

HDC CDC::Detach() {
    HDC hdc = m_hDC;
    m_hDC = nullptr;
    return hdc;
}

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    // The result is a temporary wrapper around the previous handle, not the CBitmap the program
    // once selected. Callers keep it to select it back before they delete their own bitmap. A null
    // argument selects nothing and returns null.
    HGDIOBJ previous = ::SelectObject(m_hDC, bitmap ? bitmap->GetSafeHandle() : nullptr);
    return CBitmap::FromHandle(static_cast<HBITMAP>(previous));
}

CFont* CDC::SelectObject(CFont* font) {
    HGDIOBJ previous = ::SelectObject(m_hDC, font ? font->GetSafeHandle() : nullptr);
    return CFont::FromHandle(static_cast<HFONT>(previous));
}

BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int x1, int y1, DWORD rop) {
    return source && ::BitBlt(m_hDC, x, y, width, height, source->GetSafeHdc(), x1, y1, rop);
}

void CDC::FillRect(LPCRECT rect, CBrush* brush) {
    ::FillRect(m_hDC, rect, brush ? static_cast<HBRUSH>(brush->GetSafeHandle()) : nullptr);
}

void CDC::FillSolidRect(LPCRECT rect, COLORREF colour) {
    // The brush lasts for this one call and its destructor deletes it.
    CBrush brush(colour);
    FillRect(rect, &brush);
}

CPoint CDC::SetViewportOrg(int x, int y) {
    // The old origin is returned so that the caller can restore it after drawing.
    POINT previous{0, 0};
    ::SetViewportOrgEx(m_hDC, x, y, &previous);
    return CPoint(previous);
}

CPaintDC::CPaintDC(CWnd* window) : window_(window ? window->GetSafeHwnd() : nullptr) {
    // BeginPaint also validates the update region; without it Windows would keep sending WM_PAINT.
    // The object therefore belongs in a WM_PAINT handler.
    m_hDC = ::BeginPaint(window_, &m_ps);
}

CPaintDC::~CPaintDC() {
    ::EndPaint(window_, &m_ps);
    m_hDC = nullptr; // EndPaint released it
}

CClientDC::CClientDC(CWnd* window) : window_(window ? window->GetSafeHwnd() : nullptr) {
    // A null window gives the context of the whole screen.
    m_hDC = ::GetDC(window_);
}

CClientDC::~CClientDC() {
    ::ReleaseDC(window_, m_hDC);
    m_hDC = nullptr;
}

CImageList::~CImageList() {
    DeleteImageList();
}

BOOL CImageList::Create(int cx, int cy, UINT flags, int initial, int grow) {
    if (m_hImageList)
        return FALSE;
    m_hImageList = ::ImageList_Create(cx, cy, flags, initial, grow);
    return m_hImageList != nullptr;
}

int CImageList::Add(CBitmap* bitmap, CBitmap* mask) {
    if (!bitmap)
        return -1;
    // The image list copies the pixels, so the caller still owns both bitmaps. The result is the
    // index of the first new image, or -1.
    return ::ImageList_Add(m_hImageList, static_cast<HBITMAP>(bitmap->GetSafeHandle()),
                           mask ? static_cast<HBITMAP>(mask->GetSafeHandle()) : nullptr);
}

BOOL CImageList::Draw(CDC* dc, int image, POINT at, UINT style) {
    return ::ImageList_Draw(m_hImageList, image, dc->GetSafeHdc(), at.x, at.y, style);
}

BOOL CImageList::DeleteImageList() {
    if (!m_hImageList)
        return FALSE;
    BOOL done = ::ImageList_Destroy(m_hImageList);
    m_hImageList = nullptr;
    return done;
}

CMenu::~CMenu() {
    DestroyMenu();
}

BOOL CMenu::LoadMenu(UINT id) {
    if (m_hMenu)
        return FALSE;
    m_hMenu = ::LoadMenuA(AfxGetInstanceHandle(), MAKEINTRESOURCEA(id));
    return m_hMenu != nullptr;
}

BOOL CMenu::DestroyMenu() {
    if (!m_hMenu)
        return FALSE;
    BOOL done = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    return done;
}

CMenu* CMenu::GetSubMenu(int position) const {
    // The submenu belongs to its parent menu, so it comes back in a wrapper that does not destroy
    // it; a position without a submenu gives null.
    return FromHandle(::GetSubMenu(m_hMenu, position));
}

BOOL CMenu::TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect) {
    // With TPM_RETURNCMD in the flags, the result is the chosen command's id, or 0 if none was
    // chosen, rather than a plain success value.
    return ::TrackPopupMenu(m_hMenu, flags, x, y, 0, owner ? owner->GetSafeHwnd() : nullptr, rect);
}

CMenu* CMenu::FromHandle(HMENU menu) {
    struct Wrapper : CMenu {
        // ~CMenu runs next and finds no menu to destroy.
        ~Wrapper() { m_hMenu = nullptr; }
    };
    return TemporaryFor<Wrapper>(menu);
}
