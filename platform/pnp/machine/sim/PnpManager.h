// The machine's PnP manager: loads the driver package installed for a plugged
// USB device and drives its device stack through start, power, surprise
// removal, removal and driver unload, as Windows does. It also keeps the
// device interfaces that drivers register (IoRegisterDeviceInterface) and
// opens them to user mode through the kernel's symbolic links.
//
// Every request is sent to the top of the device's stack, from the calling
// thread at PASSIVE_LEVEL, and waited for.
//
// The registry (the machine's hive, sim::RegistryHive::Current) keeps, under
// HKLM\SYSTEM\CurrentControlSet\Enum\<instance id>, the device's "Driver"
// value: the media class key's software key that PcNewRegistryKey opens as
// the driver key. A device plugged into a later machine on the same state
// folder finds the same software key, and with it the driver's settings.
#pragma once

#include <guiddef.h>
#include <wdm.h>

#include <sim/Kernel.h>
#include <sim/UsbBus.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class PnpState {
    NoDriver, // no driver package serves the hardware id
    Failed,   // DriverEntry, AddDevice or the start failed (see StartStatus)
    Started,
    Sleeping,        // in D3 after a simulated sleep
    SurpriseRemoved, // unplugged; removal waits for the last handle
    Removed,
};

// USB\VID_xxxx&PID_yyyy: the hardware id the PnP manager gives a USB device.
std::u16string UsbHardwareId(USHORT vendorId, USHORT productId);

class PnpDevice {
public:
    PDEVICE_OBJECT Pdo() const { return pdo_; }
    UsbDevicePort& Port() const { return *port_; }
    // USB\VID_xxxx&PID_yyyy from the device descriptor.
    const std::u16string& HardwareId() const { return hardwareId_; }
    // <hardware id>\<n>: n is the lowest number no present device with the
    // same hardware id has, starting at 1 (a port's location, as it were).
    const std::u16string& InstanceId() const { return instanceId_; }
    // The service of the driver package that serves it; empty without one.
    const std::string& Service() const { return service_; }
    // The number of its software key under the media class key (devices that
    // a driver package serves only).
    ULONG SoftwareKey() const { return softwareKey_; }
    PnpState State() const { return state_; }
    // What DriverEntry, AddDevice or the start request returned.
    NTSTATUS StartStatus() const { return startStatus_; }

private:
    friend class PnpManager;
    PDEVICE_OBJECT pdo_ = nullptr;
    UsbDevicePort* port_ = nullptr;
    std::u16string hardwareId_;
    std::u16string instanceId_;
    std::string service_;
    ULONG softwareKey_ = 0;
    PnpState state_ = PnpState::NoDriver;
    NTSTATUS startStatus_ = STATUS_SUCCESS;
    bool inPowerTransition_ = false; // a sleep or wake has its requests in the stack
};

// An enabled interface of a present device, as SetupAPI lists it.
struct DeviceInterface {
    GUID interfaceClass;
    std::u16string referenceString;
    std::u16string symbolicLink; // \??\... as IoRegisterDeviceInterface returned it
    std::u16string devicePath;   // \\?\...: what user mode opens
    PDEVICE_OBJECT pdo;
    std::string service;
    std::u16string instanceId; // of the device that registered it
};

// What the PnP manager tells the user-mode side of a device's presence.
struct DeviceEvent {
    enum class Kind {
        InterfaceArrival, // an interface was enabled
        InterfaceRemoval, // an interface was disabled
        DeviceRemoved,    // the device went, by surprise or by a safe removal
    };
    Kind kind;
    GUID interfaceClass;       // interface events
    std::u16string devicePath; // interface events: \\?\...
    PDEVICE_OBJECT pdo;
};
using DeviceEventListener = std::function<void(const DeviceEvent&)>;

class PnpManager {
public:
    // On a simulated thread of the kernel's machine; one at a time. The
    // machine's registry hive must exist while devices are plugged.
    PnpManager(Kernel& kernel, UsbBus& bus);
    // Removes the devices still present and unloads their drivers.
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // The machine's PnP manager; a clear error (and abort) when there is none.
    static PnpManager& Current(const char* caller);

