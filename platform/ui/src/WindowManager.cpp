// The window manager: classes per process, windows, one queue per thread and
// the message calls. The queue's thread waits on its own wake event, which
// posts, sends and the machine's device notifications set, or until its next
// timer is due. Windows paint into their top-level window's surface; an
// invalid window is painted once its queue has nothing posted.
#include "Menus.h"

#include <dbt.h>
#include <sim/Gdi.h>
#include <sim/MessageBoxes.h>
#include <sim/Windows.h>
#include <sim/Win32Services.h>
#include <mmsystem.h>
#include <windows.h>
#include <winuser.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps classes, windows, queues and input state in maps under g_lock and runs the Win32 message
// calls over them. Posts and sends append to the target thread's queue and set its wake event;
// GetMessageA serves sent messages, posted ones, paints and timers, in that order. Window
// procedures run with g_lock released, because they call back into these functions and the mutex
// is not recursive. Helpers such as Find, RootOf and SurfaceFor expect the caller to hold the
// lock, while Call, Post and SendMessageA take it themselves. The last functions play pointer and
// keyboard by posting to the same queues.
struct WindowClass {
    WNDPROC procedure;
    HINSTANCE instance;
    // Raised by CreateWindowExA and lowered by DestroyTree; UnregisterClassA refuses while it is
    // not zero.
    ULONG windows = 0;
};

struct Window {
    DWORD process;
    DWORD thread;
    std::string className;
    // Copied from the class at creation; GWLP_WNDPROC changes it for this window alone.
    WNDPROC procedure;
    HINSTANCE instance;
    HWND parent;
    // In creation order, which is also back to front: FindInvalid paints from the first, and Hit
    // tests from the last.
    std::vector<HWND> children;
    LONG_PTR userData = 0;
    // A child's control id, passed as the menu argument at creation. Other windows start with 0.
    LONG_PTR id = 0;
    DWORD style;
    std::string text;
    RECT rect; // in the parent's client area; a top-level window's on the screen
    bool visible = false;
    bool enabled = true;
    bool minimised = false;
    bool topmost = false;
    bool invalid = false;
    // Slot 1 is the big icon and slot 0 the small one.
    HICON icons[2] = {nullptr, nullptr};
};

struct Timer {
    HWND window;
    UINT_PTR id;
    DWORD period;
    // A timeGetTime value, which wraps, so it is compared by signed difference and not by order.
    DWORD due;
    TIMERPROC procedure;
};

// Lives on the sender's stack in SendMessageA, which waits for done before it returns. That is why
// the queue can hold a bare pointer to it.
struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    HANDLE done; // set by the receiving thread
};

struct Queue {
    DWORD process;
    HANDLE wake = nullptr; // auto-reset event of the owning thread's process
    std::deque<MSG> posted;
    std::deque<SentMessage*> sent;
    std::vector<Timer> timers;
};

// Input state, one per process as each process has its own desktop here.
struct Input {
    HWND capture = nullptr;
    HWND focus = nullptr;
    HWND foreground = nullptr;
};

std::mutex g_lock;
std::map<std::pair<DWORD, std::string>, WindowClass> g_classes; // by process and lower-case name
std::map<HWND, Window> g_windows;
// Entries are not erased here, and a map keeps references to its elements valid across insertions,
// so OwnQueue can hand out a reference that outlives the lock.
std::map<DWORD, Queue> g_queues; // by thread id
// Raised by 2 before each use, so the first handle is 0x10002. Handles are not reused, and one
// kept after its window is gone finds nothing.
ULONG_PTR g_nextWindow = 0x10000;
std::map<DWORD, Input> g_input;                   // by process
std::map<HWND, cairo_surface_t*> g_surfaces;      // of top-level windows
std::map<std::string, UINT> g_registeredMessages; // by lower-case name
POINT g_cursor{0, 0};
// A window being dragged by its caption: where the pointer and the window were at the start.
struct CaptionDrag {
    HWND window = nullptr;
    POINT cursor{0, 0};
    POINT origin{0, 0};
};
CaptionDrag g_drag;

std::vector<sim::MessageBoxRecord> g_boxes;
// Zero means no preset answer; MessageBoxA then chooses by the type of the box.
int g_boxAnswer = 0;
std::function<void(const sim::MessageBoxRecord&)> g_boxPrinter;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// An atom passed as a class name (MAKEINTATOM) is not offered.
bool ClassKey(LPCSTR name, std::pair<DWORD, std::string>* key) {
    if (!name || reinterpret_cast<ULONG_PTR>(name) <= 0xFFFF)
        return false;
    *key = {GetCurrentProcessId(), Lower(name)};
    return true;
}

// The calling thread's queue, made with its wake event on first use.
Queue& OwnQueue() {
    const DWORD thread = GetCurrentThreadId();
    {
        std::lock_guard guard(g_lock);
        auto it = g_queues.find(thread);
        if (it != g_queues.end())
            return it->second;
    }
    // The event is made with the lock released. A thread adds only its own queue, so no other
    // thread can have inserted this entry in between.
    HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::lock_guard guard(g_lock);
    Queue& queue = g_queues[thread];
    queue.process = GetCurrentProcessId();
    queue.wake = wake;
    return queue;
}

Window* Find(HWND window) {
    auto it = g_windows.find(window);
    return it == g_windows.end() ? nullptr : &it->second;
}

// Climbs to the window without a parent. The result is null when the window itself is unknown,
// which callers use as their existence check.
HWND RootOf(HWND window) {
    Window* w = Find(window);
    while (w && w->parent) {
        window = w->parent;
        w = Find(window);
    }
    return w ? window : nullptr;
}

void MarkTree(HWND window) {
    Window* w = Find(window);
    if (!w)
        return;
    w->invalid = true;
    for (HWND child : w->children)
        MarkTree(child);
}

// A change of what shows: the whole top-level window is painted again, children over their
// parents, so that transparent parts show what is under them. Caller holds g_lock.
void InvalidateTopLevel(HWND window) {
    HWND root = RootOf(window);
    if (!root)
        return;
    MarkTree(root);
    // The window may belong to another thread, and it is that thread which has to wake and paint.
    auto queue = g_queues.find(Find(root)->thread);
    if (queue != g_queues.end())
        SetEvent(queue->second.wake);
}

// An unknown handle ends the loop at once and gives true, so callers must first make sure that the
// window exists. Being minimised plays no part.
bool ShownInTree(HWND window) {
    for (Window* w = Find(window); w; w = Find(w->parent))
        if (!w->visible)
            return false;
    return true;
}

