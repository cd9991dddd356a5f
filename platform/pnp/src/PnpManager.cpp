/*
 * Matches plugged USB devices to installed driver packages and carries each device through start,
 * sleep, wake and removal. Plug looks for a package once, so a driver has to be installed before
 * its device is plugged in. It then writes the registry keys, loads the driver if needed, and
 * calls AddDevice before it sends the start request. Later changes go down the device's stack as
 * requests, and their results decide the next state_. Removal ends in ReleaseFromDriver, which
 * drops the device's interfaces and unloads the driver once its package counts no more devices.
 */
#include "PnpRecords.h"

#include <sim/RegistryHive.h>
#include <sim/SoftwareKeys.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace sim {

namespace {

// The one manager of the process. The Io routines get no object to work on and reach it through
// Current.
PnpManager* g_pnp = nullptr;

constexpr ULONG kTagPnp = 0x4D506E50; // 'PnPM'
// Software keys are named with four decimal digits, so 9999 is the last.
constexpr ULONG kSoftwareKeyLimit = 10000;
constexpr std::u16string_view kEnumKey = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\";
constexpr std::u16string_view kServicesKey =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
// The same key as kServicesKey in the kernel's spelling, which is what DriverEntry receives.
constexpr std::u16string_view kServicesPath =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\";
constexpr uint32_t kServiceKernelDriver = 1;
constexpr uint32_t kServiceDemandStart = 3;

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "pnp: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Each char becomes one UTF-16 unit, which is right for ASCII text only.
std::u16string Widen(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// Characters are stored low byte first, then the terminator. "A" as Sz is 41 00 00 00; as MultiSz
// it ends in two more zero bytes, since the list needs its own terminator.
RegistryValue StringValue(std::u16string_view text, uint32_t type = reg::Sz) {
    RegistryValue value{type, {}};
    for (char16_t c : text) {
        value.data.push_back(uint8_t(c));
        value.data.push_back(uint8_t(c >> 8));
    }
    value.data.insert(value.data.end(), type == reg::MultiSz ? 4 : 2, 0);
    return value;
}

RegistryValue DwordValue(uint32_t number) {
    return {reg::Dword,
            {uint8_t(number), uint8_t(number >> 8), uint8_t(number >> 16), uint8_t(number >> 24)}};
}

// Undoes StringValue up to the first null character. Data without a terminator is read to its end,
// and an odd last byte is ignored.
std::u16string StringOf(const RegistryValue& value) {
    std::u16string text;
    for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
        const char16_t c = char16_t(value.data[i] | value.data[i + 1] << 8);
        if (!c)
            break;
        text.push_back(c);
    }
    return text;
}

// The software key number named by a "Driver" value ("<class key name>\NNNN").
std::optional<ULONG> SoftwareKeyNamed(std::u16string_view driverValue) {
    const size_t slash = driverValue.rfind(u'\\');
    // Five is the backslash and four digits: a value ending in \0012 gives 12, one ending in \12
    // gives nothing.
    if (slash == std::u16string_view::npos || driverValue.size() - slash != 5)
        return std::nullopt;
    ULONG number = 0;
    for (char16_t c : driverValue.substr(slash + 1)) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        number = number * 10 + ULONG(c - u'0');
    }
    return number;
}

// A request of the PnP manager to the top of the device's stack, waited for.
NTSTATUS SendRequest(PDEVICE_OBJECT pdo, UCHAR majorFunction, UCHAR minorFunction,
                     std::function<void(PIO_STACK_LOCATION)> parameters = {}) {
    return SendSynchronousRequest(
        pdo, {majorFunction, minorFunction, KernelMode, nullptr, std::move(parameters)});
}

NTSTATUS SetPower(PDEVICE_OBJECT pdo, POWER_STATE_TYPE type, POWER_STATE state,
                  POWER_ACTION action) {
    // The values may be captured by reference because SendRequest returns only after the request
    // is done.
    return SendRequest(pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [&](PIO_STACK_LOCATION stack) {
        stack->Parameters.Power.Type = type;
        stack->Parameters.Power.State = state;
        stack->Parameters.Power.ShutdownType = action;
    });
}

