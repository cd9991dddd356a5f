// The application framework the control panel is written in: applications, windows with
// message maps, dialogs with data exchange, buttons and statics, and GDI wrappers.
#pragma once

#include <windows.h>
#include <winuser.h>
#include <commctrl.h>

#include <cstdarg>
#include <string>

// ---------------------------------------------------------------------------------------------
// Strings and geometry.

class CString {
public:
    CString() = default;
    // A null pointer becomes the empty string, because std::string must not be built from null.
    // Assignment, appending and comparison below treat null the same way.
    CString(LPCSTR text) : text_(text ? text : "") {}
    CString(const std::string& text) : text_(text) {}
    // The pointer belongs to the string and is good until the string is changed or destroyed. The
    // conversion does not happen for arguments passed through the ellipsis of Format, so a CString
    // given there needs an explicit cast to LPCSTR.
    operator LPCSTR() const { return text_.c_str(); }
    int GetLength() const { return static_cast<int>(text_.size()); }
    BOOL IsEmpty() const { return text_.empty(); }
    void Empty() { text_.clear(); }
    void Format(LPCSTR format, ...);
    BOOL LoadString(UINT id);
    CString& operator=(LPCSTR text) {
        text_ = text ? text : "";
        return *this;
    }
    CString& operator+=(LPCSTR text) {
        text_ += text ? text : "";
        return *this;
    }
    bool operator==(LPCSTR text) const { return text_ == (text ? text : ""); }
    const std::string& Str() const { return text_; }

private:
    std::string text_;
};

// Adds no data to POINT, so the object can be passed wherever the Windows API takes a POINT or a
// pointer to one. CSize and CRect are built on the same idea.
class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x0, int y0) : POINT{x0, y0} {}
    CPoint(POINT p) : POINT(p) {}
    // Unpacks the position of a mouse message: x in the low word, y in the high word. The casts to
    // SHORT keep the sign, so a low word of 0xFFFF gives x = -1 and not 65535, which matters when
    // the mouse is captured and moves left of or above the window. Explicit, so that a plain
    // integer does not turn into a point unnoticed.
    explicit CPoint(LPARAM lParam)
        : POINT{static_cast<SHORT>(LOWORD(lParam)), static_cast<SHORT>(HIWORD(lParam))} {}
};

class CSize : public SIZE {
public:
    CSize() : SIZE{0, 0} {}
    CSize(int cx0, int cy0) : SIZE{cx0, cy0} {}
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(int l, int t, int r, int b) : RECT{l, t, r, b} {}
    CRect(const RECT& r) : RECT(r) {}
    CRect(POINT p, SIZE s) : RECT{p.x, p.y, p.x + s.cx, p.y + s.cy} {}
    // The right and bottom edges lie just outside the rectangle, so no 1 is added: CRect(10, 20,
    // 110, 70) is 100 wide and 50 high. The result is negative when the edges are swapped.
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    CPoint TopLeft() const { return CPoint(left, top); }
    // Integer division drops the half: CRect(0, 0, 5, 5) has its centre at (2, 2).
    CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    // The left and top edges count as inside, the right and bottom edges do not, so adjoining
    // rectangles do not both claim a point on their common edge.
    BOOL PtInRect(POINT p) const { return ::PtInRect(this, p); }
    BOOL IsRectEmpty() const { return ::IsRectEmpty(this); }
    void OffsetRect(int dx, int dy) { ::OffsetRect(this, dx, dy); }
    // Moves each side inwards by negating the amounts for InflateRect: (10, 10, 50, 50) deflated
    // by 5 and 5 becomes (15, 15, 45, 45).
    void DeflateRect(int dx, int dy) { ::InflateRect(this, -dx, -dy); }
    void InflateRect(int dx, int dy) { ::InflateRect(this, dx, dy); }
    // Lets a CRect be passed without & to functions that fill in or change a rectangle; the const
    // version below serves those that just read one.
    operator LPRECT() { return this; }
    operator LPCRECT() const { return this; }
};

// ---------------------------------------------------------------------------------------------
// GDI wrappers. An object owns its handle unless it was only wrapped (FromHandle).