// The window's place in its top-level window's surface, and what of it is not clipped by its
// ancestors. Caller holds g_lock.
bool PlaceInRoot(HWND window, POINT* origin, RECT* clip) {
    std::vector<Window*> chain; // the window first, the top-level window last
    for (Window* c = Find(window); c; c = Find(c->parent))
        chain.push_back(c);
    if (chain.empty())
        return false;
    Window* root = chain.back();
    POINT at{0, 0};
    RECT visible{0, 0, root->rect.right - root->rect.left, root->rect.bottom - root->rect.top};
    // Runs from the root's child down to the window itself. The root is skipped because its own
    // position is on the screen, while the surface starts at 0,0. A child at 10,20 holding a
    // grandchild at 5,5 gives the grandchild the origin 15,25.
    for (std::size_t i = chain.size() - 1; i-- > 0;) {
        const Window* c = chain[i];
        at.x += c->rect.left;
        at.y += c->rect.top;
        RECT own{at.x, at.y, at.x + (c->rect.right - c->rect.left),
                 at.y + (c->rect.bottom - c->rect.top)};
        // Clipping by every level in turn keeps a window inside all its ancestors. One that lies
        // wholly outside them ends with an empty rectangle, and the function still returns true.
        IntersectRect(&visible, &visible, &own);
    }
    *origin = at;
    *clip = visible;
    return true;
}

cairo_surface_t* SurfaceFor(HWND root) {
    Window* w = Find(root);
    // At least one pixel each way, so a window of zero or negative size still gets a surface that
    // can be drawn on.
    int width = std::max<LONG>(1, w->rect.right - w->rect.left);
    int height = std::max<LONG>(1, w->rect.bottom - w->rect.top);
    cairo_surface_t*& surface = g_surfaces[root];
    // A changed size discards the old picture. The new surface starts black, so whoever resizes a
    // window must also invalidate its tree, as SetWindowPos does.
    if (surface && (cairo_image_surface_get_width(surface) != width ||
                    cairo_image_surface_get_height(surface) != height)) {
        cairo_surface_destroy(surface);
        surface = nullptr;
    }
    if (!surface)
        surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    return surface;
}

HDC WindowDc(HWND window) {
    std::lock_guard guard(g_lock);
    POINT origin;
    RECT clip;
    HWND root = RootOf(window);
    if (!root || !PlaceInRoot(window, &origin, &clip))
        return nullptr;
    // The whole tree shares the root's surface; origin and clip confine this DC to the window's
    // own part of it.
    return sim::ui::CreateSurfaceDc(SurfaceFor(root), origin, clip);
}

// The next invalid shown window of the calling thread, parents before children.
bool FindInvalid(HWND window, HWND* found) {
    Window* w = Find(window);
    if (!w)
        return false;
    if (w->invalid) {
        // The mark is cleared before WM_PAINT is delivered, so a procedure that does not call
        // BeginPaint is not asked again without end. A hidden window loses its mark as well, which
        // does no harm because ShowWindow marks the tree again.
        w->invalid = false;
        if (ShownInTree(window)) {
            *found = window;
            return true;
        }
    }
    for (HWND child : w->children)
        if (FindInvalid(child, found))
            return true;
    return false;
}

bool TakePaint(LPMSG message, HWND filter) {
    std::lock_guard guard(g_lock);
    const DWORD thread = GetCurrentThreadId();
    // Top-level windows of this thread are searched in handle order; their children are reached
    // through the recursion in FindInvalid.
    for (auto& [handle, w] : g_windows) {
        if (w.parent || w.thread != thread)
            continue;
        HWND found = nullptr;
        if (FindInvalid(handle, &found) && (!filter || found == filter)) {
            *message = {found, WM_PAINT, 0, 0, timeGetTime(), g_cursor};
            return true;
        }
    }
    return false;
}

// A due timer of the queue as WM_TIMER, or the time until the next one.
bool TakeTimer(Queue& queue, LPMSG message, HWND filter, DWORD* wait) {
    std::lock_guard guard(g_lock);
    const DWORD now = timeGetTime();
    *wait = INFINITE;
    // Without a due timer, wait ends as the shortest time left: timers with 30 and 12 ms to go
    // give 12. It stays INFINITE when no timer applies.
    for (Timer& timer : queue.timers) {
        if (filter && timer.window != filter)
            continue;
        // The signed difference survives the wrap of the clock: due 5 with now 0xFFFFFFFB leaves
        // 10 ms.
        LONG left = LONG(timer.due - now);
        if (left <= 0) {
            // A late timer fires once, not once for every period it missed.
            timer.due = now + timer.period;
            *message = {timer.window, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.procedure),
                        now,          g_cursor};
            return true;
        }
        *wait = std::min<DWORD>(*wait, DWORD(left));
    }
    return false;
}

WNDPROC ProcedureOf(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w ? w->procedure : nullptr;
}

LRESULT Call(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The procedure is copied out under the lock and run without it. A window that is already gone
    // has none, and the call answers 0.
    WNDPROC procedure = ProcedureOf(window);
    return procedure ? procedure(window, message, wParam, lParam) : 0;
}

// Hands one device event to its window as WM_DEVICECHANGE, with the
// broadcast header the registration's kind uses.
void DeliverNotification(const sim::DeviceNotificationRecord& record) {
    const auto window = reinterpret_cast<HWND>(record.recipient);
    if (record.deviceType == DBT_DEVTYP_DEVICEINTERFACE) {
        // The structure already has room for one name character, which serves the terminator, so a
        // 20-character name adds just 20 bytes. The vector also zeroes the fields that are not set
        // below.
        std::vector<char> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + record.name.size());
        auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buffer.data());
        header->dbcc_size = DWORD(buffer.size());
        header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        header->dbcc_classguid = record.interfaceClass;
        // Each character becomes one byte, with '?' for those above 0xFF, so the name cannot
        // outgrow the buffer.
        for (size_t i = 0; i < record.name.size(); ++i)
            header->dbcc_name[i] = record.name[i] > 0xFF ? '?' : char(record.name[i]);
        header->dbcc_name[record.name.size()] = 0;
        // The header lasts only for this call, so a procedure must copy what it wants to keep.
        Call(window, WM_DEVICECHANGE, record.event, reinterpret_cast<LPARAM>(header));
    } else {
        DEV_BROADCAST_HANDLE header{};
        header.dbch_size = sizeof header;
        header.dbch_devicetype = DBT_DEVTYP_HANDLE;
        header.dbch_handle = record.handle;
        header.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(record.registration);
        header.dbch_nameoffset = -1;
        Call(window, WM_DEVICECHANGE, record.event, reinterpret_cast<LPARAM>(&header));
    }
}

