// Windows and their message maps, subclassing, dialogs from templates, buttons and statics.
#include <afxwin.h>

#include <sim/Resources.h>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr const char* FrameworkClass = "AfxWnd";

std::mutex g_mapLock;
// Maps a window to the object attached to it. Windows of all threads share the table, so g_mapLock
// guards it; the objects are not owned.
std::map<HWND, CWnd*> g_permanent;

// The message a handler is running for, so that Default() can pass it on.
struct CurrentMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
// A stack, because a handler that sends a message runs another handler before it returns; the last
// element belongs to the innermost one.
thread_local std::vector<CurrentMessage> t_messages;
// The object whose window is being created on this thread; attached at its first message.
thread_local CWnd* t_creating = nullptr;

LRESULT CALLBACK AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

void EnsureFrameworkClass() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = AfxWndProc;
    windowClass.hInstance = AfxGetInstanceHandle();
    windowClass.lpszClassName = FrameworkClass;
    ::RegisterClassA(&windowClass); // already registered in this process is fine
}

LRESULT CALLBACK AfxWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    CWnd* object = CWnd::FromHandlePermanent(window);
    // Windows sends the first messages before CreateWindowEx returns, when the object does not
    // know its handle yet. Attaching here gives handlers such as WM_CREATE a valid m_hWnd.
    // t_creating is cleared before dispatch, so a window created inside one of those handlers is
    // not taken for this object.
    if (!object && t_creating) {
        object = t_creating;
        t_creating = nullptr;
        object->Attach(window);
    }
    if (!object)
        return ::DefWindowProcA(window, message, wParam, lParam);
    t_messages.push_back({message, wParam, lParam});
    LRESULT result = object->WindowProc(message, wParam, lParam);
    t_messages.pop_back();
    // WM_NCDESTROY is the last message a window gets, so the link is cut only after its handler
    // ran. PostNcDestroy comes last because an override may delete the object, which is not
    // touched afterwards.
    if (message == WM_NCDESTROY) {
        object->Detach();
        object->PostNcDestroy();
    }
    return result;
}

bool EntryMatches(const AFX_MSGMAP_ENTRY& entry, UINT message, WPARAM wParam) {
    // The entry points to the variable that holds the registered number, which is known only at
    // run time; it is read at each match, and 0 means not registered yet.
    if (entry.registered)
        return *entry.registered != 0 && *entry.registered == message;
    if (entry.message != message)
        return false;
    // The low word is the command id and the high word the notification code: a click on button
    // 1001 arrives as 0x000003E9, id 1001 with code 0 (BN_CLICKED). Menu commands carry code 0
    // too.
    if (message == WM_COMMAND)
        return entry.id == LOWORD(wParam) && entry.code == HIWORD(wParam);
    return true;
}

} // namespace

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // A null thunk ends an entry list and a null base ends the chain of maps; the searches rely on
    // both.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
    // IsWindow turns away handles that name no window, such as the HWND_TOPMOST of a static object
    // below. The derived part of the object is gone by now, so messages sent during this
    // destruction no longer reach a derived class's handlers.
    if (m_hWnd && ::IsWindow(m_hWnd) && !m_pfnSuper)
        ::DestroyWindow(m_hWnd);
    Detach();
}

CWnd* CWnd::FromHandlePermanent(HWND window) {
    std::lock_guard guard(g_mapLock);
    auto found = g_permanent.find(window);
    return found == g_permanent.end() ? nullptr : found->second;
}

CWnd* CWnd::FromHandle(HWND window) {
    if (!window)
        return nullptr;
    if (CWnd* object = FromHandlePermanent(window))
        return object;
    // A wrapper that only names the window: it is never attached, so it destroys nothing.
    thread_local std::map<HWND, std::unique_ptr<CWnd>> temporaries;
    auto& slot = temporaries[window];
    if (!slot)
        slot = std::make_unique<CWnd>();
    slot->m_hWnd = window;
    return slot.get();
}

