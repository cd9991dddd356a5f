// The window manager: classes per process, windows, one queue per thread and
// the message calls. The queue's thread waits on its own wake event, which
// posts, sends and the machine's device notifications set.
#include <dbt.h>
#include <sim/MessageBoxes.h>
#include <sim/Win32Services.h>
#include <mmsystem.h>
#include <windows.h>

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

struct WindowClass {
    WNDPROC procedure;
    HINSTANCE instance;
    ULONG windows = 0;
};

struct Window {
    DWORD process;
    DWORD thread;
    std::string className;
    WNDPROC procedure;
    HINSTANCE instance;
    HWND parent;
    std::vector<HWND> children;
    LONG_PTR userData = 0;
    LONG_PTR id = 0;
    DWORD style;
    std::string text;
    RECT rect;
};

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
};

std::mutex g_lock;
std::map<std::pair<DWORD, std::string>, WindowClass> g_classes; // by process and lower-case name
std::map<HWND, Window> g_windows;
std::map<DWORD, Queue> g_queues; // by thread id
ULONG_PTR g_nextWindow = 0x10000;

std::vector<sim::MessageBoxRecord> g_boxes;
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

WNDPROC ProcedureOf(HWND window) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    return w ? w->procedure : nullptr;
}

LRESULT Call(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC procedure = ProcedureOf(window);
    return procedure ? procedure(window, message, wParam, lParam) : 0;
}

// Hands one device event to its window as WM_DEVICECHANGE, with the
// broadcast header the registration's kind uses.
void DeliverNotification(const sim::DeviceNotificationRecord& record) {
    const auto window = reinterpret_cast<HWND>(record.recipient);
    if (record.deviceType == DBT_DEVTYP_DEVICEINTERFACE) {
        std::vector<char> buffer(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) + record.name.size());
        auto* header = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_A*>(buffer.data());
        header->dbcc_size = DWORD(buffer.size());
        header->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        header->dbcc_classguid = record.interfaceClass;
        for (size_t i = 0; i < record.name.size(); ++i)
            header->dbcc_name[i] = record.name[i] > 0xFF ? '?' : char(record.name[i]);
        header->dbcc_name[record.name.size()] = 0;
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
            std::lock_guard guard(g_lock);
            if (!queue.sent.empty()) {
                sent = queue.sent.front();
                queue.sent.pop_front();
            }
        }
        if (!sent)
            break;
        sent->result = Call(sent->window, sent->message, sent->wParam, sent->lParam);
        SetEvent(sent->done);
    }
    sim::DeviceNotificationRecord record;
    while (sim::Services("the window manager").ReceiveDeviceNotification(queue.wake, &record))
        DeliverNotification(record);
}

bool Matches(const MSG& message, HWND window, UINT filterMin, UINT filterMax) {
    if (window && message.hwnd != window)
        return false;
    if (filterMin == 0 && filterMax == 0)
        return true;
    return message.message >= filterMin && message.message <= filterMax;
}

bool TakePosted(Queue& queue, LPMSG message, HWND window, UINT filterMin, UINT filterMax,
                bool remove) {
    std::lock_guard guard(g_lock);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
        if (!Matches(*it, window, filterMin, filterMax) && it->message != WM_QUIT)
            continue;
        *message = *it;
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
        if (it == g_queues.end() || it->second.process != GetCurrentProcessId()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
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
        if (Window* w = Find(window))
            children = w->children;
    }
    for (HWND child : children)
        DestroyTree(child);
    Call(window, WM_DESTROY, 0, 0);
    Call(window, WM_NCDESTROY, 0, 0);
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return;
    if (Window* parent = Find(w->parent))
        std::erase(parent->children, window);
    auto cls = g_classes.find({w->process, Lower(w->className)});
    if (cls != g_classes.end())
        --cls->second.windows;
    auto queue = g_queues.find(w->thread);
    if (queue != g_queues.end())
        std::erase_if(queue->second.posted, [window](const MSG& m) { return m.hwnd == window; });
    g_windows.erase(window);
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
    return ATOM(0xC000 + g_classes.size());
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE) {
    std::pair<DWORD, std::string> key;
    std::lock_guard guard(g_lock);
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
    OwnQueue();
    std::pair<DWORD, std::string> key;
    HWND window;
    {
        std::lock_guard guard(g_lock);
        auto cls = ClassKey(className, &key) ? g_classes.find(key) : g_classes.end();
        if (cls == g_classes.end()) {
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        if (parent == HWND_MESSAGE)
            parent = nullptr;
        if (parent && !Find(parent)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        window = reinterpret_cast<HWND>(g_nextWindow += 2);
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
        g_windows.emplace(window, std::move(record));
        if (Window* p = Find(parent))
            p->children.push_back(window);
        ++cls->second.windows;
    }
    CREATESTRUCTA create{parameter, instance, menu,        parent,     height,    width,
                         y,         x,        LONG(style), windowName, className, 0};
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
        if (!w || w->thread != GetCurrentThreadId()) {
            SetLastError(w ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
    }
    DestroyTree(window);
    return TRUE;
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

LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(window);
        return 0;
    case WM_DEVICECHANGE:
        return TRUE;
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
    return TRUE;
}

int WINAPI GetWindowTextA(HWND window, LPSTR text, int size) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w || !text || size <= 0)
        return 0;
    const int copied = std::min<int>(int(w->text.size()), size - 1);
    std::memcpy(text, w->text.data(), copied);
    text[copied] = 0;
    return copied;
}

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
    if (!w || !rect)
        return FALSE;
    *rect = {0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return TRUE;
}

BOOL WINAPI SetWindowPos(HWND window, HWND, int x, int y, int width, int height, UINT flags) {
    std::lock_guard guard(g_lock);
    Window* w = Find(window);
    if (!w)
        return FALSE;
    RECT& r = w->rect;
    if (!(flags & SWP_NOSIZE)) {
        r.right = r.left + width;
        r.bottom = r.top + height;
    }
    if (!(flags & SWP_NOMOVE)) {
        const LONG cx = r.right - r.left, cy = r.bottom - r.top;
        r = {x, y, x + cx, y + cy};
    }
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
    HandleSent(queue);
    return message && TakePosted(queue, message, window, filterMin, filterMax, remove & PM_REMOVE);
}

BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax) {
    if (!message) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    Queue& queue = OwnQueue();
    for (;;) {
        HandleSent(queue);
        if (TakePosted(queue, message, window, filterMin, filterMax, true))
            return message->message != WM_QUIT;
        WaitForSingleObject(queue.wake, INFINITE);
    }
}

BOOL WINAPI TranslateMessage(const MSG*) {
    return FALSE; // no keyboard yet
}

LRESULT WINAPI DispatchMessageA(const MSG* message) {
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
        thread = w->thread;
    }
    return Post(thread, window, message, wParam, lParam);
}

BOOL WINAPI PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    return Post(threadId, nullptr, message, wParam, lParam);
}

void WINAPI PostQuitMessage(int exitCode) {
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
        printer = g_boxPrinter;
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
        if (queue != g_queues.end() && queue->second.process == GetCurrentProcessId())
            wake = queue->second.wake;
    }
    if (!wake || !header || flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(wake ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const GUID* interfaceClass = nullptr;
    HANDLE device = nullptr;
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
    const int written = std::vsnprintf(buffer, 1025, format, arguments); // wsprintf's limit
    va_end(arguments);
    return written;
}

} // extern "C"