// The system power request, then the device one; the first failure is returned.
NTSTATUS SetSystemAndDevicePower(PDEVICE_OBJECT pdo, SYSTEM_POWER_STATE system,
                                 DEVICE_POWER_STATE device, POWER_ACTION action) {
    POWER_STATE state;
    state.SystemState = system;
    // POWER_STATE is a union, so the system request must be sent before DeviceState overwrites the
    // value. If it fails, the device request is not sent.
    const NTSTATUS status = SetPower(pdo, SystemPowerState, state, action);
    if (!NT_SUCCESS(status))
        return status;
    state.DeviceState = device;
    return SetPower(pdo, DevicePowerState, state, action);
}

} // namespace

std::u16string UsbHardwareId(USHORT vendorId, USHORT productId) {
    char text[32];
    // Pads to four upper-case digits: 0x12AB and 0x3 give USB\VID_12AB&PID_0003. InstallDriver
    // stores its ids in upper case so that the two compare equal.
    std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", vendorId, productId);
    return Widen(text);
}

PnpManager::PnpManager(Kernel& kernel, UsbBus& bus) : kernel_(kernel), bus_(bus) {
    if (g_pnp)
        Fatal("a second PnpManager was constructed while another exists");
    g_pnp = this;
    // Completes a removal that SurpriseRemove left waiting for open handles. During a power change
    // it does nothing, and PowerTransition completes the removal instead.
    kernel_.SetLastFileClosedHook([this](PDEVICE_OBJECT pdo) {
        PnpDevice* device = Find(pdo);
        if (device && device->state_ == PnpState::SurpriseRemoved && !device->inPowerTransition_)
            FinishRemoval(*device);
    });
}

PnpManager::~PnpManager() {
    // Devices in the other states have no started stack left to remove.
    for (auto& device : devices_)
        if (device->state_ == PnpState::Started || device->state_ == PnpState::Sleeping ||
            device->state_ == PnpState::SurpriseRemoved)
            FinishRemoval(*device);
    // The hook holds this object's pointer and must not outlive it. g_pnp is cleared after the
    // removals, because a driver may still call Io routines that go through Current.
    kernel_.SetLastFileClosedHook({});
    g_pnp = nullptr;
}

PnpManager& PnpManager::Current(const char* caller) {
    if (!g_pnp)
        Fatal(std::string(caller) + " called while the machine has no PnP manager");
    return *g_pnp;
}

NTSTATUS PnpManager::InstallDriver(std::u16string_view hardwareId, std::string_view service,
                                   PDRIVER_INITIALIZE driverEntry) {
    auto package = std::make_unique<Package>();
    package->hardwareId = UpperCase(hardwareId);
    package->service = std::string(service);
    package->driverEntry = driverEntry;
    package->serviceName = Widen(service);
    package->registryPath = std::u16string(kServicesPath) + package->serviceName;
    RegistryHive& hive = RegistryHive::Current("PnpManager::InstallDriver");
    const std::u16string key = std::u16string(kServicesKey) + package->serviceName;
    // The package is listed only after its service key is written, so a failed install leaves
    // nothing for Plug to match. The driver itself is not loaded until a device needs it.
    if (hive.CreateKey(key) != RegistryStatus::Ok ||
        hive.SetValue(key, u"Type", DwordValue(kServiceKernelDriver)) != RegistryStatus::Ok ||
        hive.SetValue(key, u"Start", DwordValue(kServiceDemandStart)) != RegistryStatus::Ok)
        return STATUS_REGISTRY_IO_FAILED;
    packages_.push_back(std::move(package));
    return STATUS_SUCCESS;
}

PnpDevice* PnpManager::Find(PDEVICE_OBJECT pdo) const {
    // Removed devices keep their records in devices_, so a reference from Plug stays valid, but
    // the lookup no longer finds them.
    for (const auto& device : devices_)
        if (device->pdo_ == pdo && device->state_ != PnpState::Removed)
            return device.get();
    return nullptr;
}

PDRIVER_OBJECT PnpManager::LoadedDriver(std::string_view service) const {
    for (const auto& package : packages_)
        if (package->service == service && package->driver)
            return package->driver;
    return nullptr;
}

