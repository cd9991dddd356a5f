// The window manager in simulated processes: classes, window trees, posted
// and sent messages across threads, device notifications from the PnP
// manager, message boxes.
#include "support/UserModeMachine.h"

#include <dbt.h>
#include <sim/MessageBoxes.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

class WindowManagerTest : public UserModeMachineTest {};

// One message as the window procedure saw it. The last two fields stay zero and null unless a
// device change fills them.
struct Seen {
    UINT message;
    WPARAM wParam;
    DWORD thread;
    DWORD deviceType;
    HANDLE handle;
};
// Filled on whichever thread runs the window procedure, without a lock. The first test therefore
// reads the pump's entries only after that thread has ended.
std::vector<Seen> g_seen;

// Logs the three messages the tests care about and answers them with wParam times 10, so a sender
// can tell that its result came from here. Everything else gets the default handling.
LRESULT CALLBACK Record(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_USER || message == WM_DEVICECHANGE || message == WM_DESTROY) {
        Seen seen{message, wParam, GetCurrentThreadId(), 0, nullptr};
        if (message == WM_DEVICECHANGE) {
            // The common header names the kind of notification, and only for the handle kind may
            // lParam be read as the larger structure.
            auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lParam);
            seen.deviceType = header->dbch_devicetype;
            if (seen.deviceType == DBT_DEVTYP_HANDLE)
                seen.handle = reinterpret_cast<DEV_BROADCAST_HANDLE*>(lParam)->dbch_handle;
        }
        g_seen.push_back(seen);
        // A wParam of 2 is the signal to stop: the quit message goes to the thread running this
        // procedure and ends its message loop.
        if (message == WM_USER && wParam == 2)
            PostQuitMessage(0);
        return LRESULT(wParam) * 10;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// Registers the class on each call and ignores the result. A second window of the same class makes
// that registration fail, but creation still works with the class from the first call.
HWND MakeWindow(const char* className, HWND parent = nullptr) {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = Record;
    windowClass.lpszClassName = className;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    RegisterClassA(&windowClass);
    return CreateWindowExA(0, className, "", parent ? WS_CHILD : 0, 0, 0, 0, 0, parent, nullptr,
                           GetModuleHandleA(nullptr), nullptr);
}

// The pump thread writes window before it sets ready, so the creator must wait for ready before
// using window.
struct Pump {
    HWND window = nullptr;
    HANDLE ready;
};

DWORD WINAPI PumpMessages(LPVOID parameter) {
    auto* pump = static_cast<Pump*>(parameter);
    // The window has to be created on this thread, because its messages go to the thread that
    // created it.
    pump->window = MakeWindow("pumped");
    SetEvent(pump->ready);
    MSG message;
    // GetMessageA returns 0 for the quit message and -1 for an error, and the comparison ends the
    // loop on both.
    while (GetMessageA(&message, nullptr, 0, 0) > 0)
        DispatchMessageA(&message);
    // Only the thread that created a window can destroy it. This also logs a WM_DESTROY after the
    // two user messages, so the test asks for at least two entries.
    DestroyWindow(pump->window);
    return 0;
}

