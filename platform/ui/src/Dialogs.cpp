// Modal dialogs from in-memory templates and the built-in controls they use.
#include <sim/Dialogs.h>
#include <sim/Windows.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Classes are registered and dialogs created under this one name, so both must use it.
constexpr const char* kDialogClass = "#32770";

// Lives from just after the window's creation until the modal loop is over. EndDialog writes the
// outcome here, and the loop in DialogBoxIndirectParamA reads it.
struct DialogState {
    DLGPROC procedure;
    bool ended = false;
    INT_PTR result = 0;
};

struct ComboState {
    std::vector<std::string> items;
    // An index into items, or CB_ERR (-1) for no selection.
    LONG_PTR selection = CB_ERR;
};

// Guards the state below. It is not recursive, so dialog procedures and scripts are run with it
// released: they call EndDialog or send combo messages, which lock it again.
std::mutex g_lock;
std::map<HWND, DialogState> g_dialogs;
std::map<HWND, ComboState> g_combos;
std::function<void(HWND)> g_script;

// A template's sz_Or_Ord: 0 (none), 0xFFFF and an ordinal, or a string.
const WORD* SkipNameOrOrdinal(const WORD* at, std::string* text, WORD* ordinal) {
    if (*at == 0)
        return at + 1;
    if (*at == 0xFFFF) {
        if (ordinal)
            *ordinal = at[1];
        return at + 2;
    }
    // Characters above 0xFF do not fit a char and become '?', the rest are narrowed as they are.
    // An ordinal leaves the text untouched and a string leaves the ordinal untouched, so callers
    // start both out empty and see which was filled.
    for (; *at; ++at)
        if (text)
            text->push_back(*at > 0xFF ? '?' : char(*at));
    return at + 1;
}

// Measures from the start of the template, not by address. Steps of whole WORDs leave a remainder
// of 0 or 2, so one WORD is enough: offset 22 moves to 24, and 24 stays.
const WORD* AlignToDword(const WORD* at, const void* base) {
    const auto offset = reinterpret_cast<const char*>(at) - static_cast<const char*>(base);
    return offset % 4 ? at + 1 : at;
}

// The predefined class ordinals of the dialog template format that are supported here; others give
// null.
const char* ControlClass(WORD atom) {
    switch (atom) {
    case 0x0080:
        return "Button";
    case 0x0082:
        return "Static";
    case 0x0085:
        return "COMBOBOX";
    default:
        return nullptr;
    }
}

// Dialog units to pixels for the dialog font (8 point): 4 x 8 base units of 6 x 13 pixels.
int PixelsX(int units) {
    // Multiplies before dividing to keep precision, and drops the fraction: 50 units across are
    // 300 / 4 = 75 pixels, and 14 down are 182 / 8 = 22.
    return units * 6 / 4;
}
int PixelsY(int units) {
    return units * 13 / 8;
}

LRESULT CALLBACK DialogWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DLGPROC procedure = nullptr;
    {
        std::lock_guard guard(g_lock);
        auto it = g_dialogs.find(window);
        if (it != g_dialogs.end())
            procedure = it->second.procedure;
    }
    // A nonzero return means the message was handled and keeps it from the default handling; the
    // caller sees TRUE, whatever the value was. Messages sent during creation find no entry yet
    // and go to the default.
    if (procedure && procedure(window, message, wParam, lParam))
        return TRUE;
    return DefWindowProcA(window, message, wParam, lParam);
}

LRESULT CALLBACK ComboProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard guard(g_lock);
    // The first message to a combo box creates its empty state. The reference is dead after the
    // erase in WM_NCDESTROY, so that case must not touch it again.
    ComboState& combo = g_combos[window];
    const auto count = LONG_PTR(combo.items.size());
    switch (message) {
    case CB_ADDSTRING:
        combo.items.emplace_back(lParam ? reinterpret_cast<const char*>(lParam) : "");
        // The count was taken before the append, so it is the new item's index: 0 for the first
        // string.
        return count;
    case CB_GETCOUNT:
        return count;
    case CB_RESETCONTENT:
        combo.items.clear();
        combo.selection = CB_ERR;
        return TRUE;
    case CB_SETCURSEL:
        // The comparison is signed, so a wParam of -1 passes it and is stored as CB_ERR, which
        // clears the selection.
        combo.selection = LONG_PTR(wParam) < count ? LONG_PTR(wParam) : CB_ERR;
        return combo.selection;
    case CB_GETCURSEL:
        return combo.selection;
    case CB_GETLBTEXTLEN:
        return LONG_PTR(wParam) < count ? LONG_PTR(combo.items[wParam].size()) : CB_ERR;
    case CB_GETLBTEXT:
        if (LONG_PTR(wParam) >= count || !lParam)
            return CB_ERR;
        std::strcpy(reinterpret_cast<char*>(lParam), combo.items[wParam].c_str());
        return LONG_PTR(combo.items[wParam].size());
    case WM_NCDESTROY:
        g_combos.erase(window);
        return 0;
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

// Buttons and statics are the system's control classes (Controls.cpp).
void RegisterBuiltInClasses(HINSTANCE instance) {
    sim::ui::RegisterSystemClasses();
    static const struct {
        const char* name;
        WNDPROC procedure;
    } classes[] = {{kDialogClass, DialogWindowProc}, {"COMBOBOX", ComboProc}};
    for (const auto& c : classes) {
        WNDCLASSA windowClass{};
        windowClass.lpfnWndProc = c.procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = c.name;
        RegisterClassA(&windowClass); // once per process; later calls find it registered
    }
}

} // namespace