BOOL CWnd::Attach(HWND window) {
    if (!window)
        return FALSE;
    std::lock_guard guard(g_mapLock);
    m_hWnd = window;
    g_permanent[window] = this;
    return TRUE;
}

HWND CWnd::Detach() {
    HWND window = m_hWnd;
    if (window) {
        std::lock_guard guard(g_mapLock);
        auto found = g_permanent.find(window);
        // The entry goes only if it names this object, so detaching another object with the same
        // handle leaves the attached one in place.
        if (found != g_permanent.end() && found->second == this)
            g_permanent.erase(found);
    }
    m_hWnd = nullptr;
    return window;
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                    int width, int height, HWND parent, HMENU idOrMenu, LPVOID parameter) {
    if (m_hWnd)
        return FALSE;
    EnsureFrameworkClass();
    // AfxWndProc picks this up at the window's first message.
    t_creating = this;
    HWND window =
        ::CreateWindowExA(exStyle, className ? className : FrameworkClass, windowName, style, x, y,
                          width, height, parent, idOrMenu, AfxGetInstanceHandle(), parameter);
    // A system class such as "Button" has its own procedure and leaves the pointer set; unless it
    // were cleared, the next unattached framework window on this thread would be tied to this
    // object.
    t_creating = nullptr;
    if (!window) {
        Detach();
        return FALSE;
    }
    // A window of another class never reached our procedure: subclass it now.
    if (!m_hWnd)
        SubclassWindow(window);
    if (exStyle & WS_EX_TOPMOST)
        ::SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return TRUE;
}

BOOL CWnd::DestroyWindow() {
    if (!m_hWnd)
        return FALSE;
    return ::DestroyWindow(m_hWnd);
}

BOOL CWnd::SubclassWindow(HWND window) {
    // A window can have one attached object, and an object one window.
    if (m_hWnd || !window || FromHandlePermanent(window))
        return FALSE;
    // Attached before the procedure is swapped, so that the first message through AfxWndProc finds
    // its object and PreSubclassWindow can already use m_hWnd.
    Attach(window);
    PreSubclassWindow();
    m_pfnSuper = reinterpret_cast<WNDPROC>(
        ::SetWindowLongPtrA(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&AfxWndProc)));
    // Keeping AfxWndProc as the saved procedure would send each unhandled message back into
    // WindowProc without end.
    if (m_pfnSuper == &AfxWndProc)
        m_pfnSuper = nullptr; // a framework window: its default is DefWindowProc
    return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
    HWND control = parent ? ::GetDlgItem(parent->GetSafeHwnd(), static_cast<int>(id)) : nullptr;
    return control && SubclassWindow(control);
}

HWND CWnd::UnsubclassWindow() {
    // The old procedure goes back while m_hWnd is still set, since Detach clears it. The window
    // itself lives on.
    if (m_pfnSuper)
        ::SetWindowLongPtrA(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(m_pfnSuper));
    m_pfnSuper = nullptr;
    return Detach();
}

CWnd* CWnd::GetDlgItem(int id) const {
    return FromHandle(::GetDlgItem(m_hWnd, id));
}

// These wrap the special insert-after values rather than real windows, so that SetWindowPos can
// take them like any other CWnd.
const CWnd CWnd::wndTop(HWND_TOP);
const CWnd CWnd::wndBottom(HWND_BOTTOM);
const CWnd CWnd::wndTopMost(HWND_TOPMOST);
const CWnd CWnd::wndNoTopMost(HWND_NOTOPMOST);

BOOL CWnd::SetWindowPos(const CWnd* insertAfter, int x, int y, int cx, int cy, UINT flags) {
    // A null insertAfter equals HWND_TOP, so callers that want the order kept must pass
    // SWP_NOZORDER.
    return ::SetWindowPos(m_hWnd, insertAfter ? insertAfter->m_hWnd : nullptr, x, y, cx, cy, flags);
}

void CWnd::GetWindowText(CString& text) const {
    // Longer titles are cut to 511 characters.
    char buffer[512];
    ::GetWindowTextA(m_hWnd, buffer, sizeof buffer);
    text = buffer;
}