// Handles what was sent to the calling thread: messages from other threads
// and the machine's device notifications.
void HandleSent(Queue& queue) {
    for (;;) {
        SentMessage* sent = nullptr;
        {
            // Messages are taken one at a time and the lock is dropped before the call, because
            // the procedure may itself send and come back into HandleSent on the same queue.
            std::lock_guard guard(g_lock);
            if (!queue.sent.empty()) {
                sent = queue.sent.front();
                queue.sent.pop_front();
            }
        }
        if (!sent)
            break;
        sent->result = Call(sent->window, sent->message, sent->wParam, sent->lParam);
        // The result must be stored before done is set. After that the sender may return and its
        // SentMessage is gone, so it must not be touched again.
        SetEvent(sent->done);
    }
    sim::DeviceNotificationRecord record;
    // The wake event handed over by RegisterDeviceNotificationA also serves here as the key by
    // which this thread collects its notifications.
    while (sim::Services("the window manager").ReceiveDeviceNotification(queue.wake, &record))
        DeliverNotification(record);
}

bool Matches(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
    if (window && message.hwnd != window)
        return false;
    // A range of 0 to 0 means no filter on the message number.
    if (filterMin == 0 && filterMax == 0)
        return true;
    return message.message >= filterMin && message.message <= filterMax;
}

bool TakePosted(Queue& queue, LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                bool remove) {
    std::lock_guard guard(g_lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        // WM_QUIT passes any filter, so a loop that reads for one window or a narrow range still
        // ends.
        if (!Matches(*it, window, filterMin, filterMax) && it->message != WM_QUIT)
            continue;
        *message = *it;
        // Without remove the message keeps its place, and the next call finds it again.
        if (remove)
            queue.posted.erase(it);
        return true;
    }
    return false;
}

bool Post(DWORD thread, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HANDLE wake;
    {
        std::lock_guard guard(g_lock);
        auto it = g_queues.find(thread);
        // The target thread must already have a queue, which it gets from its first message call,
        // and must belong to the calling process.
        if (it == g_queues.end() || it->second.process != GetCurrentProcessId()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // These messages carry 0,0 as pointer position; PostFromMachine stamps the real one.
        it->second.posted.push_back({window, message, wParam, lParam, timeGetTime(), {0, 0}});
        wake = it->second.wake;
    }
    SetEvent(wake);
    return true;
}

void DestroyTree(HWND window) {
    std::vector<HWND> children;
    {
        std::lock_guard guard(g_lock);
        // The list is copied because each child erases itself from the parent's list while it is
        // destroyed, and because the procedures run without the lock.
        if (Window* w = Find(window))
            children = w->children;
    }
    for (HWND child : children)
        DestroyTree(child);
    // Both messages are sent while the window's record still exists, so the procedure can still
    // read its data and text. Children have had theirs before the parent gets its own.
    Call(window, WM_DESTROY, 0, 0);
    Call(window, WM_NCDESTROY, 0, 0);
    // Must run before g_lock is taken: TrackPopupMenu holds the menus' lock while it asks
    // IsWindow, so nesting the two the other way round could deadlock.
    sim::ui::ForgetSystemMenu(window);
    std::lock_guard guard(g_lock);
    // The procedures called above may have destroyed this window already, so it is looked up
    // again.
    Window* w = Find(window);
    if (!w)
        return;
    if (Window* parent = Find(w->parent))
        std::erase(parent->children, window);
    auto cls = g_classes.find({w->process, Lower(w->className)});
    if (cls != g_classes.end())
        --cls->second.windows;
    auto queue = g_queues.find(w->thread);
    if (queue != g_queues.end()) {
        // Waiting messages and timers go with the window, so the queue does not hand out a dead
        // handle.
        std::erase_if(queue->second.posted, [window](const MSG& m) { return m.hwnd == window; });
        std::erase_if(queue->second.timers,
                      [window](const Timer& t) { return t.window == window; });
    }
    Input& input = g_input[w->process];
    for (HWND* held : {&input.capture, &input.focus, &input.foreground})
        if (*held == window)
            *held = nullptr;
    auto surface = g_surfaces.find(window);
    if (surface != g_surfaces.end()) {
        cairo_surface_destroy(surface->second);
        g_surfaces.erase(surface);
    }
    // The parent is copied because erasing the record ends the life of w. The parent's tree is
    // then painted again where the child stood; for a top-level window it is null and nothing is
    // marked.
    HWND parent = w->parent;
    g_windows.erase(window);
    InvalidateTopLevel(parent);
}

} // namespace

namespace sim {

std::vector<MessageBoxRecord> MessageBoxes() {
    std::lock_guard guard(g_lock);
    return g_boxes;
}

void ClearMessageBoxes() {
    std::lock_guard guard(g_lock);
    g_boxes.clear();
}

void SetMessageBoxAnswer(int answer) {
    std::lock_guard guard(g_lock);
    // Stays in force for later boxes until it is set again; 0 brings back the default by type.
    g_boxAnswer = answer;
}

void SetMessageBoxPrinter(std::function<void(const MessageBoxRecord&)> printer) {
    std::lock_guard guard(g_lock);
    g_boxPrinter = std::move(printer);
}

} // namespace sim