namespace sim {

void SetDialogScript(std::function<void(HWND dialog)> script) {
    std::lock_guard guard(g_lock);
    g_script = std::move(script);
}

} // namespace sim

extern "C" {

// Reads the template front to back, as each variable-length field is found only by skipping the
// one before it. It creates the window and controls, runs WM_INITDIALOG and then the script, and
// pumps messages until EndDialog. Bad arguments, a window that cannot be created and WM_QUIT all
// give -1.
INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE instance, LPCDLGTEMPLATEA dialogTemplate,
                                       HWND owner, DLGPROC dialogProc, LPARAM initParam) {
    if (!dialogTemplate || !dialogProc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    RegisterBuiltInClasses(instance);
    const DLGTEMPLATE& header = *dialogTemplate;
    const WORD* at = reinterpret_cast<const WORD*>(&header + 1);
    at = SkipNameOrOrdinal(at, nullptr, nullptr); // menu
    at = SkipNameOrOrdinal(at, nullptr, nullptr); // class: the dialog class
    std::string caption;
    at = SkipNameOrOrdinal(at, &caption, nullptr);
    if (header.style & DS_SETFONT)
        at = SkipNameOrOrdinal(at + 1, nullptr, nullptr); // point size, face name

    HWND dialog = CreateWindowExA(header.dwExtendedStyle, kDialogClass, caption.c_str(),
                                  header.style & ~WS_CHILD, PixelsX(header.x), PixelsY(header.y),
                                  PixelsX(header.cx), PixelsY(header.cy), nullptr, nullptr,
                                  instance, nullptr);
    if (!dialog)
        return -1;
    (void)owner; // a modal dialog disables its owner; nothing here takes input without one
    {
        std::lock_guard guard(g_lock);
        // Has to come before the controls and WM_INITDIALOG: EndDialog fails for a dialog without
        // an entry.
        g_dialogs[dialog] = {dialogProc};
    }
    for (WORD i = 0; i < header.cdit; ++i) {
        // Each item starts on a DWORD boundary, while the strings before it may end on any WORD.
        at = AlignToDword(at, dialogTemplate);
        const auto* item = reinterpret_cast<const DLGITEMTEMPLATE*>(at);
        at = reinterpret_cast<const WORD*>(reinterpret_cast<const char*>(item) +
                                           sizeof(DLGITEMTEMPLATE));
        std::string className, text;
        WORD atom = 0, ordinal = 0;
        at = SkipNameOrOrdinal(at, &className, &atom);
        at = SkipNameOrOrdinal(at, &text, &ordinal);
        // A byte count, followed by that many bytes of creation data, which are skipped and not
        // passed to the control.
        const WORD extra = *at++;
        at = reinterpret_cast<const WORD*>(reinterpret_cast<const char*>(at) + extra);
        if (atom)
            className = ControlClass(atom) ? ControlClass(atom) : "";
        if (ordinal) // a resource by number, as an icon static names its icon
            text = "#" + std::to_string(ordinal);
        HWND control = CreateWindowExA(
            item->dwExtendedStyle, className.c_str(), text.c_str(), item->style | WS_CHILD,
            PixelsX(item->x), PixelsY(item->y), PixelsX(item->cx), PixelsY(item->cy), dialog,
            reinterpret_cast<HMENU>(ULONG_PTR(item->id)), instance, nullptr);
        if (!control) {
            // Destroyed before the lock is taken, because the messages this sends reach
            // DialogWindowProc, which locks too.
            DestroyWindow(dialog);
            std::lock_guard guard(g_lock);
            g_dialogs.erase(dialog);
            return -1;
        }
    }
    // Called directly, once the controls exist, so that it can fill them. Its return value is not
    // used.
    dialogProc(dialog, WM_INITDIALOG, 0, initParam);

    std::function<void(HWND)> script;
    {
        std::lock_guard guard(g_lock);
        // Taken out under the lock and run after it. This makes it run once, and a dialog opened
        // from within the script does not get the same script again.
        script = std::exchange(g_script, nullptr);
    }
    if (script)
        script(dialog);

    INT_PTR result = -1;
    for (;;) {
        {
            std::lock_guard guard(g_lock);
            const DialogState& state = g_dialogs[dialog];
            // Tested before waiting, so an EndDialog from WM_INITDIALOG or the script closes the
            // dialog without needing another message.
            if (state.ended) {
                result = state.result;
                break;
            }
        }
        MSG message;
        // With no window filter the thread's other windows get their messages too while the dialog
        // is up.
        const BOOL got = GetMessageA(&message, nullptr, 0, 0);
        if (got <= 0) { // WM_QUIT ends the dialog and goes on to the thread's own loop
            PostQuitMessage(int(message.wParam));
            break;
        }
        DispatchMessageA(&message);
    }
    DestroyWindow(dialog);
    std::lock_guard guard(g_lock);
    g_dialogs.erase(dialog);
    return result;
}

// Only records the result; the window stays until the message being handled returns and the loop
// looks again. A second call before that replaces the result.
BOOL WINAPI EndDialog(HWND dialog, INT_PTR result) {
    std::lock_guard guard(g_lock);
    auto it = g_dialogs.find(dialog);
    if (it == g_dialogs.end()) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    it->second.ended = true;
    it->second.result = result;
    return TRUE;
}

LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT message, WPARAM wParam,
                                   LPARAM lParam) {
    HWND control = GetDlgItem(dialog, id);
    // A missing control gives 0, which a caller cannot tell from a control's own answer of 0.
    return control ? SendMessageA(control, message, wParam, lParam) : 0;
}

} // extern "C"