class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject();
    // Copying is ruled out because two objects would then own one handle and both try to delete
    // it. Pass these objects by pointer or reference.
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;
    HGDIOBJ m_hObject = nullptr;
    BOOL Attach(HGDIOBJ object);
    HGDIOBJ Detach();
    BOOL DeleteObject();
    HGDIOBJ GetSafeHandle() const { return m_hObject; }
};

class CBitmap : public CGdiObject {
public:
    BOOL LoadBitmap(UINT id);
    // Writing "class CDC" here also declares the name, which is defined further down.
    BOOL CreateCompatibleBitmap(class CDC* dc, int width, int height);
    int GetBitmap(BITMAP* info) const;
    // The cast is unchecked: Attach accepts any kind of GDI object, so the caller must see to it
    // that this one holds a bitmap.
    operator HBITMAP() const { return static_cast<HBITMAP>(m_hObject); }
    static CBitmap* FromHandle(HBITMAP bitmap);
};

class CBrush : public CGdiObject {
public:
    CBrush() = default;
    // The result of CreateSolidBrush is dropped, so code that must know whether the brush exists
    // has to test the handle afterwards.
    explicit CBrush(COLORREF colour) { CreateSolidBrush(colour); }
    BOOL CreateSolidBrush(COLORREF colour);
    operator HBRUSH() const { return static_cast<HBRUSH>(m_hObject); }
};

class CFont : public CGdiObject {
public:
    BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                    BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision,
                    BYTE clipPrecision, BYTE quality, BYTE pitchAndFamily, LPCSTR faceName);
    operator HFONT() const { return static_cast<HFONT>(m_hObject); }
    static CFont* FromHandle(HFONT font);
};

class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    // Not copyable, for the same reason as CGdiObject: one device context must not end up with two
    // owners.
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;
    HDC m_hDC = nullptr;
    operator HDC() const { return m_hDC; }
    HDC GetSafeHdc() const { return m_hDC; }

    BOOL CreateCompatibleDC(CDC* dc);
    BOOL DeleteDC();
    BOOL Attach(HDC hdc);
    HDC Detach();
    CBitmap* SelectObject(CBitmap* bitmap);
    CFont* SelectObject(CFont* font);
    // Takes a raw handle and returns the object that was selected before. Keep that result and
    // select it back before deleting the new object, since GDI objects should not be deleted while
    // a device context uses them.
    HGDIOBJ SelectObject(HGDIOBJ object) { return ::SelectObject(m_hDC, object); }
    BOOL BitBlt(int x, int y, int width, int height, CDC* source, int x1, int y1, DWORD rop);
    void FillRect(LPCRECT rect, CBrush* brush);
    void FillSolidRect(LPCRECT rect, COLORREF colour);
    BOOL DrawEdge(LPRECT rect, UINT edge, UINT flags) {
        return ::DrawEdge(m_hDC, rect, edge, flags);
    }
    // The length -1 makes DrawTextA stop at the terminating zero, so the text must have one. With
    // DT_CALCRECT in the format nothing is drawn and the rectangle is resized to fit the text,
    // which is why it is not const.
    int DrawText(LPCSTR text, LPRECT rect, UINT format) {
        return ::DrawTextA(m_hDC, text, -1, rect, format);
    }
    BOOL DrawIcon(int x, int y, HICON icon) { return ::DrawIcon(m_hDC, x, y, icon); }
    COLORREF SetTextColor(COLORREF colour) { return ::SetTextColor(m_hDC, colour); }
    COLORREF SetBkColor(COLORREF colour) { return ::SetBkColor(m_hDC, colour); }
    int SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
    int GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }
    COLORREF GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
    // Fixed at FALSE, so drawing code that asks takes its screen path.
    BOOL IsPrinting() const { return FALSE; }
    CPoint SetViewportOrg(int x, int y);
};

class CWnd;

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* window);
    ~CPaintDC() override;
    PAINTSTRUCT m_ps;

private:
    // Holds the raw handle instead of the CWnd pointer, so the object does not depend on how long
    // the wrapper lives.
    HWND window_;
};