extern "C" {

ATOM WINAPI RegisterClassA(const WNDCLASSA* windowClass) {
    std::pair<DWORD, std::string> key;
    if (!windowClass || !windowClass->lpfnWndProc || !ClassKey(windowClass->lpszClassName, &key)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::lock_guard guard(g_lock);
    if (g_classes.contains(key)) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    g_classes[key] = {windowClass->lpfnWndProc, windowClass->hInstance};
    // With one class in the map this is 0xC001. ClassKey refuses atoms, so the value tells success
    // but cannot be used to create a window.
    return ATOM(0xC000 + g_classes.size());
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    std::pair<DWORD, std::string> key;
    std::lock_guard guard(g_lock);
    // A null name or an atom ends as an unknown class, the same as a name that was not registered.
    auto it = ClassKey(className, &key) ? g_classes.find(key) : g_classes.end();
    if (it == g_classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    if (it->second.windows) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return FALSE;
    }
    g_classes.erase(it);
    return TRUE;
}

HWND WINAPI CreateWindowExA(DWORD, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                            int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                            LPVOID parameter) {
    // Gives the thread its queue first, since posts, sends, timers and paint wake-ups for the
    // window look it up by the window's thread id.
    OwnQueue();
    sim::ui::RegisterSystemClasses();
    std::pair<DWORD, std::string> key;
    HWND window;
    {
        std::lock_guard guard(g_lock);
        auto cls = ClassKey(className, &key) ? g_classes.find(key) : g_classes.end();
        if (cls == g_classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        // A message-only window is stored as an ordinary one without a parent.
        if (parent == HWND_MESSAGE)
            parent = nullptr;
        if (parent && !Find(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window = reinterpret_cast<HWND>(g_nextWindow += 2);
        // The initialisers follow the field order of Window, so a field added there must be
        // matched here. The menu argument counts as control id only with WS_CHILD.
        Window record{GetCurrentProcessId(),
                      GetCurrentThreadId(),
                      className,
                      cls->second.procedure,
                      instance,
                      parent,
                      {},
                      0,
                      (style & WS_CHILD) ? LONG_PTR(reinterpret_cast<ULONG_PTR>(menu)) : 0,
                      style,
                      windowName ? windowName : "",
                      {x, y, x + width, y + height}};
        record.visible = (style & WS_VISIBLE) != 0;
        record.enabled = (style & WS_DISABLED) == 0;
        record.minimised = (style & WS_MINIMIZE) != 0;
        g_windows.emplace(window, std::move(record));
        if (Window* p = Find(parent))
            p->children.push_back(window);
        ++cls->second.windows;
        InvalidateTopLevel(window);
    }
    CREATESTRUCTA create{parameter, instance, menu,        parent,     height,    width,
                         y,         x,        LONG(style), windowName, className, 0};
    // The window can already be found at this point, as its procedure may use the handle in either
    // message. Zero from WM_NCCREATE or -1 from WM_CREATE undoes the creation through DestroyTree,
    // so the procedure then also sees WM_DESTROY and WM_NCDESTROY.
    if (!Call(window, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&create)) ||
        Call(window, WM_CREATE, 0, reinterpret_cast<LPARAM>(&create)) == -1) {
        DestroyTree(window);
        return nullptr;
    }
    return window;
}

BOOL WINAPI DestroyWindow(HWND window) {
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        // Only the thread that created a window may destroy it. The lock covers just this check,
        // because DestroyTree calls window procedures.
        if (!w || w->thread != GetCurrentThreadId()) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    DestroyTree(window);
    return TRUE;
}

HWND WINAPI FindWindowA(LPCSTR className, LPCSTR windowName) {
    const DWORD process = GetCurrentProcessId();
    std::lock_guard guard(g_lock);
    // The map is ordered by handle and handles ascend, so of several matches the oldest window is
    // returned.
    for (auto& [handle, w] : g_windows)
        if (w.process == process && !w.parent &&
            (!className || Lower(className) == Lower(w.className)) &&
            (!windowName || w.text == windowName))
            return handle;
    return nullptr;
}

BOOL WINAPI IsWindow(HWND window) {
    std::lock_guard guard(g_lock);
    return Find(window) != nullptr;
}

HWND WINAPI GetParent(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w ? w->parent : nullptr;
}

HWND WINAPI GetWindow(HWND window, UINT command) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return nullptr;
    if (command == GW_CHILD)
        return w->children.empty() ? nullptr : w->children.front();
    // Siblings are known only through the parent's list, so a top-level window has no next one,
    // and neither has the last child.
    if (command == GW_HWNDNEXT) {
        Window* parent = Find(w->parent);
        if (!parent)
            return nullptr;
        auto it = std::find(parent->children.begin(), parent->children.end(), window);
        return it + 1 < parent->children.end() ? *(it + 1) : nullptr;
    }
    return nullptr;
}

DWORD WINAPI GetWindowThreadProcessId(HWND window, LPDWORD processId) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return 0;
    if (processId)
        *processId = w->process;
    return w->thread;
}

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DEVICECHANGE:
        return TRUE;
    case WM_ERASEBKGND:
        return TRUE;
    case WM_PAINT: {
        PAINTSTRUCT paint;
        BeginPaint(window, &paint);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_SETICON:
    case WM_GETICON: {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        if (!w)
            return 0;
        // Setting and getting share this path: WM_SETICON returns the icon it replaced and
        // WM_GETICON the present one. Any wParam but ICON_BIG uses the small slot.
        HICON& slot = w->icons[wParam == ICON_BIG ? 1 : 0];
        HICON previous = slot;
        if (message == WM_SETICON)
            slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_QUERYDRAGICON: {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        return w ? reinterpret_cast<LRESULT>(w->icons[1]) : 0;
    }
    case WM_SYSCOMMAND:
        // The system uses the low four bits of wParam for itself, so they are masked off: 0xF061
        // still counts as SC_CLOSE, 0xF060.
        if ((wParam & 0xFFF0) == SC_MINIMIZE)
            CloseWindow(window);
        else if ((wParam & 0xFFF0) == SC_CLOSE)
            PostMessageA(window, WM_CLOSE, 0, 0);
        return 0;
    case WM_NCLBUTTONDOWN:
        if (wParam == HTCAPTION) {
            // The caption was taken: the window follows the pointer until the button is up.
            RECT rect;
            GetWindowRect(window, &rect);
            {
                std::lock_guard guard(g_lock);
                // Pointer and window are stored together as they were at the start. Each move is
                // computed from this pair and not from the previous step, so skipped or late moves
                // do not add up to an error.
                g_drag = {window, g_cursor, {rect.left, rect.top}};
            }
            // Capture keeps the pointer messages coming here even when the pointer runs ahead and
            // leaves the window.
            SetCapture(window);
        }
        return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP: {
        CaptionDrag drag;
        POINT cursor;
        {
            std::lock_guard guard(g_lock);
            // Copied before the button-up resets g_drag, so that the last move below still has its
            // starting point.
            drag = g_drag;
            cursor = g_cursor;
            if (message == WM_LBUTTONUP && g_drag.window == window)
                g_drag = {};
        }
        if (drag.window != window)
            return 0;
        // A window at 100,50 taken with the pointer at 110,60 moves to 120,55 once the pointer is
        // at 130,65.
        SetWindowPos(window, nullptr, drag.origin.x + cursor.x - drag.cursor.x,
                     drag.origin.y + cursor.y - drag.cursor.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        if (message == WM_LBUTTONUP)
            ReleaseCapture();
        return 0;
    }
    case WM_MOUSEWHEEL: {
        // Unhandled wheel turns go to the parent, as on Windows.
        HWND parent = GetParent(window);
        // The message climbs one parent at a time until a procedure handles it, and ends with 0
        // above the top-level window.
        return parent ? SendMessageA(parent, message, wParam, lParam) : 0;
    }
    default:
        return 0;
    }
}

LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    switch (index) {
    case GWLP_USERDATA:
        previous = std::exchange(w->userData, value);
        break;
    case GWLP_ID:
        previous = std::exchange(w->id, value);
        break;
    case GWLP_WNDPROC:
        // The change takes effect with the next message, as Call reads the procedure each time.
        // The previous one is returned so that the new procedure can pass messages on to it.
        previous = reinterpret_cast<LONG_PTR>(w->procedure);
        w->procedure = reinterpret_cast<WNDPROC>(value);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
    }
    return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    switch (index) {
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_ID:
        return w->id;
    case GWLP_WNDPROC:
        return reinterpret_cast<LONG_PTR>(w->procedure);
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->instance);
    case GWL_STYLE:
        // The three state bits are rebuilt from the flags, since showing, enabling and minimising
        // change those and leave the stored style as it was at creation.
        return LONG_PTR((w->style & ~(WS_VISIBLE | WS_DISABLED | WS_MINIMIZE)) |
                        (w->visible ? WS_VISIBLE : 0) | (w->enabled ? 0 : WS_DISABLED) |
                        (w->minimised ? WS_MINIMIZE : 0));
    case GWL_EXSTYLE:
        return w->topmost ? WS_EX_TOPMOST : 0;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

BOOL WINAPI SetWindowTextA(HWND window, LPCSTR text) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    w->text = text ? text : "";
    InvalidateTopLevel(window);
    return TRUE;
}

int WINAPI GetWindowTextA(HWND window, LPSTR text, int size) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w || !text || size <= 0)
        return 0;
    // One byte is kept for the terminator, so a size of 8 copies 7 characters at most.
    const int copied = std::min<int>(int(w->text.size()), size - 1);
    std::memcpy(text, w->text.data(), copied);
    text[copied] = 0;
    return copied;
}