void CWnd::CenterWindow(CWnd*) {
    CRect rect;
    GetWindowRect(&rect);
    // Centres on the primary screen: a 400 pixel wide window on a 1920 pixel wide one starts at
    // 760.
    int x = (::GetSystemMetrics(SM_CXSCREEN) - rect.Width()) / 2;
    int y = (::GetSystemMetrics(SM_CYSCREEN) - rect.Height()) / 2;
    SetWindowPos(nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (!OnWndMsg(message, wParam, lParam, &result))
        result = DefWindowProc(message, wParam, lParam);
    return result;
}

BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    // OnCommand gets the first chance; only if it returns FALSE is the command looked up in the
    // maps.
    if (message == WM_COMMAND && OnCommand(wParam, lParam)) {
        *result = 0;
        return TRUE;
    }
    // The walk goes from the most derived class towards the base and stops at the first match, so
    // a derived entry hides a base entry for the same message.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->entries; entry->thunk; ++entry) {
            if (EntryMatches(*entry, message, wParam)) {
                *result = entry->thunk(this, wParam, lParam);
                return TRUE;
            }
        }
    }
    return FALSE;
}

BOOL CWnd::OnCommand(WPARAM, LPARAM) {
    return FALSE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // A subclassed control keeps its built-in behaviour through the procedure it had before.
    if (m_pfnSuper)
        return m_pfnSuper(m_hWnd, message, wParam, lParam);
    return ::DefWindowProcA(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::Default() {
    if (t_messages.empty())
        return 0;
    // Copied, because messages handled during the call push onto the same vector and could move
    // its storage.
    CurrentMessage current = t_messages.back();
    return DefWindowProc(current.message, current.wParam, current.lParam);
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control) {
    // UpdateData runs the exchange again and again; only the first pass has to subclass the
    // control.
    if (control.m_hWnd)
        return;
    control.SubclassDlgItem(static_cast<UINT>(id), exchange->m_pDlgWnd);
}

// ---------------------------------------------------------------------------------------------
// Dialogs.

BEGIN_MESSAGE_MAP(CDialog, CWnd)
END_MESSAGE_MAP()

BOOL CDialog::CreateFromTemplate(HWND parent, bool modal) {
    sim::ui::DialogTemplate dialog;
    UINT id = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(m_lpszTemplateName));
    // Templates are found by number only, with the id carried in the pointer as MAKEINTRESOURCE
    // makes it; a template named by a string fails here.
    if (!IS_INTRESOURCE(m_lpszTemplateName) || !sim::ui::DialogResource(id, &dialog))
        return FALSE;
    modal_ = modal;
    // Reset so that the same object can be shown again after an earlier EndDialog.
    ended_ = false;
    // The dialog stays hidden until its controls exist and OnInitDialog has filled them.
    DWORD style = dialog.style & ~WS_VISIBLE;
    if (!CreateEx(0, nullptr, dialog.caption.c_str(), style, dialog.rect.left, dialog.rect.top,
                  dialog.rect.right - dialog.rect.left, dialog.rect.bottom - dialog.rect.top,
                  parent, nullptr))
        return FALSE;
    for (const sim::ui::DialogControlTemplate& control : dialog.controls) {
        HWND child = ::CreateWindowExA(0, control.className.c_str(), control.text.c_str(),
                                       WS_CHILD | WS_VISIBLE | control.style, control.rect.left,
                                       control.rect.top, control.rect.right - control.rect.left,
                                       control.rect.bottom - control.rect.top, m_hWnd,
                                       reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(control.id)),
                                       AfxGetInstanceHandle(), nullptr);
        if (!child) {
            // Destroying the dialog takes the controls created so far with it.
            DestroyWindow();
            return FALSE;
        }
    }
    OnInitDialog();
    if (dialog.style & WS_VISIBLE)
        ShowWindow(SW_SHOW);
    return TRUE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
    m_lpszTemplateName = MAKEINTRESOURCEA(templateId);
    m_nIDHelp = templateId;
    // A null parent keeps the one already stored in m_pParentWnd.
    if (parent)
        m_pParentWnd = parent;
    return CreateFromTemplate(m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr, false);
}

