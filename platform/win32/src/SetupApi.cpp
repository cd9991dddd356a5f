// SetupAPI's device information sets: a snapshot of the present devices with
// enabled interfaces of one class, taken when the set is made.
#include "UserState.h"

#include <setupapi.h>
#include <sim/Win32Services.h>

#include <cstring>
#include <set>
#include <string>

namespace {

using sim::user::Narrow;
using sim::user::Widen;

// One device and the paths of its interfaces. The position in paths is the second half of what
// SetupDiEnumDeviceInterfaces stores in Reserved.
struct Device {
    std::string instanceId;
    std::string service;
    std::vector<std::string> paths;
};

// Filled once by SetupDiGetClassDevsA and not changed afterwards. Callers hold indexes into
// devices as DevInst, so removing or reordering entries would make those name other devices.
struct DeviceSet {
    GUID interfaceClass;
    std::vector<Device> devices;
};

// The live sets, by address. Access it only under StateLock().
std::set<DeviceSet*>& Sets() {
    static std::set<DeviceSet*> sets;
    return sets;
}

// Checks the handle by address before anything reads through it; null, INVALID_HANDLE_VALUE and
// destroyed sets all give null. The lock ends on return, so the set must not be destroyed while
// another call still uses it.
DeviceSet* SetOf(HDEVINFO handle) {
    std::lock_guard guard(sim::user::StateLock());
    auto* set = static_cast<DeviceSet*>(handle);
    return Sets().contains(set) ? set : nullptr;
}

// The device an SP_DEVINFO_DATA names (its DevInst is the index in the set).
const Device* DeviceOf(DeviceSet* set, PSP_DEVINFO_DATA data) {
    // Accepts a null set, so callers can pass the result of SetOf straight in. The size is checked
    // before DevInst is read, and DevInst before it is used as an index.
    if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA) ||
        data->DevInst >= set->devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->devices[data->DevInst];
}