class CClientDC : public CDC {
public:
    explicit CClientDC(CWnd* window);
    ~CClientDC() override;

private:
    HWND window_;
};

class CImageList {
public:
    CImageList() = default;
    ~CImageList();
    // A copy would share m_hImageList, and with it the duty to destroy the list.
    CImageList(const CImageList&) = delete;
    CImageList& operator=(const CImageList&) = delete;
    HIMAGELIST m_hImageList = nullptr;
    BOOL Create(int cx, int cy, UINT flags, int initial, int grow);
    int Add(CBitmap* bitmap, CBitmap* mask);
    BOOL Draw(CDC* dc, int image, POINT at, UINT style);
    int GetImageCount() const { return ::ImageList_GetImageCount(m_hImageList); }
    BOOL DeleteImageList();
    HIMAGELIST GetSafeHandle() const { return m_hImageList; }
};

// ---------------------------------------------------------------------------------------------
// Menus.

class CMenu {
public:
    CMenu() = default;
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;
    HMENU m_hMenu = nullptr;
    BOOL LoadMenu(UINT id);
    BOOL DestroyMenu();
    CMenu* GetSubMenu(int position) const;
    // Windows answers 0 for a separator and UINT(-1) for an item that opens a submenu, so neither
    // result should be treated as a command.
    UINT GetMenuItemID(int position) const { return ::GetMenuItemID(m_hMenu, position); }
    // The item is a command id unless the flags include MF_BYPOSITION. Returns the previous check
    // state, or DWORD(-1) when there is no such item.
    UINT CheckMenuItem(UINT item, UINT check) { return ::CheckMenuItem(m_hMenu, item, check); }
    // The defaults allow AppendMenu(MF_SEPARATOR) by itself. With MF_POPUP the id argument carries
    // the submenu's handle, which is why it is as wide as a pointer.
    BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCSTR text = nullptr) {
        return ::AppendMenuA(m_hMenu, flags, id, text);
    }
    BOOL TrackPopupMenu(UINT flags, int x, int y, CWnd* owner, LPCRECT rect = nullptr);
    static CMenu* FromHandle(HMENU menu);
    operator HMENU() const { return m_hMenu; }
};

// ---------------------------------------------------------------------------------------------
// Message maps. Each entry maps a message (or a command or notification from a control) to a
// thunk that calls the handler with the arguments unpacked.

class CCmdTarget;
// A plain function pointer, so a lambda without captures converts to it and the entries can sit in
// a static table. The target comes in as the common base class; the thunk casts it back to the
// class that owns the map.
typedef LRESULT (*AFX_PMSG_THUNK)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

// One row of a message map. ON_BN_CLICKED(5, OnGo) gives WM_COMMAND, BN_CLICKED, 5, a null
// registered pointer and a thunk that calls OnGo. Rows for ordinary messages leave code and id at
// 0.
struct AFX_MSGMAP_ENTRY {
    UINT message;           // WM_COMMAND for commands and notifications
    UINT code;              // notification code
    UINT id;                // control or command id
    // A pointer because the number of a registered message is obtained at run time, so the row
    // must read the variable when a message arrives. Such a row shares message 0 with the end
    // marker; what tells them apart is that the end marker has a null registered pointer and a
    // null thunk.
    const UINT* registered; // a registered message held in a variable (message is 0)
    AFX_PMSG_THUNK thunk;
};

// A class's rows plus the way to its base class's map. The base is a function and not a pointer to
// a map, so a base map is built when first asked for and no order of static initialization
// matters.
struct AFX_MSGMAP {
    const AFX_MSGMAP* (*base)();
    const AFX_MSGMAP_ENTRY* entries;
};

// The static function names the map of one particular class, which derived maps need for their
// base link; the virtual one finds the map of the object's real class. The macro leaves the access
// at public, so members that follow it need their own access specifier.
#define DECLARE_MESSAGE_MAP()                                                                      \
public:                                                                                            \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