INT_PTR CDialog::DoModal() {
    HWND owner = m_pParentWnd ? m_pParentWnd->GetSafeHwnd() : nullptr;
    if (!CreateFromTemplate(owner, true))
        return -1;
    // The owner is disabled only once the dialog exists, so a failed creation cannot leave it
    // locked.
    if (owner)
        ::EnableWindow(owner, FALSE);
    // OnInitDialog may already have called EndDialog; then the dialog is not shown here and the
    // loop below does not run.
    if (!ended_)
        ShowWindow(SW_SHOW);
    MSG message;
    bool quit = false;
    int quitCode = 0;
    while (!ended_) {
        if (!::GetMessageA(&message, nullptr, 0, 0)) {
            quit = true;
            quitCode = static_cast<int>(message.wParam);
            result_ = IDCANCEL;
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
    }
    // The owner is enabled before the dialog goes; otherwise Windows could not activate it and
    // might bring another program's window forward.
    if (owner)
        ::EnableWindow(owner, TRUE);
    if (m_hWnd)
        DestroyWindow();
    // The loop above took WM_QUIT off the queue, so it is posted again with the same code.
    if (quit)
        ::PostQuitMessage(quitCode); // the loop outside ends too
    return result_;
}

void CDialog::EndDialog(int result) {
    result_ = result;
    ended_ = true;
    // A modeless dialog loses its window at once. A modal one is only hidden, and DoModal destroys
    // it after the current handler has returned and the loop has seen ended_.
    if (!modal_)
        DestroyWindow();
    else if (m_hWnd)
        ShowWindow(SW_HIDE);
}

BOOL CDialog::OnInitDialog() {
    // FALSE moves the members' values into the controls. An override that skips this base call
    // also skips the DDX_Control subclassing done in DoDataExchange.
    UpdateData(FALSE);
    return TRUE;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
    CDataExchange exchange(this, saveAndValidate);
    DoDataExchange(&exchange);
    return TRUE;
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
    // Commands with a map entry go there; OK and Cancel otherwise end the dialog.
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->base ? map->base() : nullptr)
        for (const AFX_MSGMAP_ENTRY* entry = map->entries; entry->thunk; ++entry)
            if (EntryMatches(*entry, WM_COMMAND, wParam))
                return FALSE;
    // Other notifications from the OK button, such as gaining the focus, must not end the dialog.
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    if (LOWORD(wParam) == IDOK) {
        OnOK();
        return TRUE;
    }
    if (LOWORD(wParam) == IDCANCEL) {
        OnCancel();
        return TRUE;
    }
    return FALSE;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Handled as the default, so a WM_CLOSE entry in the message map comes first. The system's
    // default would destroy the window without setting ended_, and DoModal would go on waiting.
    if (message == WM_CLOSE) {
        OnCancel();
        return 0;
    }
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// ---------------------------------------------------------------------------------------------
// Controls.

BOOL CButton::Create(LPCSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    // "Button" is a system class, so CreateEx subclasses the window once it exists. For a child
    // window the menu argument carries the control id. The rectangle holds edges, not sizes: left
    // 10 and right 85 give a width of 75.
    return CreateEx(0, "Button", caption, style, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, parent ? parent->GetSafeHwnd() : nullptr,
                    reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(id)));
}

BOOL CStatic::Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    // Follows the same path as CButton::Create: the control id travels as the menu argument, and
    // CreateEx subclasses the finished window.
    return CreateEx(0, "Static", text, style, rect.left, rect.top, rect.right - rect.left,
                    rect.bottom - rect.top, parent ? parent->GetSafeHwnd() : nullptr,
                    reinterpret_cast<HMENU>(static_cast<ULONG_PTR>(id)));
}