// Copies text with its null into a caller's buffer, or reports the size needed.
BOOL CopyOut(const std::string& text, PBYTE buffer, DWORD bufferSize, PDWORD requiredSize) {
    // The needed size is reported before the buffer is judged, so a first call with a null buffer
    // learns how much to allocate: abc needs 4 bytes. Nothing is copied unless all of it fits.
    const DWORD needed = DWORD(text.size() + 1);
    if (requiredSize)
        *requiredSize = needed;
    if (!buffer || bufferSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), needed);
    return TRUE;
}

} // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND, DWORD flags) {
    // Only sets of device interfaces are offered, so both the flag and a class are required.
    // Failure is INVALID_HANDLE_VALUE, not null.
    if (!classGuid || !(flags & DIGCF_DEVICEINTERFACE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string instanceId = Widen(enumerator ? enumerator : "");
    // Until it is inserted below no other thread can know this set, so it is filled without the
    // lock.
    auto* set = new DeviceSet{*classGuid, {}};
    for (const sim::InterfaceRecord& record :
         sim::Services("SetupDiGetClassDevsA").Interfaces(*classGuid, instanceId)) {
        const std::string id = Narrow(record.instanceId);
        // Records come one per interface and are grouped by instance id: two records with the same
        // id make one device with two paths. The service is taken from the first of them.
        Device* device = nullptr;
        for (Device& known : set->devices)
            if (known.instanceId == id)
                device = &known;
        if (!device)
            device = &set->devices.emplace_back(Device{id, record.service, {}});
        // The pointer is used at once and not kept for the next record, since a later emplace_back
        // may move the devices.
        device->paths.push_back(Narrow(record.devicePath));
    }
    std::lock_guard guard(sim::user::StateLock());
    Sets().insert(set);
    return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO handle) {
    DeviceSet* set = SetOf(handle);
    if (!set) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    {
        std::lock_guard guard(sim::user::StateLock());
        // Taken out of the table before it is deleted, so that a later call with the old handle is
        // refused instead of reading freed memory.
        Sets().erase(set);
    }
    delete set;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) {
    DeviceSet* set = SetOf(handle);
    if (!set || !data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        // A bad handle and a bad structure get different errors; the handle is judged first.
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Callers count index up from 0 until ERROR_NO_MORE_ITEMS, which is the normal end and also
    // the answer of an empty set.
    if (index >= set->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    data->ClassGuid = set->interfaceClass;
    // The index is what DeviceOf later uses to find the device again, so the data are meaningful
    // only with the set they came from.
    data->DevInst = index;
    data->Reserved = 0;
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                              DWORD property, PDWORD dataType, PBYTE buffer,
                                              DWORD bufferSize, PDWORD requiredSize) {
    const Device* device = DeviceOf(SetOf(handle), data);
    if (!device)
        return FALSE;
    // The service name is the one property kept in the snapshot. Other properties, and a device
    // without a service, answer ERROR_INVALID_DATA.
    if (property != SPDRP_SERVICE || device->service.empty()) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (dataType)
        *dataType = REG_SZ;
    return CopyOut(device->service, buffer, bufferSize, requiredSize);
}

BOOL WINAPI SetupDiGetDeviceInstanceIdA(HDEVINFO handle, PSP_DEVINFO_DATA data, PSTR buffer,
                                        DWORD bufferSize, PDWORD requiredSize) {
    const Device* device = DeviceOf(SetOf(handle), data);
    if (!device)
        return FALSE;
    return CopyOut(device->instanceId, reinterpret_cast<PBYTE>(buffer), bufferSize, requiredSize);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO handle, PSP_DEVINFO_DATA data,
                                        const GUID* classGuid, DWORD index,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData) {
    DeviceSet* set = SetOf(handle);
    if (!set || !classGuid || !interfaceData ||
        interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The set holds interfaces of one class only, so asking for another finds an empty list rather
    // than an error in the parameters.
    if (!IsEqualGUID(*classGuid, set->interfaceClass)) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    // Interfaces are numbered across the set's devices, or within the one named.
    DWORD first = 0, last = DWORD(set->devices.size());
    if (data) {
        if (!DeviceOf(set, data))
            return FALSE;
        first = data->DevInst;
        last = first + 1;
    }
    // Counts through the paths until index is reached. With devices of 2 and 1 paths, index 2 is
    // the only path of device 1; if data names device 1, the same path is index 0.
    DWORD number = 0;
    for (DWORD d = first; d < last; ++d)
        for (size_t p = 0; p < set->devices[d].paths.size(); ++p, ++number)
            if (number == index) {
                interfaceData->InterfaceClassGuid = set->interfaceClass;
                interfaceData->Flags = SPINT_ACTIVE;
                // Packs both positions into the field, device in the high 32 bits and path in the
                // low: device 1, path 0 gives 0x100000000. This needs a 64-bit ULONG_PTR.
                interfaceData->Reserved = (ULONG_PTR(d) << 32) | p;
                return TRUE;
            }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO handle,
                                             PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
                                             DWORD detailSize, PDWORD requiredSize,
                                             PSP_DEVINFO_DATA data) {
    DeviceSet* set = SetOf(handle);
    if (!set || !interfaceData || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(set ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Undoes the packing of SetupDiEnumDeviceInterfaces. The structure was in the caller's hands
    // meanwhile, so both halves are checked before use.
    const ULONG_PTR d = interfaceData->Reserved >> 32, p = interfaceData->Reserved & 0xFFFFFFFF;
    if (d >= set->devices.size() || p >= set->devices[d].paths.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = set->devices[d].paths[p];
    // Counts from the offset of DevicePath, since sizeof would include padding: with the path at
    // offset 4, 10 characters need 4 + 10 + 1 = 15 bytes.
    const DWORD needed =
        DWORD(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) + path.size() + 1);
    if (requiredSize)
        *requiredSize = needed;
    // cbSize is the size of the fixed structure, not of the whole buffer; the buffer's length
    // comes in detailSize.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The usual first call passes no detail and ends here with the size already in requiredSize.
    if (!detail || detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    // Optional: names the interface's device, so the caller can go on to ask for its service or
    // instance id without enumerating the devices.
    if (data && data->cbSize == sizeof(SP_DEVINFO_DATA)) {
        data->ClassGuid = set->interfaceClass;
        data->DevInst = DWORD(d);
    }
    return TRUE;
}

} // extern "C"
