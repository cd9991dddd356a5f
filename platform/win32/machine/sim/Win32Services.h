// The system calls of user mode beyond the kernel's (sim/SystemCalls.h): the
// registry, the device-interface lists behind SetupAPI and the device
// notifications behind RegisterDeviceNotification. The user-mode libraries
// call them through the table the machine installs (sim::UserMode), so that
// they carry only plain values and could later travel to a machine daemon.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace sim {

// An enabled interface of a present device.
struct InterfaceRecord {
    std::u16string instanceId;
    std::string service;       // empty when no driver package serves the device
    std::u16string devicePath; // \\?\...
};

// One device event queued for a registration (see RegisterDeviceNotification).
struct DeviceNotificationRecord {
    ULONG64 recipient; // what the registration named as its recipient (a window)
    ULONG64 registration;
    ULONG event;         // DBT_DEVICEARRIVAL, DBT_DEVICEREMOVEPENDING, DBT_DEVICEREMOVECOMPLETE
    ULONG deviceType;    // DBT_DEVTYP_DEVICEINTERFACE or DBT_DEVTYP_HANDLE
    GUID interfaceClass; // interface events
    std::u16string name; // interface events: the interface's device path
    HANDLE handle;       // handle events: the handle the registration named
};

class Win32Services {
public:
    virtual ~Win32Services() = default;

    // Registry, by full key path (HKEY_LOCAL_MACHINE\...); Win32 error codes.
    virtual LONG RegCreateKey(std::u16string_view path, bool isVolatile, bool* created) = 0;
    virtual bool RegKeyExists(std::u16string_view path) = 0;
    virtual LONG RegDeleteKey(std::u16string_view path) = 0;
    virtual LONG RegSetValue(std::u16string_view path, std::u16string_view name, DWORD type,
                             const std::vector<uint8_t>& data) = 0;
    virtual LONG RegQueryValue(std::u16string_view path, std::u16string_view name, DWORD* type,
                               std::vector<uint8_t>* data) = 0;
    virtual LONG RegDeleteValue(std::u16string_view path, std::u16string_view name) = 0;
    virtual LONG RegSubKeys(std::u16string_view path, std::vector<std::u16string>* names) = 0;

    // The host file behind a Windows path on the machine's drives; false when
    // there is none.
    virtual bool HostFile(std::u16string_view windowsPath, std::string* hostPath) = 0;

    // Enabled interfaces of `interfaceClass` in registration order; with an
    // instance id, of that device only.
    virtual std::vector<InterfaceRecord> Interfaces(const GUID& interfaceClass,
                                                    std::u16string_view instanceId) = 0;

    // Device notifications for the calling process: events of interfaces of
    // `interfaceClass` (deviceHandle null) or of the device behind the file
    // handle `deviceHandle`. Each event is queued for `wakeEvent` (an event
    // handle of the process) and the event is set.
    virtual LONG RegisterDeviceNotification(HANDLE wakeEvent, ULONG64 recipient,
                                            const GUID* interfaceClass, HANDLE deviceHandle,
                                            ULONG64* registration) = 0;
    virtual LONG UnregisterDeviceNotification(ULONG64 registration) = 0;
    // The oldest event queued for `wakeEvent`; false when there is none.
    virtual bool ReceiveDeviceNotification(HANDLE wakeEvent, DeviceNotificationRecord* record) = 0;
};

// The installed table; a clear error (and abort) when no machine installed one.
Win32Services& Services(const char* caller);
void InstallServices(Win32Services* services); // null uninstalls

} // namespace sim