// Opens GetThisMessageMap and its table, both of which END_MESSAGE_MAP closes, so the two macros
// must be used as a pair with nothing but map entries between them. AFX_THUNK relies on the
// ThisClass alias and END_MESSAGE_MAP on TheBaseClass. ThisClass is marked maybe_unused because a
// map without entries does not mention it.
#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                              \
        using ThisClass [[maybe_unused]] = theClass;                                               \
        using TheBaseClass = baseClass;                                                            \
        static const AFX_MSGMAP_ENTRY entries[] = {

// Adds the all-zero row that ends the table, which also keeps the array from being empty when a
// class declares no entries. The base class's function has its address taken here but is not
// called.
#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, nullptr, nullptr }                                                                  \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries};                     \
    return &map;                                                                                   \
    }

// Wraps the body in a lambda without captures. Because the lambda sits inside a member function of
// the class, it may call private and protected handlers. The handler is looked up in ThisClass, so
// a version declared there hides the one in CWnd although neither is virtual. The void casts quiet
// warnings in bodies that ignore an argument. A body must not contain a comma outside parentheses,
// since the preprocessor would split it there.
#define AFX_THUNK(body)                                                                            \
    [](CCmdTarget* target, WPARAM wParam, LPARAM lParam) -> LRESULT {                              \
        ThisClass* self = static_cast<ThisClass*>(target);                                         \
        (void)self;                                                                                \
        (void)wParam;                                                                              \
        (void)lParam;                                                                              \
        body                                                                                       \
    }

// The notification code is 0, which is what a menu choice sends. BN_CLICKED and STN_CLICKED are 0
// as well, so this entry and ON_BN_CLICKED with the same id produce equivalent rows.
#define ON_COMMAND(id, handler)                                                                    \
    { WM_COMMAND, 0, (id), nullptr, AFX_THUNK(self->handler(); return 0;) }                        \
    ,
#define ON_BN_CLICKED(id, handler)                                                                 \
    { WM_COMMAND, BN_CLICKED, (id), nullptr, AFX_THUNK(self->handler(); return 0;) }               \
    ,
// Windows sends this notification for a static control that has the SS_NOTIFY style.
#define ON_STN_CLICKED(id, handler)                                                                \
    { WM_COMMAND, STN_CLICKED, (id), nullptr, AFX_THUNK(self->handler(); return 0;) }              \
    ,
// The handler takes the raw WPARAM and LPARAM, and its return value becomes the result of the
// message, whereas command entries return 0.
#define ON_MESSAGE(message, handler)                                                               \
    { (message), 0, 0, nullptr, AFX_THUNK(return self->handler(wParam, lParam);) }                 \
    ,
// Stores the variable's address, so the variable must live as long as the static table and must
// have received its number from RegisterWindowMessage before the message can be recognized.
#define ON_REGISTERED_MESSAGE(variable, handler)                                                   \
    { 0, 0, 0, &(variable), AFX_THUNK(return self->handler(wParam, lParam);) }                     \
    ,
#define ON_WM_PAINT()                                                                              \
    { WM_PAINT, 0, 0, nullptr, AFX_THUNK(self->OnPaint(); return 0;) }                             \
    ,
// Windows passes the device context in wParam and keeps ownership of it. The local CDC borrows it
// for the call, and Detach must run before dc goes out of scope so that its destructor finds no
// handle to dispose of. The handler must not keep the pointer. A nonzero result tells Windows that
// the background has been erased.
#define ON_WM_ERASEBKGND()                                                                         \
    {                                                                                              \
        WM_ERASEBKGND, 0, 0, nullptr,                                                              \
            AFX_THUNK(CDC dc; dc.Attach(reinterpret_cast<HDC>(wParam));                            \
                      LRESULT r = self->OnEraseBkgnd(&dc); dc.Detach(); return r;)                 \
    }                                                                                              \
    ,
#define ON_WM_TIMER()                                                                              \
    { WM_TIMER, 0, 0, nullptr, AFX_THUNK(self->OnTimer(wParam); return 0;) }                       \
    ,
#define ON_WM_DESTROY()                                                                            \
    { WM_DESTROY, 0, 0, nullptr, AFX_THUNK(self->OnDestroy(); return 0;) }                         \
    ,
