// The module's connection to the device: the notification window that
// learns of the device's removal, and the buffer-switch thread.
#include "AsioModule.h"

#include "AsioDrv.h"

#include <Product.h>
#include <dbt.h>
#include <ks.h>

#include <new>

namespace {

// Made and destroyed by DllMain with the module's attach and detach, as a
// module-level object; a process that is killed never detaches it.
alignas(CDeviceInterface) unsigned char g_deviceStorage[sizeof(CDeviceInterface)];
// ModuleDevice dereferences this without a check, so it may be called only between
// CreateModuleDevice and DestroyModuleDevice.
CDeviceInterface* g_devicePointer = nullptr;
HINSTANCE g_instance = nullptr;
HWND g_window = nullptr;
HDEVNOTIFY g_interfaceNotification = nullptr;
HDEVNOTIFY g_handleNotification = nullptr;
AsioDrv* g_connected = nullptr;
DeviceStateCallback g_callback = nullptr;
ASIOCallbacks* g_callbacks = nullptr;

// The open state is remembered first because Close changes it. Settings are saved while requests
// can still be sent, and the host is told only after the handle is closed, so the callback
// receives INVALID_HANDLE_VALUE.
void DeviceLost() {
    const bool wasOpen = ModuleDevice().IsOpen();
    if (wasOpen) {
        ModuleDevice().SaveSettings();
        if (g_handleNotification)
            UnregisterDeviceNotification(g_handleNotification);
        g_handleNotification = nullptr;
        ModuleDevice().Close();
    }
    // A removal announced twice (pending, then complete) asks the host once.
    if (wasOpen && g_callback)
        g_callback(ModuleDevice().GetHandle(), g_connected, 0);
}

LRESULT CALLBACK ListenerProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DEVICECHANGE && lParam) {
        auto* header = reinterpret_cast<DEV_BROADCAST_HDR*>(lParam);
        if (header->dbch_devicetype == DBT_DEVTYP_HANDLE) {
            auto* handle = reinterpret_cast<DEV_BROADCAST_HANDLE*>(lParam);
            // Once DeviceLost has closed the device, GetHandle no longer matches, so a later
            // message about the old handle ends here.
            if (handle->dbch_handle != ModuleDevice().GetHandle())
                return 0;
            if (wParam == DBT_DEVICEREMOVEPENDING || wParam == DBT_DEVICEREMOVECOMPLETE)
                DeviceLost();
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

void CreateModuleDevice() {
    // Built in static storage, so there is nothing to delete and DestroyModuleDevice has to call
    // the destructor itself.
    g_devicePointer = new (g_deviceStorage) CDeviceInterface;
}

void DestroyModuleDevice() {
    if (g_devicePointer)
        g_devicePointer->~CDeviceInterface();
    g_devicePointer = nullptr;
}

CDeviceInterface& ModuleDevice() {
    return *g_devicePointer;
}

HINSTANCE ModuleInstance() {
    return g_instance;
}

void SetModuleInstance(HINSTANCE instance) {
    g_instance = instance;
}

ASIOCallbacks*& ModuleCallbacks() {
    return g_callbacks;
}

// The window comes first because notifications need it as their target, and the handle
// notification comes last because it needs the open device. A failing step undoes nothing here:
// the driver's destructor calls DisconnectModule, which clears up whatever was reached.
bool ConnectModule(AsioDrv* driver, DeviceStateCallback callback) {
    // Checked before g_connected is written, so a second object cannot displace the first.
    if (g_window || ModuleDevice().IsOpen())
        return false;
    g_connected = driver;
    g_callback = callback;

    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ListenerProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = Product::AsioListenerWindowClass;
    if (!RegisterClassA(&windowClass) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    g_window = CreateWindowExA(0, Product::AsioListenerWindowClass, "", 0, 0, 0, 0, 0, nullptr,
                               nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!g_window)
        return false;

    DEV_BROADCAST_DEVICEINTERFACE_A interfaceFilter{};
    interfaceFilter.dbcc_size = sizeof interfaceFilter;
    interfaceFilter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    interfaceFilter.dbcc_classguid = KSCATEGORY_TOPOLOGY;
    g_interfaceNotification =
        RegisterDeviceNotificationA(g_window, &interfaceFilter, DEVICE_NOTIFY_WINDOW_HANDLE);

    if (!ModuleDevice().Open(Product::ServiceName))
        return false;
    ULONG busy = 0;
    // A failed query counts as a refusal too, since IsAsioBusy reports 0 in that case.
    if (!ModuleDevice().IsAsioBusy(&busy) || busy == 1)
        return false;

    if (g_handleNotification)
        UnregisterDeviceNotification(g_handleNotification);
    DEV_BROADCAST_HANDLE handleFilter{};
    handleFilter.dbch_size = sizeof handleFilter;
    handleFilter.dbch_devicetype = DBT_DEVTYP_HANDLE;
    handleFilter.dbch_handle = ModuleDevice().GetHandle();
    g_handleNotification =
        RegisterDeviceNotificationA(g_window, &handleFilter, DEVICE_NOTIFY_WINDOW_HANDLE);

    if (g_callback)
        g_callback(ModuleDevice().GetHandle(), driver, 1);
    return true;
}

void DisconnectModule(AsioDrv* driver) {
    // Goes on for the connected object, or for a non-null one when nobody is connected. If A is
    // connected and B failed, B's call returns here.
    if (g_connected != driver && (g_connected || !driver))
        return; // a second object's failed connection leaves the first one's alone
    g_connected = nullptr;
    g_callback = nullptr;
    if (g_interfaceNotification)
        UnregisterDeviceNotification(g_interfaceNotification);
    if (g_handleNotification)
        UnregisterDeviceNotification(g_handleNotification);
    g_interfaceNotification = g_handleNotification = nullptr;
    if (g_window) {
        // The window goes before its class, which cannot be unregistered while a window uses it.
        // DestroyWindow works only on the thread that created the window, so the driver object
        // must be destroyed on the thread that constructed it.
        DestroyWindow(g_window);
        UnregisterClassA(Product::AsioListenerWindowClass, GetModuleHandleA(nullptr));
    }
    g_window = nullptr;
    if (ModuleDevice().IsOpen())
        ModuleDevice().Close();
}

// The stop request is tested only after a wait, so whoever sets it must also signal the buffer
// event. Signals that arrive while running_ is 0 are consumed without calling the host.
DWORD WINAPI AsioDrv::BufferSwitchThread(LPVOID parameter) {
    auto* driver = static_cast<AsioDrv*>(parameter);
    do {
        WaitForSingleObject(driver->bufferEvent_, INFINITE);
        if (driver->opened_ && driver->running_)
            driver->HandlePeriod();
    } while (!driver->stopRequest_);
    // Must remain the last use of driver: the destructor may continue as soon as this is set.
    SetEvent(driver->threadExitEvent_);
    return 0;
}