    // A driver package: the driver linked into the process with its entry,
    // the service it is installed as (its key under
    // HKLM\SYSTEM\CurrentControlSet\Services) and the hardware id it serves.
    // STATUS_REGISTRY_IO_FAILED, and no package, when the service key cannot
    // be written (a full disk: RegistryHive::WriteError says why).
    NTSTATUS InstallDriver(std::u16string_view hardwareId, std::string_view service,
                           PDRIVER_INITIALIZE driverEntry);

    // Plugs the device into the bus and, when a package serves it, loads the
    // driver (DriverEntry with the service's registry path, first device
    // only), calls AddDevice with the PDO and sends IRP_MN_START_DEVICE with
    // empty raw and translated resource lists. A failed start is followed by
    // IRP_MN_REMOVE_DEVICE. Null when the bus cannot enumerate the device. A
    // device whose instance key cannot be written fails to start, with
    // STATUS_REGISTRY_IO_FAILED, before its driver sees it.
    PnpDevice* Plug(vdev::UsbFunction& function);

    // A simulated sleep: IRP_MN_SET_POWER for the system (S3), then for the
    // device (D3). Wake sends S0 and D0. The first failure is returned;
    // STATUS_NO_SUCH_DEVICE when a surprise removal came in meanwhile.
    NTSTATUS Sleep(PnpDevice& device);
    NTSTATUS Wake(PnpDevice& device);

    // The device is pulled out: it is unplugged, its interfaces are disabled
    // and IRP_MN_SURPRISE_REMOVAL is sent; IRP_MN_REMOVE_DEVICE follows when
    // no file object is open on it any more (at once when none is) and no
    // sleep or wake is under way.
    void SurpriseRemove(PnpDevice& device);
    // Safe removal: vetoed with STATUS_DEVICE_BUSY while handles are open or
    // with the driver's status when it fails IRP_MN_QUERY_REMOVE_DEVICE
    // (IRP_MN_CANCEL_REMOVE_DEVICE follows); else IRP_MN_REMOVE_DEVICE, the
    // interfaces disabled and the device unplugged.
    NTSTATUS Remove(PnpDevice& device);

    // After the last device of a driver is removed the driver is unloaded:
    // DriverUnload, then the verifier's pool leak check, then its driver
    // object goes. Null while the service's driver is not loaded.
    PDRIVER_OBJECT LoadedDriver(std::string_view service) const;

    // Enabled interfaces of present devices, in registration order.
    std::vector<DeviceInterface> Interfaces(const GUID& interfaceClass) const;
    // The enabled interface of the device `pdo` in `interfaceClass` with the
    // reference string `referenceString` (a filter's name); null without one.
    std::optional<DeviceInterface> FindInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                                 std::u16string_view referenceString) const;

    // Listeners hear every device event, on the thread that caused it, after
    // the interfaces changed and before the driver sees a surprise removal.
    ULONG AddDeviceEventListener(DeviceEventListener listener);
    void RemoveDeviceEventListener(ULONG id);

    // For IoRegisterDeviceInterface and IoSetDeviceInterfaceState.
    NTSTATUS RegisterInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                               std::u16string_view referenceString, std::u16string* symbolicLink);
    NTSTATUS SetInterfaceState(std::u16string_view symbolicLink, bool enable);

private:
    struct Package;
    struct Interface;

    PnpDevice* Find(PDEVICE_OBJECT pdo) const;
    bool AssignSoftwareKeyOf(PnpDevice& device);
    NTSTATUS Load(Package& package);
    void Start(PnpDevice& device, Package& package);
    NTSTATUS PowerTransition(PnpDevice& device, SYSTEM_POWER_STATE system, DEVICE_POWER_STATE power,
                             POWER_ACTION action, PnpState reached);
    void FinishRemoval(PnpDevice& device);
    void DisableInterfaces(PDEVICE_OBJECT pdo);
    void ReleaseFromDriver(PnpDevice& device);
    void Notify(const DeviceEvent& event);
    void NotifyInterface(DeviceEvent::Kind kind, const Interface& entry);

    Kernel& kernel_;
    UsbBus& bus_;
    std::vector<std::unique_ptr<Package>> packages_;
    std::vector<std::unique_ptr<PnpDevice>> devices_;
    std::vector<Interface> interfaces_;
    std::map<ULONG, DeviceEventListener> listeners_;
    ULONG nextListener_ = 0;
};

} // namespace sim