// Default processing of WM_CLOSE destroys the window. A handler that does not pass the message on
// therefore keeps the window open.
#define ON_WM_CLOSE()                                                                              \
    { WM_CLOSE, 0, 0, nullptr, AFX_THUNK(self->OnClose(); return 0;) }                             \
    ,
// Windows uses the low four bits of wParam internally, so a handler must mask the id with 0xFFF0
// before comparing it with an SC_ constant: 0xF012 becomes 0xF010.
#define ON_WM_SYSCOMMAND()                                                                         \
    {                                                                                              \
        WM_SYSCOMMAND, 0, 0, nullptr,                                                              \
            AFX_THUNK(self->OnSysCommand(static_cast<UINT>(wParam), lParam); return 0;)            \
    }                                                                                              \
    ,
#define ON_WM_QUERYDRAGICON()                                                                      \
    {                                                                                              \
        WM_QUERYDRAGICON, 0, 0, nullptr,                                                           \
            AFX_THUNK(return reinterpret_cast<LRESULT>(self->OnQueryDragIcon());)                  \
    }                                                                                              \
    ,
// The argument is TRUE when the session really ends and FALSE when an announced end was called
// off, so clean-up belongs under a test for TRUE.
#define ON_WM_ENDSESSION()                                                                         \
    {                                                                                              \
        WM_ENDSESSION, 0, 0, nullptr,                                                              \
            AFX_THUNK(self->OnEndSession(static_cast<BOOL>(wParam)); return 0;)                    \
    }                                                                                              \
    ,
// The result counts: for query events it grants or refuses the request. The data argument is an
// address for some events and 0 for others, so the event must be checked before it is used.
#define ON_WM_DEVICECHANGE()                                                                       \
    {                                                                                              \
        WM_DEVICECHANGE, 0, 0, nullptr,                                                            \
            AFX_THUNK(return self->OnDeviceChange(static_cast<UINT>(wParam),                       \
                                                  static_cast<DWORD_PTR>(lParam));)                \
    }                                                                                              \
    ,
// Shared by the button and move entries: wParam holds the state of the buttons and modifier keys,
// lParam a signed position relative to the client area.
#define AFX_MOUSE_ENTRY(message, handler)                                                          \
    {                                                                                              \
        (message), 0, 0, nullptr,                                                                  \
            AFX_THUNK(self->handler(static_cast<UINT>(wParam), CPoint(lParam)); return 0;)         \
    }                                                                                              \
    ,
#define ON_WM_LBUTTONDOWN() AFX_MOUSE_ENTRY(WM_LBUTTONDOWN, OnLButtonDown)
#define ON_WM_LBUTTONUP() AFX_MOUSE_ENTRY(WM_LBUTTONUP, OnLButtonUp)
#define ON_WM_LBUTTONDBLCLK() AFX_MOUSE_ENTRY(WM_LBUTTONDBLCLK, OnLButtonDblClk)
#define ON_WM_MOUSEMOVE() AFX_MOUSE_ENTRY(WM_MOUSEMOVE, OnMouseMove)
// The high word is the signed rotation, in units of 120 per notch: 0xFF88 becomes -120, one notch
// towards the user. Unlike the other mouse entries the point is in screen coordinates, so use
// ScreenToClient before comparing it with client positions.
#define ON_WM_MOUSEWHEEL()                                                                         \
    {                                                                                              \
        WM_MOUSEWHEEL, 0, 0, nullptr,                                                              \
            AFX_THUNK(return self->OnMouseWheel(                                                   \
                LOWORD(wParam), static_cast<short>(HIWORD(wParam)), CPoint(lParam));)              \
    }                                                                                              \
    ,
// Splits lParam into the repeat count (low word) and the flags (high word). Bit 30 of lParam, set
// when the key was already down, thus becomes bit 14 of the flags, 0x4000; testing it filters out
// auto-repeat.
#define ON_WM_KEYDOWN()                                                                            \
    {                                                                                              \
        WM_KEYDOWN, 0, 0, nullptr,                                                                 \
            AFX_THUNK(self->OnKeyDown(static_cast<UINT>(wParam), LOWORD(lParam), HIWORD(lParam));  \
                      return 0;)                                                                   \
    }                                                                                              \
    ,
