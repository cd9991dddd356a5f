// The system's control classes: push buttons and check boxes ("Button"), text and icons
// ("Static").
#include <sim/Windows.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

namespace {

// Guards the maps and the set below. It is not recursive, so it must be free before anything sends
// a message: the receiver may come straight back into ButtonProc or StaticProc, which take it
// again.
std::mutex g_lock;
std::map<HWND, UINT> g_buttonState; // BST_ bits
// True from a press on the button to its release, so that a release whose press went elsewhere
// gives no click.
std::map<HWND, bool> g_tracking;
std::map<HWND, HICON> g_icons; // SS_ICON statics, each with its own copy
std::set<DWORD> g_registered;  // processes

// Sends synchronously, with the control's id in the low word and the code in the high word:
// BN_CLICKED (0) from control 5 arrives as wParam 5. The parent's handler runs before this returns
// and may query the control or destroy it, so callers must not hold g_lock.
void Notify(HWND window, UINT code) {
    HWND parent = GetParent(window);
    if (parent)
        SendMessageA(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), code),
                     reinterpret_cast<LPARAM>(window));
}

// Begins painting a control on the face colour; null when there is nothing to paint.
HDC BeginFace(HWND window, PAINTSTRUCT& paint, RECT& client) {
    // A caller that gets a context must end the painting with the same PAINTSTRUCT. After null it
    // must leave at once, as the client rectangle is then unset.
    HDC dc = BeginPaint(window, &paint);
    if (dc) {
        GetClientRect(window, &client);
        FillRect(dc, &client, GetSysColorBrush(COLOR_BTNFACE));
    }
    return dc;
}