// The rectangle is returned as stored, in the coordinates that SetWindowPos takes; the caption
// drag relies on the two agreeing.
BOOL WINAPI GetWindowRect(HWND window, LPRECT rect) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w || !rect)
        return FALSE;
    *rect = w->rect;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND window, LPRECT rect) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    // A window has no separate frame here, so its client area is the whole rectangle moved to 0,0:
    // a window from 100,50 to 300,150 gives 0,0 to 200,100.
    if (!w || !rect)
        return FALSE;
    *rect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width, int height,
                         UINT flags) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    // Of the stacking order only the topmost flag is kept, and only for top-level windows; other
    // values of insertAfter change nothing.
    if (!(flags & SWP_NOZORDER) && !w->parent) {
        if (insertAfter == HWND_TOPMOST)
            w->topmost = true;
        else if (insertAfter == HWND_NOTOPMOST)
            w->topmost = false;
    }
    if (flags & SWP_SHOWWINDOW)
        w->visible = true;
    if (flags & SWP_HIDEWINDOW)
        w->visible = false;
    InvalidateTopLevel(window);
    RECT& r = w->rect;
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    if (!(flags & SWP_NOMOVE)) {
        // The size is applied first, so the move carries the new width and height along. With
        // SWP_NOSIZE it carries the old ones.
        const LONG cx = r.right - r.left, cy = r.bottom - r.top;
        r = {x, y, x + cx, y + cy};
    }
    InvalidateTopLevel(window);
    return TRUE;
}

BOOL WINAPI MoveWindow(HWND window, int x, int y, int width, int height, BOOL) {
    return SetWindowPos(window, nullptr, x, y, width, height, SWP_NOZORDER);
}

int WINAPI GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
        return 1920;
    case SM_CYSCREEN:
        return 1080;
    default:
        return 0;
    }
}

BOOL WINAPI PeekMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    Queue& queue = OwnQueue();
    // Comes before everything else, so a thread that only polls still answers what other threads
    // send it, even when the call returns no message.
    HandleSent(queue);
    if (!message)
        return FALSE;
    if (TakePosted(queue, message, window, filterMin, filterMax, remove & PM_REMOVE))
        return TRUE;
    DWORD wait;
    // Paints and timers are made on demand, and taking one changes state: it clears the mark or
    // moves the due time. A peek without PM_REMOVE therefore does not report them.
    return ((remove & PM_REMOVE) && TakePaint(message, window)) ||
           ((remove & PM_REMOVE) && TakeTimer(queue, message, window, &wait));
}

BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Queue& queue = OwnQueue();
    for (;;) {
        HandleSent(queue);
        // WM_QUIT is filled in like any message but returns FALSE, which ends the usual loop.
        if (TakePosted(queue, message, window, filterMin, filterMax, true))
            return message->message != WM_QUIT;
        bool unfiltered = filterMin == 0 && filterMax == 0;
        if ((unfiltered || (filterMin <= WM_PAINT && WM_PAINT <= filterMax)) &&
            TakePaint(message, window))
            return TRUE;
        // Stays INFINITE when the range leaves out WM_TIMER, so timers the caller did not ask for
        // do not end the wait.
        DWORD wait = INFINITE;
        if ((unfiltered || (filterMin <= WM_TIMER && WM_TIMER <= filterMax)) &&
            TakeTimer(queue, message, window, &wait))
            return TRUE;
        // The auto-reset event remembers a signal that comes between the checks above and this
        // wait, so no message is left lying. A wake-up without a fitting message just runs the
        // loop once more.
        WaitForSingleObject(queue.wake, wait);
    }
}

BOOL WINAPI TranslateMessage(const MSG*) {
    return FALSE; // no keyboard yet
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
    // TakeTimer put the timer's procedure into lParam. Without one, WM_TIMER goes to the window
    // procedure like any other message.
    if (message && message->message == WM_TIMER && message->lParam) {
        reinterpret_cast<TIMERPROC>(message->lParam)(message->hwnd, WM_TIMER, message->wParam,
                                                     message->time);
        return 0;
    }
    if (!message || !message->hwnd)
        return 0;
    return Call(message->hwnd, message->message, message->wParam, message->lParam);
}

BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD thread;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        // Only the thread id is taken along, because the Window pointer is good only while the
        // lock is held.
        thread = w->thread;
    }
    return Post(thread, window, message, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return Post(threadId, nullptr, message, wParam, lParam);
}

void WINAPI PostQuitMessage(int exitCode) {
    // Post fails for a thread without a queue, so the queue is made first.
    OwnQueue();
    Post(GetCurrentThreadId(), nullptr, WM_QUIT, WPARAM(exitCode), 0);
}