PnpDevice* PnpManager::Plug(vdev::UsbFunction& function) {
    UsbDevicePort* port = bus_.Plug(function);
    if (!port)
        return nullptr;
    auto device = std::make_unique<PnpDevice>();
    device->pdo_ = port->Pdo();
    device->port_ = port;
    device->hardwareId_ =
        UsbHardwareId(port->DeviceDescriptor().idVendor, port->DeviceDescriptor().idProduct);
    // Takes the lowest number no present device uses: two equal devices get \1 and \2. When the
    // first is removed, the next one plugged gets \1 again, and with it the Enum key and software
    // key recorded there.
    for (ULONG n = 1;; ++n) {
        const std::u16string id = device->hardwareId_ + u"\\" + Widen(std::to_string(n));
        if (std::none_of(devices_.begin(), devices_.end(), [&](const auto& other) {
                return other->state_ != PnpState::Removed && other->instanceId_ == id;
            })) {
            device->instanceId_ = id;
            break;
        }
    }
    // The record must be in devices_ before Start, because the driver's calls made during
    // AddDevice look the PDO up with Find.
    PnpDevice& added = *devices_.emplace_back(std::move(device));

    auto package = std::find_if(packages_.begin(), packages_.end(),
                                [&](const auto& p) { return p->hardwareId == added.hardwareId_; });
    // A device with no matching package is still returned, without keys or a driver. Among several
    // matches the package installed first wins.
    if (package != packages_.end()) {
        if (AssignSoftwareKeyOf(added)) {
            Start(added, **package);
        } else {
            added.state_ = PnpState::Failed;
            added.startStatus_ = STATUS_REGISTRY_IO_FAILED;
        }
    }
    return &added;
}

// False when the device's keys cannot be written.
bool PnpManager::AssignSoftwareKeyOf(PnpDevice& device) {
    RegistryHive& hive = RegistryHive::Current("PnpManager::Plug");
    const std::u16string key = std::u16string(kEnumKey) + device.instanceId_;
    if (hive.CreateKey(key) != RegistryStatus::Ok)
        return false;
    RegistryValue driverValue;
    std::optional<ULONG> number;
    // An instance id seen before keeps the number its "Driver" value names. A value that
    // SoftwareKeyNamed cannot read counts as missing.
    if (hive.QueryValue(key, u"Driver", &driverValue) == RegistryStatus::Ok)
        number = SoftwareKeyNamed(StringOf(driverValue));
    if (!number) {
        // The lowest number whose key does not exist yet and no present device holds.
        for (ULONG n = 0; n < kSoftwareKeyLimit && !number; ++n) {
            // With keys 0000 and 0001 present and 0002 held by another device, the search ends at
            // 3.
            const bool held = std::any_of(devices_.begin(), devices_.end(), [&](const auto& other) {
                return other.get() != &device && other->state_ != PnpState::Removed &&
                       other->softwareKey_ == n;
            });
            if (!held && !hive.KeyExists(SoftwareKeyPath(n)))
                number = n;
        }
        if (!number)
            Fatal("no free software key under the media class key");
    }
    device.softwareKey_ = *number;
    // "Driver" names the software key relative to the class keys: "{class}\NNNN".
    const std::u16string_view classKey = kMediaClassKey;
    // Joins the last part of the class key to what SoftwareKeyPath adds after it, here the
    // backslash and four digits. SoftwareKeyNamed reads this form back the next time the instance
    // id is plugged.
    const std::u16string driverName = std::u16string(classKey.substr(classKey.rfind(u'\\') + 1)) +
                                      SoftwareKeyPath(*number).substr(classKey.size());
    // Stops at the first write that fails; Plug then marks the device Failed and does not load the
    // driver.
    return AssignSoftwareKey(device.pdo_, *number) == RegistryStatus::Ok &&
           hive.SetValue(key, u"Driver", StringValue(driverName)) == RegistryStatus::Ok &&
           hive.SetValue(key, u"HardwareID", StringValue(device.hardwareId_, reg::MultiSz)) ==
               RegistryStatus::Ok;
}

NTSTATUS PnpManager::Load(Package& package) {
    // One driver object serves all devices of the package, so DriverEntry runs for the first of
    // them only.
    if (package.driver)
        return STATUS_SUCCESS;
    PDRIVER_OBJECT driver = kernel_.CreateDriverObject(u"\\Driver\\" + package.serviceName);
    // The UNICODE_STRING points into the package's own string, which must stay unchanged while the
    // driver object lives. Packages are held by pointer, so growing packages_ does not move them.
    RtlInitUnicodeString(&driver->DriverExtension->ServiceKeyName, package.serviceName.c_str());
    driver->DriverInit = package.driverEntry;
    UNICODE_STRING registryPath;
    RtlInitUnicodeString(&registryPath, package.registryPath.c_str());
    // The path structure is a local one: a driver that wants the path after DriverEntry has to
    // copy it.
    const NTSTATUS status = package.driverEntry(driver, &registryPath);
    // package.driver is still null here, so the next device plugged for this package tries
    // DriverEntry again.
    if (!NT_SUCCESS(status)) {
        kernel_.DeleteDriverObject(driver);
        return status;
    }
    package.driver = driver;
    return STATUS_SUCCESS;
}