// The DLGC_ flags returned here tell the dialog manager which keys the control wants itself, for
// example the arrow keys that would otherwise move the focus.
#define ON_WM_GETDLGCODE()                                                                         \
    { WM_GETDLGCODE, 0, 0, nullptr, AFX_THUNK(return self->OnGetDlgCode();) }                      \
    ,
// The argument is the window gaining the capture. The message also arrives when the window
// releases the capture itself, so a handler that cancels a drag must cope with one that has
// already finished.
#define ON_WM_CAPTURECHANGED()                                                                     \
    {                                                                                              \
        WM_CAPTURECHANGED, 0, 0, nullptr,                                                          \
            AFX_THUNK(self->OnCaptureChanged(CWnd::FromHandle(reinterpret_cast<HWND>(lParam)));    \
                      return 0;)                                                                   \
    }                                                                                              \
    ,
// The argument is the window receiving the focus; in ON_WM_SETFOCUS it is the one losing it.
#define ON_WM_KILLFOCUS()                                                                          \
    {                                                                                              \
        WM_KILLFOCUS, 0, 0, nullptr,                                                               \
            AFX_THUNK(self->OnKillFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)));         \
                      return 0;)                                                                   \
    }                                                                                              \
    ,
#define ON_WM_SETFOCUS()                                                                           \
    {                                                                                              \
        WM_SETFOCUS, 0, 0, nullptr,                                                                \
            AFX_THUNK(self->OnSetFocus(CWnd::FromHandle(reinterpret_cast<HWND>(wParam)));          \
                      return 0;)                                                                   \
    }                                                                                              \
    ,
#define ON_WM_ENABLE()                                                                             \
    { WM_ENABLE, 0, 0, nullptr, AFX_THUNK(self->OnEnable(static_cast<BOOL>(wParam)); return 0;) }  \
    ,

// Root of the message-map chain. Derived maps name its static function as their final base, and a
// class that declares no map of its own, such as CWinApp, inherits the virtual one from here.
class CCmdTarget {
public:
    virtual ~CCmdTarget() = default;
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
};

// ---------------------------------------------------------------------------------------------
// Windows.

class CWnd : public CCmdTarget {
    DECLARE_MESSAGE_MAP()
public:
    CWnd() = default;
    ~CWnd() override;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const { return m_hWnd; }

    // The places in the z-order that SetWindowPos takes besides a window.
    static const CWnd wndTop, wndBottom, wndTopMost, wndNoTopMost;
    HWND GetSafeHwnd() const { return m_hWnd; }

    // The object of a window; a temporary wrapper when the window has none.
    static CWnd* FromHandle(HWND window);
    static CWnd* FromHandlePermanent(HWND window);
    BOOL Attach(HWND window);
    HWND Detach();

    BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                  int width, int height, HWND parent, HMENU idOrMenu, LPVOID parameter = nullptr);
    virtual BOOL DestroyWindow();
    BOOL SubclassWindow(HWND window);
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    HWND UnsubclassWindow();

    CWnd* GetDlgItem(int id) const;
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    // The result may be a temporary wrapper, as with the other functions here that return
    // FromHandle, so use it at once and do not store the pointer.
    CWnd* GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
    // Returns after the window has processed the message. PostMessage below merely queues it, so
    // anything its parameters point to must still exist when the message is handled later.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageA(m_hWnd, message, wParam, lParam);
    }
    BOOL ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    // The result is the earlier state and not success: nonzero means the window was disabled
    // before the call. ShowWindow likewise reports whether the window was visible before.
    BOOL EnableWindow(BOOL enable = TRUE) { return ::EnableWindow(m_hWnd, enable); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    // Despite its name the Windows function minimizes the window; DestroyWindow is what ends it.
    void CloseWindow() { ::CloseWindow(m_hWnd); }
    // Marks the whole client area for repainting and returns. The painting happens when WM_PAINT
    // is processed, or straight away if UpdateWindow follows.
    void Invalidate(BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, erase); }
    void InvalidateRect(LPCRECT rect, BOOL erase = TRUE) { ::InvalidateRect(m_hWnd, rect, erase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    // Client coordinates start at (0, 0), so right and bottom are the width and height.
    // GetWindowRect below gives screen coordinates and includes the frame.
    void GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
    void GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE) {
        ::MoveWindow(m_hWnd, x, y, width, height, repaint);
    }
    BOOL SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags);
    void SetWindowText(LPCSTR text) { ::SetWindowTextA(m_hWnd, text); }
    void GetWindowText(CString& text) const;
    // Using an id that is already running on this window replaces that timer. With a null
    // procedure the ticks arrive as WM_TIMER and reach the OnTimer entry of the map.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC procedure) {
        return ::SetTimer(m_hWnd, id, elapse, procedure);
    }
    // A WM_TIMER that is already in the queue is not removed, so a handler may still see one late
    // tick.
    BOOL KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
    CWnd* SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
    static CWnd* GetCapture() { return FromHandle(::GetCapture()); }
    CWnd* SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
    static CWnd* GetFocus() { return FromHandle(::GetFocus()); }
    BOOL SetForegroundWindow() { return ::SetForegroundWindow(m_hWnd); }
    HICON SetIcon(HICON icon, BOOL big) {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
    }
    // FALSE gives the window's own copy of the system menu, ready to be changed. TRUE restores the
    // standard menu, and Windows then returns no usable handle.
    CMenu* GetSystemMenu(BOOL revert) const {
        return CMenu::FromHandle(::GetSystemMenu(m_hWnd, revert));
    }
    void CenterWindow(CWnd* alternateOwner = nullptr);
    void ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
    void ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
    DWORD GetStyle() const { return static_cast<DWORD>(::GetWindowLongPtrA(m_hWnd, GWL_STYLE)); }

    // Message handling: the map first, then the window's default procedure.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Takes no arguments, so it is meant to be called from within a handler, for the message being
    // processed.
    LRESULT Default();
    virtual void PreSubclassWindow() {}
    virtual void PostNcDestroy() {}
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

    // Default handlers, which pass the message on.
    void OnPaint() { Default(); }
    // These handlers ignore their arguments and Default takes none, so changing an argument before
    // calling the base version does not alter the message that is passed on. They are not virtual:
    // a derived class gets its own version called by listing the matching entry in its message
    // map.
    BOOL OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
    void OnTimer(UINT_PTR) { Default(); }
    void OnDestroy() { Default(); }
    void OnClose() { Default(); }
    void OnSysCommand(UINT, LPARAM) { Default(); }
    void OnEndSession(BOOL) { Default(); }
    void OnLButtonDown(UINT, CPoint) { Default(); }
    void OnLButtonUp(UINT, CPoint) { Default(); }
    void OnLButtonDblClk(UINT, CPoint) { Default(); }
    void OnMouseMove(UINT, CPoint) { Default(); }
    BOOL OnMouseWheel(UINT, short, CPoint) { return static_cast<BOOL>(Default()); }
    void OnKeyDown(UINT, UINT, UINT) { Default(); }
    UINT OnGetDlgCode() { return static_cast<UINT>(Default()); }
    void OnCaptureChanged(CWnd*) { Default(); }
    void OnKillFocus(CWnd*) { Default(); }
    void OnSetFocus(CWnd*) { Default(); }
    void OnEnable(BOOL) { Default(); }

    WNDPROC m_pfnSuper = nullptr; // the procedure a subclassed window had

private:
    // Private, so that outside code cannot construct a CWnd around a bare handle and has to go
    // through FromHandle or Attach.
    explicit CWnd(HWND place) : m_hWnd(place) {}
};

class CDataExchange {
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate)
        : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
    // TRUE when data moves from the controls into the dialog's members, FALSE when the members
    // fill the controls.
    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
};

// Attaches `control` to the dialog's control `id` the first time.
void DDX_Control(CDataExchange* exchange, int id, CWnd& control);