void PaintText(HWND window, UINT format, bool button) {
    PAINTSTRUCT paint;
    RECT client;
    HDC dc = BeginFace(window, paint, client);
    if (!dc)
        return;
    if (button) {
        UINT state;
        {
            std::lock_guard guard(g_lock);
            // Copied out so that the lock is free while drawing. A button without an entry gets
            // one of 0, neither pushed nor checked.
            state = g_buttonState[window];
        }
        RECT edge = client;
        DrawEdge(dc, &edge, (state & BST_PUSHED) ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
    }
    // Holds 255 characters and the terminator; longer text is drawn cut off.
    char text[256];
    GetWindowTextA(window, text, sizeof text);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, GetSysColor(IsWindowEnabled(window) ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    DrawTextA(dc, text, -1, &client, format);
    EndPaint(window, &paint);
}

LRESULT CALLBACK ButtonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        PaintText(window, DT_SINGLELINE | DT_VCENTER | DT_CENTER, true);
        return 0;
    case WM_LBUTTONDOWN: {
        // The capture brings the release here even when the pointer has left the button by then,
        // and the release is what clears BST_PUSHED.
        SetCapture(window);
        std::lock_guard guard(g_lock);
        g_tracking[window] = true;
        g_buttonState[window] |= BST_PUSHED;
        InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    case WM_LBUTTONUP: {
        bool tracking;
        {
            // The press is read and reset in one step, and the lock is dropped before Notify: a
            // parent that answers the click with BM_GETCHECK to this button would otherwise
            // deadlock.
            std::lock_guard guard(g_lock);
            tracking = g_tracking[window];
            g_tracking[window] = false;
            g_buttonState[window] &= ~BST_PUSHED;
        }
        ReleaseCapture();
        InvalidateRect(window, nullptr, TRUE);
        RECT client;
        GetClientRect(window, &client);
        // Under capture the pointer may be left of or above the client area, so the words are read
        // as signed: 0xFFFB is -5, which PtInRect rejects, and the press ends without a click.
        POINT at{SHORT(LOWORD(lParam)), SHORT(HIWORD(lParam))};
        if (tracking && PtInRect(&client, at))
            Notify(window, BN_CLICKED);
        return 0;
    }
    case BM_GETCHECK: {
        std::lock_guard guard(g_lock);
        return g_buttonState[window] & (BST_CHECKED | BST_INDETERMINATE);
    }
    case BM_SETCHECK: {
        std::lock_guard guard(g_lock);
        // Replaces the check bits alone. A pushed and checked button (4 | 1 = 5) set to 0 becomes
        // 4, still pushed.
        g_buttonState[window] = (g_buttonState[window] & ~(BST_CHECKED | BST_INDETERMINATE)) |
                                (UINT(wParam) & (BST_CHECKED | BST_INDETERMINATE));
        InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    case BM_GETSTATE: {
        std::lock_guard guard(g_lock);
        return g_buttonState[window];
    }
    case BM_SETSTATE: {
        std::lock_guard guard(g_lock);
        g_buttonState[window] =
            wParam ? (g_buttonState[window] | BST_PUSHED) : (g_buttonState[window] & ~BST_PUSHED);
        InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    case BM_CLICK:
        Notify(window, BN_CLICKED);
        return 0;
    case WM_NCDESTROY: {
        // Forgets the window, or a later one given the same handle value would start with its
        // state.
        std::lock_guard guard(g_lock);
        g_buttonState.erase(window);
        g_tracking.erase(window);
        return 0;
    }
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

bool IsIconStatic(HWND window) {
    // The type is a number within the masked bits, not a flag, so it has to be compared whole.
    return (GetWindowLongPtrA(window, GWL_STYLE) & SS_TYPEMASK) == SS_ICON;
}

// An icon static's text names its icon: "#" and the resource's number.
void LoadStaticIcon(HWND window, const CREATESTRUCTA& create) {
    if (!create.lpszName || create.lpszName[0] != '#')
        return;
    char* end = nullptr;
    unsigned long id = std::strtoul(create.lpszName + 1, &end, 10);
    // Takes 1 to 65535 with nothing after the digits: "#101" gives 101, while "#", "#0", "#12x"
    // and "#70000" load nothing.
    if (*end || id == 0 || id > 0xFFFF)
        return;
    if (HICON icon = LoadIconA(create.hInstance, MAKEINTRESOURCEA(id))) {
        std::lock_guard guard(g_lock);
        g_icons[window] = icon;
    }
}

void PaintIcon(HWND window) {
    PAINTSTRUCT paint;
    RECT client;
    HDC dc = BeginFace(window, paint, client);
    if (!dc)
        return;
    HICON icon = nullptr;
    {
        std::lock_guard guard(g_lock);
        auto found = g_icons.find(window);
        icon = found == g_icons.end() ? nullptr : found->second;
    }
    if (icon)
        DrawIcon(dc, 0, 0, icon);
    EndPaint(window, &paint);
}

LRESULT CALLBACK StaticProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        // A missing icon does not fail the creation; the control then paints as a bare face.
        if (IsIconStatic(window))
            LoadStaticIcon(window, *reinterpret_cast<const CREATESTRUCTA*>(lParam));
        return 0;
    case WM_PAINT: {
        if (IsIconStatic(window)) {
            PaintIcon(window);
            return 0;
        }
        LONG_PTR style = GetWindowLongPtrA(window, GWL_STYLE);
        PaintText(window, DT_WORDBREAK | ((style & SS_CENTER) ? DT_CENTER : DT_LEFT), false);
        return 0;
    }
    case WM_NCDESTROY: {
        HICON icon = nullptr;
        {
            // The entry goes under the lock and the icon is destroyed after it, so PaintIcon can
            // no longer find a handle that is about to die.
            std::lock_guard guard(g_lock);
            auto found = g_icons.find(window);
            if (found != g_icons.end()) {
                icon = found->second;
                g_icons.erase(found);
            }
        }
        if (icon)
            DestroyIcon(icon);
        return DefWindowProcA(window, message, wParam, lParam);
    }
    case WM_LBUTTONDOWN:
        if (GetWindowLongPtrA(window, GWL_STYLE) & SS_NOTIFY)
            Notify(window, STN_CLICKED);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace

namespace sim::ui {

void RegisterSystemClasses() {
    {
        std::lock_guard guard(g_lock);
        // Only the first call in a process gets past this; insert reports false for an id already
        // in the set.
        if (!g_registered.insert(GetCurrentProcessId()).second)
            return;
    }
    WNDCLASSA button{};
    button.lpfnWndProc = ButtonProc;
    button.lpszClassName = "Button";
    RegisterClassA(&button);
    WNDCLASSA text{};
    text.lpfnWndProc = StaticProc;
    text.lpszClassName = "Static";
    RegisterClassA(&text);
}

} // namespace sim::ui