void PnpManager::Start(PnpDevice& device, Package& package) {
    device.service_ = package.service;
    // Failed is set first so that each early return leaves it in place; only a successful start
    // request replaces it.
    device.state_ = PnpState::Failed;
    if (RegistryHive::Current("PnpManager::Plug")
            .SetValue(std::u16string(kEnumKey) + device.instanceId_, u"Service",
                      StringValue(package.serviceName)) != RegistryStatus::Ok) {
        device.startStatus_ = STATUS_REGISTRY_IO_FAILED;
        return;
    }
    device.startStatus_ = Load(package);
    if (!NT_SUCCESS(device.startStatus_))
        return;
    PDRIVER_ADD_DEVICE addDevice = package.driver->DriverExtension->AddDevice;
    device.startStatus_ = addDevice ? addDevice(package.driver, device.pdo_) : STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(device.startStatus_)) {
        // This device is not counted yet. With another device running the count is 1, and a
        // release here would take it to 0 and unload the driver under that device. With no other
        // device, the release unloads the unused driver.
        if (!package.devices)
            ReleaseFromDriver(device);
        return;
    }
    // Counted from here on, so the release after a failed start or a removal has one to take away.
    ++package.devices;

    // A USB device has no hardware resources: both lists are empty.
    auto* raw = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(PagedPool, sizeof(CM_RESOURCE_LIST), kTagPnp));
    auto* translated = static_cast<PCM_RESOURCE_LIST>(
        ExAllocatePoolWithTag(PagedPool, sizeof(CM_RESOURCE_LIST), kTagPnp));
    if (raw && translated) {
        // Zeroing sets Count to 0, which is the empty list the driver sees.
        RtlZeroMemory(raw, sizeof(CM_RESOURCE_LIST));
        RtlZeroMemory(translated, sizeof(CM_RESOURCE_LIST));
        device.startStatus_ = SendRequest(
            device.pdo_, IRP_MJ_PNP, IRP_MN_START_DEVICE, [&](PIO_STACK_LOCATION stack) {
                stack->Parameters.StartDevice.AllocatedResources = raw;
                stack->Parameters.StartDevice.AllocatedResourcesTranslated = translated;
            });
    } else {
        device.startStatus_ = STATUS_INSUFFICIENT_RESOURCES;
    }
    // Both lists are valid only during the start request; a driver that needs them later must copy
    // them.
    if (raw)
        ExFreePoolWithTag(raw, kTagPnp);
    if (translated)
        ExFreePoolWithTag(translated, kTagPnp);
    if (NT_SUCCESS(device.startStatus_)) {
        device.state_ = PnpState::Started;
        return;
    }
    // The stack of a device that failed to start is torn down.
    SendRequest(device.pdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    // The release keeps the Failed state, so the caller of Plug can still read startStatus_.
    ReleaseFromDriver(device);
}