LRESULT WINAPI SendMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    DWORD thread;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        if (!w) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        thread = w->thread;
    }
    // Within one thread the procedure is called directly; a queued message would wait for the very
    // thread that waits for the answer.
    if (thread == GetCurrentThreadId())
        return Call(window, message, wParam, lParam);

    Queue& own = OwnQueue();
    SentMessage sent{window, message, wParam,
                     lParam, 0,       CreateEventA(nullptr, FALSE, FALSE, nullptr)};
    HANDLE targetWake;
    {
        std::lock_guard guard(g_lock);
        auto it = g_queues.find(thread);
        if (it == g_queues.end() || it->second.process != GetCurrentProcessId()) {
            CloseHandle(sent.done);
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        it->second.sent.push_back(&sent);
        targetWake = it->second.wake;
    }
    SetEvent(targetWake);
    // The reply stands first, so WAIT_OBJECT_0 means done, also when both events are set.
    // Otherwise this thread was woken, and it handles what was sent to it, so that two threads
    // sending to each other do not deadlock. Using up the wake-up here is harmless, as GetMessageA
    // looks through the queue before it waits.
    HANDLE waits[] = {sent.done, own.wake};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0)
        HandleSent(own);
    CloseHandle(sent.done);
    return sent.result;
}

int WINAPI MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    sim::MessageBoxRecord record{caption ? caption : "Error", text ? text : "", type};
    std::function<void(const sim::MessageBoxRecord&)> printer;
    int answer;
    {
        std::lock_guard guard(g_lock);
        g_boxes.push_back(record);
        // The printer is copied and called after the lock is released, so it may itself use the
        // message box functions.
        printer = g_boxPrinter;
        // Without a preset answer a yes-no box is answered with IDYES and any other with IDOK.
        answer = g_boxAnswer ? g_boxAnswer : ((type & 0xF) == MB_YESNO ? IDYES : IDOK);
    }
    if (printer)
        printer(record);
    return answer;
}

HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID filter, DWORD flags) {
    const auto window = static_cast<HWND>(recipient);
    auto* header = static_cast<DEV_BROADCAST_HDR*>(filter);
    HANDLE wake = nullptr;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        auto queue = w ? g_queues.find(w->thread) : g_queues.end();
        // Notifications are delivered by the thread that owns the window, so its wake event is the
        // one to register, and its queue must belong to the calling process.
        if (queue != g_queues.end() && queue->second.process == GetCurrentProcessId())
            wake = queue->second.wake;
    }
    if (!wake || !header || flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(wake ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const GUID* interfaceClass = nullptr;
    HANDLE device = nullptr;
    // The size is checked before the cast, so that the class GUID, the one field read beyond the
    // common header, is there.
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE &&
        header->dbch_size >= sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) - 1)
        interfaceClass = &static_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(filter)->dbcc_classguid;
    else if (header->dbch_devicetype == DBT_DEVTYP_HANDLE &&
             header->dbch_size >= offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid))
        device = static_cast<DEV_BROADCAST_HANDLE*>(filter)->dbch_handle;
    else {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    ULONG64 registration = 0;
    // The window handle goes along as the recipient; DeliverNotification turns the recipient of
    // each record back into a window.
    const LONG error = sim::Services("RegisterDeviceNotificationA")
                           .RegisterDeviceNotification(wake, reinterpret_cast<ULONG64>(window),
                                                       interfaceClass, device, &registration);
    if (error) {
        SetLastError(DWORD(error));
        return nullptr;
    }
    return reinterpret_cast<HDEVNOTIFY>(registration);
}

BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY notification) {
    const LONG error = sim::Services("UnregisterDeviceNotification")
                           .UnregisterDeviceNotification(reinterpret_cast<ULONG64>(notification));
    if (error)
        SetLastError(DWORD(error));
    return error == ERROR_SUCCESS;
}

LPSTR WINAPI CharLowerA(LPSTR text) {
    // Works in place, and a null pointer is returned untouched. The cast to unsigned char matters
    // because tolower is undefined for negative values, which bytes above 0x7F can be as plain
    // char.
    for (char* c = text; c && *c; ++c)
        *c = char(std::tolower(static_cast<unsigned char>(*c)));
    return text;
}

LPSTR WINAPI CharUpperA(LPSTR text) {
    for (char* c = text; c && *c; ++c)
        *c = char(std::toupper(static_cast<unsigned char>(*c)));
    return text;
}

int WINAPIV wsprintfA(LPSTR buffer, LPCSTR format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // At most 1024 characters and a terminator are written, so the caller's buffer needs 1025
    // bytes to hold any result.
    const int written = std::vsnprintf(buffer, 1025, format, arguments); // wsprintf's limit
    va_end(arguments);
    return written;
}

BOOL WINAPI ShowWindow(HWND window, int command) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    // The result tells whether the window was visible before the call, not whether the call
    // succeeded.
    BOOL wasVisible = w->visible;
    switch (command) {
    case SW_HIDE:
        w->visible = false;
        break;
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED:
        w->visible = true;
        w->minimised = true;
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        w->visible = true;
        w->minimised = false;
        break;
    // Other commands just show the window and leave a minimised one minimised.
    default:
        w->visible = true;
        break;
    }
    InvalidateTopLevel(window);
    return wasVisible;
}

BOOL WINAPI IsWindowVisible(HWND window) {
    std::lock_guard guard(g_lock);
    return Find(window) && ShownInTree(window);
}

BOOL WINAPI EnableWindow(HWND window, BOOL enable) {
    bool changed;
    BOOL wasDisabled;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        if (!w)
            return FALSE;
        wasDisabled = !w->enabled;
        // Comparing with FALSE turns any non-zero argument into true, so enabling an enabled
        // window with another value is no change and sends no WM_ENABLE.
        changed = w->enabled != (enable != FALSE);
        w->enabled = enable != FALSE;
        if (changed)
            InvalidateTopLevel(window);
    }
    if (changed)
        SendMessageA(window, WM_ENABLE, WPARAM(enable != FALSE), 0);
    return wasDisabled;
}

BOOL WINAPI IsWindowEnabled(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w && w->enabled;
}

BOOL WINAPI IsIconic(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w && w->minimised;
}

// Minimises; it does not destroy, despite its name.
BOOL WINAPI CloseWindow(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w || w->parent)
        return FALSE;
    w->minimised = true;
    InvalidateTopLevel(window);
    return TRUE;
}

BOOL WINAPI SetForegroundWindow(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    // The foreground is kept as a top-level window, so naming a child brings forward the window it
    // sits in.
    g_input[w->process].foreground = RootOf(window);
    return TRUE;
}