class CDialog : public CWnd {
    DECLARE_MESSAGE_MAP()
public:
    CDialog() = default;
    // MAKEINTRESOURCEA stores the number in the pointer itself, so template 101 becomes the
    // pointer value 101. m_lpszTemplateName must therefore not be read as text. The parent is kept
    // as a plain pointer and is not owned.
    explicit CDialog(UINT templateId, CWnd* parent = nullptr)
        : m_nIDHelp(templateId), m_lpszTemplateName(MAKEINTRESOURCEA(templateId)),
          m_pParentWnd(parent) {}

    // Modal: runs until EndDialog; the result EndDialog was given, -1 when the dialog could not
    // be created.
    virtual INT_PTR DoModal();
    // Modeless, as a child of `parent` when the template says so.
    BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void EndDialog(int result);
    // An override returns TRUE to let Windows put the focus on the first control, or FALSE when it
    // has set the focus itself.
    virtual BOOL OnInitDialog();
    virtual void DoDataExchange(CDataExchange*) {}
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    // An override can keep the dialog open, for instance after invalid input, by returning without
    // calling this version.
    virtual void OnOK() { EndDialog(IDOK); }
    virtual void OnCancel() { EndDialog(IDCANCEL); }
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    UINT m_nIDHelp = 0;
    LPCSTR m_lpszTemplateName = nullptr;
    CWnd* m_pParentWnd = nullptr;

private:
    BOOL CreateFromTemplate(HWND parent, bool modal);
    bool modal_ = false;
    bool ended_ = false;
    INT_PTR result_ = 0;
};

class CButton : public CWnd {
public:
    BOOL Create(LPCSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
    int GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
    // Changes the mark without sending BN_CLICKED, so the button's click handler does not run;
    // call it separately if its effect is wanted.
    void SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
    // A combination of bits: the check state in the lowest two, with pushed and focus flags above
    // them. Mask with BST_PUSHED and the like instead of comparing the whole value.
    UINT GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
    // Alters just the pressed look of the button and does not count as a click.
    void SetState(BOOL highlight) { SendMessage(BM_SETSTATE, static_cast<WPARAM>(highlight)); }
};

class CStatic : public CWnd {
public:
    // Statics created with the default id share it, so one that must be found through GetDlgItem
    // or an ON_STN_CLICKED entry needs an id of its own.
    BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF);
};

// ---------------------------------------------------------------------------------------------
// Applications.

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCSTR appName = nullptr);
    ~CWinApp() override;

    // The result decides whether Run is called. An application that does all its work here, such
    // as showing one modal dialog, can return FALSE and go straight to ExitInstance.
    virtual BOOL InitInstance() { return TRUE; }
    // The message loop of the main window's thread; the exit code of WM_QUIT.
    virtual int Run();
    // Supplies the process's exit code, so an override should return this value unless it means to
    // replace it.
    virtual int ExitInstance() { return m_exitCode; }

    void SetRegistryKey(LPCSTR company);
    BOOL WriteProfileInt(LPCSTR section, LPCSTR entry, int value);
    UINT GetProfileInt(LPCSTR section, LPCSTR entry, int defaultValue);
    HICON LoadIcon(UINT id) const { return ::LoadIconA(m_hInstance, MAKEINTRESOURCEA(id)); }

    HINSTANCE m_hInstance = nullptr;
    CWnd* m_pMainWnd = nullptr;
    CString m_pszAppName;
    CString m_pszRegistryKey;
    CString m_pszProfileName;
    int m_exitCode = 0;

private:
    HKEY OpenSectionKey(LPCSTR section, bool create);
};

// The application of the calling thread's process.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
// Returns the id of the button pressed, so with MB_YESNO compare the result with IDYES and do not
// treat it as true or false.
int AfxMessageBox(LPCSTR text, UINT type = MB_OK, UINT helpId = 0);
void AfxEnableControlContainer();
// Runs `app` as the process's application: InitInstance, then Run when it asked to, then
// ExitInstance; the process's exit code.
int AfxWinMain(CWinApp& app, HINSTANCE instance);
