#include <portcls.h>

#include "RegistryKey.h"
#include <sim/SoftwareKeys.h>

#include <new>

namespace {

// The PnP manager's device is the one at the bottom of the stack.
PDEVICE_OBJECT PhysicalDeviceOf(PDEVICE_OBJECT device) {
    while (device->DeviceObjectExtension->AttachedTo)
        device = device->DeviceObjectExtension->AttachedTo;
    return device;
}

} // namespace

NTSTATUS PcNewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                          ULONG RegistryKeyType, ACCESS_MASK DesiredAccess, PVOID DeviceObject,
                          PVOID SubDevice, POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                          PULONG Disposition) {
    PAGED_CODE();
    // The driver key is found from the device alone.
    UNREFERENCED_PARAMETER(SubDevice);
    UNREFERENCED_PARAMETER(ObjectAttributes);
    UNREFERENCED_PARAMETER(CreateOptions);
    if (!OutRegistryKey)
        return STATUS_INVALID_PARAMETER;
    *OutRegistryKey = nullptr;
    if (OuterUnknown || RegistryKeyType != DriverRegistryKey)
        return STATUS_NOT_IMPLEMENTED; // keys are not aggregated; the driver key is the one used
    if (!DeviceObject)
        return STATUS_INVALID_PARAMETER;

    ULONG instance = 0;
    bool created = false;
    if (sim::FindOrAssignSoftwareKey(PhysicalDeviceOf(static_cast<PDEVICE_OBJECT>(DeviceObject)),
                                     &instance, &created) != sim::RegistryStatus::Ok)
        return STATUS_REGISTRY_IO_FAILED;

    auto* key = new (std::nothrow) RegistryKey(sim::SoftwareKeyPath(instance), DesiredAccess);
    if (!key)
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutRegistryKey = key;
    if (Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}