TEST_F(WindowManagerTest, ClassesTreesAndMessagesAcrossThreads) {
    g_seen.clear();
    RunProgram("host", [] {
        HWND parent = MakeWindow("frame");
        ASSERT_NE(parent, nullptr);
        HWND child = MakeWindow("frame", parent);
        EXPECT_EQ(GetParent(child), parent);
        EXPECT_EQ(GetWindow(parent, GW_CHILD), child);
        WNDCLASSA again{};
        again.lpfnWndProc = Record;
        // Class names are compared without regard to case, so this clashes with "frame".
        again.lpszClassName = "FRAME";
        EXPECT_EQ(RegisterClassA(&again), 0);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
        EXPECT_FALSE(UnregisterClassA("frame", nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
        SetWindowLongPtrA(parent, GWLP_USERDATA, 42);
        EXPECT_EQ(GetWindowLongPtrA(parent, GWLP_USERDATA), 42);
        EXPECT_EQ(SendMessageA(parent, WM_USER, 3, 0), 30);
        // Destroying the parent takes the child with it, which then lets the class be
        // unregistered.
        EXPECT_TRUE(DestroyWindow(parent));
        EXPECT_FALSE(IsWindow(child));
        EXPECT_TRUE(UnregisterClassA("frame", nullptr));
        ASSERT_EQ(g_seen.size(), 3u); // WM_USER, then the child's WM_DESTROY before the parent's
        EXPECT_EQ(g_seen[1].message, UINT(WM_DESTROY));

        g_seen.clear();
        Pump pump{nullptr, CreateEventA(nullptr, FALSE, FALSE, nullptr)};
        HANDLE thread = CreateThread(nullptr, 0, PumpMessages, &pump, 0, nullptr);
        WaitForSingleObject(pump.ready, INFINITE);
        EXPECT_EQ(SendMessageA(pump.window, WM_USER, 1, 0), 10); // handled on the pump's thread
        EXPECT_TRUE(PostMessageA(pump.window, WM_USER, 2, 0));
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
        ASSERT_GE(g_seen.size(), 2u);
        EXPECT_NE(g_seen[0].thread, GetCurrentThreadId());
        EXPECT_EQ(g_seen[1].wParam, 2u);
        CloseHandle(thread);
        CloseHandle(pump.ready);

        // The call returns IDOK with nobody to press a button, and the text is kept for the check
        // after the program has run.
        EXPECT_EQ(MessageBoxA(nullptr, "Register Server failed ! (-101)", "ASIO", MB_OK), IDOK);
    });
    const auto boxes = sim::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Register Server failed ! (-101)");
    sim::ClearMessageBoxes();
}

TEST_F(WindowManagerTest, DeviceChangesReachTheRegisteredWindowsThread) {
    g_seen.clear();
    Plug();
    RunProgram("host", [this] {
        HWND window = MakeWindow("listener");
        DEV_BROADCAST_DEVICEINTERFACE_A byClass{};
        byClass.dbcc_size = sizeof byClass;
        byClass.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        byClass.dbcc_classguid = KSCATEGORY_TOPOLOGY;
        HDEVNOTIFY interfaces =
            RegisterDeviceNotificationA(window, &byClass, DEVICE_NOTIFY_WINDOW_HANDLE);
        ASSERT_NE(interfaces, nullptr) << GetLastError();
        const auto found = Machine().Pnp().Interfaces(KSCATEGORY_TOPOLOGY);
        ASSERT_EQ(found.size(), 1u);
        // The path is narrowed character by character for CreateFileA, which suits plain ASCII
        // paths only.
        const std::string path(found[0].devicePath.begin(), found[0].devicePath.end());
        HANDLE topology =
            CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(topology, INVALID_HANDLE_VALUE);
        DEV_BROADCAST_HANDLE byHandle{};
        byHandle.dbch_size = sizeof byHandle;
        byHandle.dbch_devicetype = DBT_DEVTYP_HANDLE;
        byHandle.dbch_handle = topology;
        HDEVNOTIFY handle =
            RegisterDeviceNotificationA(window, &byHandle, DEVICE_NOTIFY_WINDOW_HANDLE);
        ASSERT_NE(handle, nullptr);

        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        EXPECT_TRUE(g_seen.empty()); // delivered only when the window's thread asks
        MSG message;
        // The peek delivers both notifications straight to the window procedure. It still returns
        // false, because no posted message is left for the caller to fetch.
        EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
        ASSERT_EQ(g_seen.size(), 2u);
        EXPECT_EQ(g_seen[0].wParam, WPARAM(DBT_DEVICEREMOVECOMPLETE));
        EXPECT_EQ(g_seen[0].deviceType, DWORD(DBT_DEVTYP_DEVICEINTERFACE));
        EXPECT_EQ(g_seen[1].wParam, WPARAM(DBT_DEVICEREMOVECOMPLETE));
        EXPECT_EQ(g_seen[1].deviceType, DWORD(DBT_DEVTYP_HANDLE));
        // The notification carries the handle it was registered with, which lets a listener tell
        // which open device has gone.
        EXPECT_EQ(g_seen[1].handle, topology);
        EXPECT_TRUE(UnregisterDeviceNotification(handle));
        CloseHandle(topology);

        g_seen.clear();
        Plug();
        // The class registration outlives the removal, so plugging in again reports an arrival to
        // the same window.
        PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE);
        ASSERT_FALSE(g_seen.empty());
        EXPECT_EQ(g_seen[0].wParam, WPARAM(DBT_DEVICEARRIVAL));
        EXPECT_TRUE(UnregisterDeviceNotification(interfaces));
        // A registration can be ended only once.
        EXPECT_FALSE(UnregisterDeviceNotification(interfaces));
        DestroyWindow(window);
    });
}

} // namespace