NTSTATUS PnpManager::Sleep(PnpDevice& device) {
    if (device.state_ != PnpState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    return PowerTransition(device, PowerSystemSleeping3, PowerDeviceD3, PowerActionSleep,
                           PnpState::Sleeping);
}

NTSTATUS PnpManager::Wake(PnpDevice& device) {
    if (device.state_ != PnpState::Sleeping)
        return STATUS_INVALID_DEVICE_STATE;
    return PowerTransition(device, PowerSystemWorking, PowerDeviceD0, PowerActionNone,
                           PnpState::Started);
}

// The power requests wait in the stack; a surprise removal may arrive
// meanwhile. It wins over the new power state, and the removal it deferred
// completes here once no handle is left.
NTSTATUS PnpManager::PowerTransition(PnpDevice& device, SYSTEM_POWER_STATE system,
                                     DEVICE_POWER_STATE power, POWER_ACTION action,
                                     PnpState reached) {
    // Remembered so that a surprise removal arriving during the requests shows up as a changed
    // state.
    const PnpState from = device.state_;
    device.inPowerTransition_ = true;
    const NTSTATUS status = SetSystemAndDevicePower(device.pdo_, system, power, action);
    device.inPowerTransition_ = false;
    // No removal came in between. A failed request leaves the old state, even when the system
    // request succeeded and only the device one failed.
    if (device.state_ == from) {
        if (NT_SUCCESS(status))
            device.state_ = reached;
        return status;
    }
    // While inPowerTransition_ was set, neither SurpriseRemove nor the file hook would finish the
    // removal. If handles are still open, the hook finishes it later.
    if (device.state_ == PnpState::SurpriseRemoved && kernel_.OpenFileCount(device.pdo_) == 0)
        FinishRemoval(device);
    return STATUS_NO_SUCH_DEVICE;
}

void PnpManager::SurpriseRemove(PnpDevice& device) {
    if (device.port_->Plugged())
        device.port_->Unplug();
    // Without a started stack there is no driver to tell, so the device is Removed at once. One
    // already SurpriseRemoved keeps waiting for its pending removal.
    if (device.state_ != PnpState::Started && device.state_ != PnpState::Sleeping) {
        if (device.state_ != PnpState::SurpriseRemoved)
            device.state_ = PnpState::Removed;
        return;
    }
    DisableInterfaces(device.pdo_);
    // Set before the request goes out; PowerTransition compares against this state when its own
    // requests return.
    device.state_ = PnpState::SurpriseRemoved;
    Notify({DeviceEvent::Kind::DeviceRemoved, {}, {}, device.pdo_});
    SendRequest(device.pdo_, IRP_MJ_PNP, IRP_MN_SURPRISE_REMOVAL);
    if (!device.inPowerTransition_ && kernel_.OpenFileCount(device.pdo_) == 0)
        FinishRemoval(device);
}

NTSTATUS PnpManager::Remove(PnpDevice& device) {
    if (device.state_ != PnpState::Started && device.state_ != PnpState::Sleeping)
        return STATUS_INVALID_DEVICE_STATE;
    // An orderly removal is refused while files are open, whereas a surprise removal goes ahead
    // and waits for them to close.
    if (kernel_.OpenFileCount(device.pdo_))
        return STATUS_DEVICE_BUSY;
    // The driver may refuse. The cancel request then tells the stack to carry on, and the state
    // stays as it was.
    const NTSTATUS status = SendRequest(device.pdo_, IRP_MJ_PNP, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(status)) {
        SendRequest(device.pdo_, IRP_MJ_PNP, IRP_MN_CANCEL_REMOVE_DEVICE);
        return status;
    }
    // The remove request is handled while the port is still plugged in. Listeners hear of the
    // removal last, once the driver has let go of the device.
    FinishRemoval(device);
    device.port_->Unplug();
    Notify({DeviceEvent::Kind::DeviceRemoved, {}, {}, device.pdo_});
    return STATUS_SUCCESS;
}

void PnpManager::FinishRemoval(PnpDevice& device) {
    // The request must come before the release, which may unload the very driver that handles it.
    // Open handles are not checked here; that is left to the callers.
    SendRequest(device.pdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE);
    ReleaseFromDriver(device);
}

// The device is gone from its driver's view; the driver goes with its last device.
void PnpManager::ReleaseFromDriver(PnpDevice& device) {
    // A failed device stays Failed, so Find still returns it and its number and instance id remain
    // taken.
    if (device.state_ != PnpState::Failed)
        device.state_ = PnpState::Removed;
    // What the driver left enabled goes with the device.
    DisableInterfaces(device.pdo_);
    // Erased only after DisableInterfaces, which needs the entries to delete the kernel links and
    // to tell listeners.
    std::erase_if(interfaces_, [&](const Interface& i) { return i.pdo == device.pdo_; });
    for (auto& package : packages_) {
        if (package->service != device.service_ || !package->driver)
            continue;
        // The count can already be 0 here, when AddDevice failed for the only device, and must not
        // wrap below it.
        if (package->devices)
            --package->devices;
        // With two devices, the first release takes the count to 1 and the driver stays; the
        // second takes it to 0 and unloads it.
        if (package->devices)
            return;
        PDRIVER_OBJECT driver = package->driver;
        package->driver = nullptr;
        // DriverUnload is optional. With package->driver already null, the next matching device
        // loads the driver afresh.
        if (driver->DriverUnload)
            driver->DriverUnload(driver);
        // Checked after DriverUnload, which is the driver's last chance to free its pool.
        kernel_.Verifier().CheckPoolLeaks();
        kernel_.DeleteDriverObject(driver);
        return;
    }
}

} // namespace sim