HWND WINAPI GetForegroundWindow() {
    std::lock_guard guard(g_lock);
    return g_input[GetCurrentProcessId()].foreground;
}

HWND WINAPI GetDlgItem(HWND dialog, int id) {
    std::lock_guard guard(g_lock);
    Window* w = Find(dialog);
    if (!w)
        return nullptr;
    // Looks at direct children only; when an id occurs twice, the child created first wins.
    for (HWND child : w->children)
        if (Find(child)->id == id)
            return child;
    return nullptr;
}

int WINAPI GetDlgCtrlID(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w ? int(w->id) : 0;
}

BOOL WINAPI InvalidateRect(HWND window, const RECT*, BOOL) {
    std::lock_guard guard(g_lock);
    if (!Find(window))
        return FALSE;
    // The rectangle is not used: a change to any part paints the whole top-level window again.
    InvalidateTopLevel(window);
    return TRUE;
}

// Paints the window's invalid tree now, through the queue's own paint order.
BOOL WINAPI UpdateWindow(HWND window) {
    HWND root;
    {
        std::lock_guard guard(g_lock);
        root = RootOf(window);
        // A window is painted by its own thread, so a request from another thread is refused.
        if (!root || Find(root)->thread != GetCurrentThreadId())
            return FALSE;
    }
    MSG message;
    // Paints all invalid windows of this thread, not just this tree. It ends because each mark is
    // cleared before its message is dispatched; a procedure that invalidates again while painting
    // keeps the loop going.
    while (TakePaint(&message, nullptr))
        DispatchMessageA(&message);
    return TRUE;
}

HDC WINAPI BeginPaint(HWND window, LPPAINTSTRUCT paint) {
    if (!paint)
        return nullptr;
    *paint = {};
    paint->hdc = WindowDc(window);
    // The paint rectangle is always the full client area, since invalidation keeps no smaller
    // region.
    GetClientRect(window, &paint->rcPaint);
    return paint->hdc;
}

BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* paint) {
    return paint && paint->hdc && DeleteDC(paint->hdc);
}

HDC WINAPI GetDC(HWND window) {
    return WindowDc(window);
}

int WINAPI ReleaseDC(HWND, HDC hdc) {
    // GetDC makes a new DC on every call, so releasing one means deleting it.
    return DeleteDC(hdc);
}

UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC procedure) {
    // Windows keeps a timer at 10 ms at least.
    DWORD period = std::max<UINT>(elapse, 10);
    std::lock_guard guard(g_lock);
    Window* w = window ? Find(window) : nullptr;
    // A timer needs a window of the calling thread, because that thread's queue serves it; a timer
    // without a window is refused with 0.
    if (!w || w->thread != GetCurrentThreadId())
        return 0;
    Queue& queue = g_queues[w->thread];
    for (Timer& timer : queue.timers) {
        if (timer.window == window && timer.id == id) {
            // The same window and id replace the timer in place and start its period over, so a
            // pair does not occur twice.
            timer = {window, id, period, timeGetTime() + period, procedure};
            return id;
        }
    }
    queue.timers.push_back({window, id, period, timeGetTime() + period, procedure});
    SetEvent(queue.wake);
    return id;
}

BOOL WINAPI KillTimer(HWND window, UINT_PTR id) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    Queue& queue = g_queues[w->thread];
    auto before = queue.timers.size();
    std::erase_if(queue.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
    // Removes WM_TIMER messages that were posted explicitly; those from TakeTimer are made on
    // demand and do not wait in the queue.
    std::erase_if(queue.posted, [&](const MSG& m) {
        return m.hwnd == window && m.message == WM_TIMER && m.wParam == id;
    });
    return queue.timers.size() != before;
}

HWND WINAPI SetCapture(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return nullptr;
    return std::exchange(g_input[w->process].capture, window);
}

BOOL WINAPI ReleaseCapture() {
    HWND previous;
    {
        std::lock_guard guard(g_lock);
        // Cleared before the notice goes out, so a procedure that calls ReleaseCapture again while
        // handling WM_CAPTURECHANGED finds no capture and does not recurse.
        previous = std::exchange(g_input[GetCurrentProcessId()].capture, nullptr);
    }
    if (previous)
        SendMessageA(previous, WM_CAPTURECHANGED, 0, 0);
    return TRUE;
}

HWND WINAPI GetCapture() {
    std::lock_guard guard(g_lock);
    return g_input[GetCurrentProcessId()].capture;
}

HWND WINAPI SetFocus(HWND window) {
    HWND previous;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        // A null window is allowed and takes the focus away; only an unknown handle is refused.
        if (window && !w)
            return nullptr;
        previous = std::exchange(g_input[GetCurrentProcessId()].focus, window);
    }
    // Setting the focus where it already is sends nothing, so a procedure can do so inside
    // WM_SETFOCUS without looping.
    if (previous == window)
        return previous;
    if (previous && IsWindow(previous))
        SendMessageA(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
    if (window)
        SendMessageA(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0);
    return previous;
}

HWND WINAPI GetFocus() {
    std::lock_guard guard(g_lock);
    return g_input[GetCurrentProcessId()].focus;
}

BOOL WINAPI GetCursorPos(LPPOINT point) {
    if (!point)
        return FALSE;
    std::lock_guard guard(g_lock);
    *point = g_cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int x, int y) {
    std::lock_guard guard(g_lock);
    // Only the position changes; no mouse message follows from it.
    g_cursor = {x, y};
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND window, LPPOINT point) {
    std::lock_guard guard(g_lock);
    if (!point || !Find(window))
        return FALSE;
    // Adds the offsets up to the screen: in a child at 10,20 of a window at 100,50 the point 1,1
    // becomes 111,71.
    for (Window* w = Find(window); w; w = Find(w->parent)) {
        point->x += w->rect.left;
        point->y += w->rect.top;
    }
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND window, LPPOINT point) {
    POINT origin{0, 0};
    // Asks where the window's own 0,0 lies on the screen and subtracts that, so both directions
    // share one walk through the parents.
    if (!point || !ClientToScreen(window, &origin))
        return FALSE;
    point->x -= origin.x;
    point->y -= origin.y;
    return TRUE;
}

UINT WINAPI RegisterWindowMessageA(LPCSTR name) {
    if (!name || !*name)
        return 0;
    std::lock_guard guard(g_lock);
    // emplace leaves an existing entry alone, so a name gives the same number in any spelling of
    // case and in every process. The first name gets 0xC000, and as entries are not removed,
    // numbers do not repeat.
    auto [it, added] =
        g_registeredMessages.emplace(Lower(name), UINT(0xC000 + g_registeredMessages.size()));
    return it->second;
}

} // extern "C"

namespace sim::ui {

bool PostFromMachine(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    HANDLE wake;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(window);
        if (!w)
            return false;
        auto queue = g_queues.find(w->thread);
        if (queue == g_queues.end())
            return false;
        // Unlike Post, this accepts windows of any process and stamps the current pointer position
        // on the message.
        queue->second.posted.push_back({window, message, wParam, lParam, timeGetTime(), g_cursor});
        wake = queue->second.wake;
    }
    SetEvent(wake);
    return true;
}

void BroadcastToTopLevels(UINT message, WPARAM wParam, LPARAM lParam) {
    std::vector<HWND> roots;
    {
        std::lock_guard guard(g_lock);
        // The handles are collected first because PostFromMachine takes the lock itself; a window
        // that goes away in between is skipped by its lookup.
        for (auto& [handle, w] : g_windows)
            if (!w.parent)
                roots.push_back(handle);
    }
    for (HWND root : roots)
        PostFromMachine(root, message, wParam, lParam);
}

namespace {

// The deepest shown, enabled window under a point of `window`'s client area.
HWND Hit(HWND window, POINT point, POINT* local) {
    Window* w = Find(window);
    if (!w)
        return nullptr;
    // Backwards, because later children are painted over earlier ones and the uppermost must be
    // hit first.
    for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
        Window* c = Find(*it);
        if (!c->visible || !PtInRect(&c->rect, point))
            continue;
        if (!c->enabled)
            return nullptr; // a disabled control swallows the click
        // The point is passed on in the child's coordinates: 30,40 over a child at 10,20 becomes
        // 20,20. The first child hit decides, and its siblings below are not tried.
        POINT inner{point.x - c->rect.left, point.y - c->rect.top};
        return Hit(*it, inner, local);
    }
    *local = point;
    return window;
}

// Where the mouse message goes: the capture, else the window under the point.
HWND MouseTarget(HWND topLevel, POINT point, POINT* local) {
    std::lock_guard guard(g_lock);
    Window* root = Find(topLevel);
    if (!root)
        return nullptr;
    // Set before the message is posted, so PostFromMachine stamps the new position. The pointer
    // moves even when no window takes the message.
    g_cursor = {root->rect.left + point.x, root->rect.top + point.y};
    HWND capture = g_input[root->process].capture;
    if (capture && Find(capture)) {
        POINT at{0, 0};
        RECT clip;
        // A captured point is given relative to the capturing window and may lie outside it: 40,35
        // with the capture at 50,30 becomes -10,5.
        PlaceInRoot(capture, &at, &clip);
        *local = {point.x - at.x, point.y - at.y};
        return capture;
    }
    if (!root->visible || !root->enabled)
        return nullptr;
    return Hit(topLevel, point, local);
}

LPARAM Point(POINT p) {
    // Each coordinate is cut to 16 bits with its sign kept inside the word: -10 travels as 0xFFF6,
    // and the reader has to sign-extend it.
    return MAKELPARAM(WORD(SHORT(p.x)), WORD(SHORT(p.y)));
}

} // namespace

bool MouseDown(HWND topLevel, int x, int y) {
    POINT local;
    HWND target = MouseTarget(topLevel, {x, y}, &local);
    return target && PostFromMachine(target, WM_LBUTTONDOWN, MK_LBUTTON, Point(local));
}

bool MouseMove(HWND topLevel, int x, int y, bool buttonDown) {
    POINT local;
    HWND target = MouseTarget(topLevel, {x, y}, &local);
    return target &&
           PostFromMachine(target, WM_MOUSEMOVE, buttonDown ? MK_LBUTTON : 0, Point(local));
}

bool MouseUp(HWND topLevel, int x, int y) {
    POINT local;
    HWND target = MouseTarget(topLevel, {x, y}, &local);
    return target && PostFromMachine(target, WM_LBUTTONUP, 0, Point(local));
}

bool RightClick(HWND topLevel, int x, int y) {
    POINT local;
    HWND target = MouseTarget(topLevel, {x, y}, &local);
    return target && PostFromMachine(target, WM_RBUTTONDOWN, MK_RBUTTON, Point(local)) &&
           PostFromMachine(target, WM_RBUTTONUP, 0, Point(local));
}

bool Wheel(HWND topLevel, int x, int y, int notches) {
    POINT local;
    // Needed for its side effect too: it sets g_cursor, which is read below as the screen
    // position.
    HWND target = MouseTarget(topLevel, {x, y}, &local);
    POINT screen;
    {
        std::lock_guard guard(g_lock);
        screen = g_cursor;
    }
    // Wheel messages carry screen coordinates and go to the focus window on Windows; the
    // window under the pointer is what a person turning the wheel over a control means.
    return target &&
           PostFromMachine(target, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(SHORT(notches * WHEEL_DELTA))),
                           Point(screen));
}

bool Key(HWND anyWindow, UINT virtualKey) {
    HWND focus;
    {
        std::lock_guard guard(g_lock);
        Window* w = Find(anyWindow);
        if (!w)
            return false;
        // Keys go to the focus window of the process; the window passed in only selects that
        // process. Without a focus nothing is posted.
        focus = g_input[w->process].focus;
    }
    return focus && PostFromMachine(focus, WM_KEYDOWN, virtualKey, 1) &&
           PostFromMachine(focus, WM_KEYUP, virtualKey, 0xC0000001);
}

cairo_surface_t* Screen(HWND topLevel) {
    std::lock_guard guard(g_lock);
    HWND root = RootOf(topLevel);
    // The surface stays owned by g_surfaces. A resize replaces it and DestroyTree destroys it, so
    // a caller must neither destroy it nor keep it.
    return root ? SurfaceFor(root) : nullptr;
}

COLORREF ScreenPixel(HWND topLevel, int x, int y) {
    cairo_surface_t* surface = Screen(topLevel);
    return surface ? PixelAt(surface, x, y) : CLR_INVALID;
}

bool Screenshot(HWND topLevel, const std::string& path) {
    return WritePng(Screen(topLevel), path);
}

bool IsTopmost(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w && w->topmost;
}

std::vector<HWND> TopLevelWindows(DWORD process) {
    std::lock_guard guard(g_lock);
    std::vector<HWND> roots;
    // The order is that of creation, since handles ascend. Windows made under HWND_MESSAGE are
    // listed too, as they are stored without a parent.
    for (auto& [handle, w] : g_windows)
        if (!w.parent && w.process == process)
            roots.push_back(handle);
    return roots;
}

} // namespace sim::ui
