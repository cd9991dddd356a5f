// The adapter driver's device: the functional device object that the
// framework creates, its start, stop, removal and power, its subdevices and
// the filter file objects opened on them.
#include <portcls.h>
#include <ks.h>
#include <sim/PortClass.h>

#include "FileContext.h"
#include "PropertyDispatch.h"
#include "ResourceList.h"
#include "Subdevice.h"

#include <algorithm>
#include <new>

namespace {

// Counts the terminating zero, so PcRegisterSubdevice accepts names of at most 63 characters.
constexpr ULONG kMaxSubdeviceName = 64;
constexpr ULONG kMaxPhysicalConnections = 8;
constexpr ULONG kMaxCategories = 3;

// One slot of the device's array. Only the first subdeviceCount slots are filled; the pool memory
// is not zeroed, so PcRegisterSubdevice resets a slot before using it.
struct Subdevice {
    WCHAR name[kMaxSubdeviceName]; // zero-terminated; the interfaces' reference string
    ISubdevice* port;              // one reference
    // The leading entries of interfaces that hold an enabled link; DisableInterfaces frees exactly
    // these.
    ULONG interfaceCount;
    UNICODE_STRING interfaces[kMaxCategories]; // enabled symbolic links, one per category
};

// Marks a device extension as the framework's.
constexpr ULONG kDeviceContextSignature = PoolTag('P', 'c', 'D', 'x');

// Lives in the framework's part of the device extension.
struct DeviceContext {
    ULONG signature;
    PDEVICE_OBJECT physicalDevice;
    // The device this one was attached above. Requests are forwarded here rather than to
    // physicalDevice, because other drivers may sit between the two.
    PDEVICE_OBJECT lowerDevice;
    PCPFNSTARTDEVICE startDevice;
    ULONG maxSubdevices;
    ULONG subdeviceCount;
    Subdevice* subdevices; // pool array of maxSubdevices
    // One reference, or null while no adapter power interface is registered.
    PADAPTERPOWERMANAGEMENT power;
    // The last state recorded by a successful start or a set-power request. DispatchPower compares
    // against it to ignore repeats and to tell powering up from powering down.
    DEVICE_POWER_STATE devicePower;
    ULONG connectionCount;
    sim::PhysicalConnection connections[kMaxPhysicalConnections]; // each end one reference
};
static_assert(sizeof(DeviceContext) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);

// Checks nothing, so it is meant for the dispatch paths; the exported functions, which take a
// device from their caller, go through FrameworkContext.
DeviceContext* ContextOf(PDEVICE_OBJECT device) {
    return static_cast<DeviceContext*>(device->DeviceExtension);
}

// The IRP may be gone once IoCompleteRequest returns, so the status is returned from the argument
// and not read back. Information stays as the caller left it.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED stops the completion at this driver, which keeps the
// IRP valid for the thread in ForwardAndWait. That thread must complete it again.
NTSTATUS SignalLowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request down the stack and waits for the lower drivers to finish
// it; the IRP is ours again afterwards.
NTSTATUS ForwardAndWait(DeviceContext* context, PIRP irp) {
    // The event lives on this stack, so the function must not return before the completion routine
    // has signalled it. The KernelMode wait keeps the stack resident meanwhile.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalLowerDone, &done, TRUE, TRUE, TRUE);
    const bool power = IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER;
    // Power requests have their own call for going down the stack; everything else uses
    // IoCallDriver.
    NTSTATUS status =
        power ? PoCallDriver(context->lowerDevice, irp) : IoCallDriver(context->lowerDevice, irp);
    // Without STATUS_PENDING the completion routine has already run and the returned status is
    // final. Otherwise the final status is found in the IRP only after the wait.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = irp->IoStatus.Status;
    }
    return status;
}

NTSTATUS PassDown(DeviceContext* context, PIRP irp) {
    // The lower driver reuses this stack location, so no completion routine can be set here, and
    // the IRP must not be touched after the call.
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(context->lowerDevice, irp);
}

void DisableInterfaces(Subdevice& subdevice) {
    for (ULONG i = 0; i < subdevice.interfaceCount; ++i) {
        IoSetDeviceInterfaceState(&subdevice.interfaces[i], FALSE);
        RtlFreeUnicodeString(&subdevice.interfaces[i]);
    }
    // Makes a second call harmless: PcRegisterSubdevice calls this again after EnableInterfaces
    // has already undone its own work.
    subdevice.interfaceCount = 0;
}

// One interface per category of the port, with the subdevice's name as
// reference string: what user mode finds and opens.
NTSTATUS EnableInterfaces(DeviceContext* context, Subdevice& subdevice) {
    UNICODE_STRING reference;
    // Only points at the name, which therefore has to stay in the slot while the links are being
    // registered.
    RtlInitUnicodeString(&reference, subdevice.name);
    const GUID* const* categories = nullptr;
    const ULONG count = subdevice.port->Categories(&categories);
    for (ULONG i = 0; i < count && i < kMaxCategories; ++i) {
        UNICODE_STRING& link = subdevice.interfaces[i];
        NTSTATUS status =
            IoRegisterDeviceInterface(context->physicalDevice, categories[i], &reference, &link);
        if (NT_SUCCESS(status)) {
            status = IoSetDeviceInterfaceState(&link, TRUE);
            if (!NT_SUCCESS(status))
                RtlFreeUnicodeString(&link);
        }
        if (!NT_SUCCESS(status)) {
            // The failing link is already freed or was never made, and it is not counted yet. If
            // the third category fails, interfaceCount is 2 and links 0 and 1 are undone.
            DisableInterfaces(subdevice);
            return status;
        }
        subdevice.interfaceCount = i + 1;
    }
    return STATUS_SUCCESS;
}

// Unregisters the subdevices and drops every reference the device holds:
// physical connections, ports (which release their miniports) and the
// power registration.
void ReleaseEverything(DeviceContext* context) {
    for (ULONG i = 0; i < context->connectionCount; ++i) {
        context->connections[i].from->Release();
        context->connections[i].to->Release();
    }
    // Each count is cleared once its group is released, so a removal that follows a stop finds
    // nothing to release twice.
    context->connectionCount = 0;
    // Goes in reverse order of registration. The test reads i before decrementing it, which suits
    // an unsigned index: with two subdevices the body sees 1, then 0.
    for (ULONG i = context->subdeviceCount; i-- > 0;) {
        DisableInterfaces(context->subdevices[i]);
        ISubdevice* port = context->subdevices[i].port;
        // Has to come before the Release: port and miniport can hold references on each other, and
        // dropping the device's reference alone would leave both alive.
        port->ReleaseChildren();
        port->Release();
    }
    context->subdeviceCount = 0;
    if (PADAPTERPOWERMANAGEMENT power = context->power) {
        // Cleared before the Release, so the context never points at an object that may just have
        // been destroyed.
        context->power = nullptr;
        power->Release();
    }
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, DeviceContext* context, PIRP irp) {
    // The lower drivers start first, since the adapter's start routine may use the device only
    // once the bus has it running. If they fail, the adapter is not called.
    NTSTATUS status = ForwardAndWait(context, irp);
    if (NT_SUCCESS(status)) {
        PRESOURCELIST resources = nullptr;
        status = NewResourceList(&resources);
        if (NT_SUCCESS(status)) {
            status = context->startDevice(device, irp, resources);
            // Drops the framework's own reference; an adapter that wants the list after its start
            // routine returns needs a reference of its own.
            resources->Release();
        }
        if (NT_SUCCESS(status))
            context->devicePower = PowerDeviceD0;
    }
    return Complete(irp, status);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return StartDevice(device, context, irp);
    case IRP_MN_STOP_DEVICE:
        ReleaseEverything(context);
        // A PnP request that is handled here must carry a success status on its way down; the
        // default case leaves the status untouched because nothing was done.
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    case IRP_MN_REMOVE_DEVICE: {
        // The ports and miniports go while the lower drivers still serve the device, before the
        // removal is passed down.
        ReleaseEverything(context);
        irp->IoStatus.Status = STATUS_SUCCESS;
        PDEVICE_OBJECT lower = context->lowerDevice;
        // The lower drivers get the removal while this device is still attached; the IRP belongs
        // to them afterwards, so only the returned status is kept.
        const NTSTATUS status = PassDown(context, irp);
        ExFreePoolWithTag(context->subdevices, kPortClassTag);
        // The context lies inside the device extension, so this and the freeing of the array must
        // precede IoDeleteDevice. A cleared signature makes FrameworkContext reject the device.
        context->signature = 0;
        IoDetachDevice(lower);
        IoDeleteDevice(device);
        return status;
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(context, irp);
    default:
        return PassDown(context, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const bool devicePower = stack->Parameters.Power.Type == DevicePowerState;
    const POWER_STATE state = stack->Parameters.Power.State;
    // System power requests, and device ones with no registered power interface, skip the adapter
    // and go straight to the common tail.
    if (devicePower && context->power) {
        if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
            const NTSTATUS status = context->power->QueryPowerChangeState(state);
            if (!NT_SUCCESS(status)) {
                // A refused query ends here and never reaches the lower drivers; the next power
                // request still has to be let through.
                PoStartNextPowerIrp(irp);
                return Complete(irp, status);
            }
        } else if (stack->MinorFunction == IRP_MN_SET_POWER &&
                   state.DeviceState != context->devicePower) {
            // Powering up, the bus must be powered before the adapter uses the
            // device; powering down, the adapter stops before the bus does.
            if (state.DeviceState < context->devicePower) {
                // Lower numbers mean more power. Going from D3 (4) to D0 (1) takes this branch:
                // the bus first, then the adapter. Going from D0 to D3 skips it, and the request
                // is passed down after PowerChangeState.
                irp->IoStatus.Status = STATUS_SUCCESS;
                const NTSTATUS status = ForwardAndWait(context, irp);
                if (NT_SUCCESS(status)) {
                    context->power->PowerChangeState(state);
                    context->devicePower = state.DeviceState;
                }
                PoStartNextPowerIrp(irp);
                // ForwardAndWait took the IRP back from the lower drivers, so this branch must
                // complete it and not fall through to the tail, which would send it down twice.
                return Complete(irp, status);
            }
            context->power->PowerChangeState(state);
            context->devicePower = state.DeviceState;
        }
    }
    if (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)
        irp->IoStatus.Status = STATUS_SUCCESS;
    // Must be called while this driver's stack location is still the current one, hence before the
    // skip.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(context->lowerDevice, irp);
}

// The reference string of a create request: the file name without its
// leading separator.
bool NameMatches(const UNICODE_STRING& fileName, const WCHAR* name) {
    const WCHAR* text = fileName.Buffer;
    ULONG length = fileName.Length / sizeof(WCHAR);
    // The length test guards the read of the first character; an empty file name matches only an
    // empty name.
    if (length && text[0] == u'\\') {
        ++text;
        --length;
    }
    ULONG i = 0;
    for (; i < length; ++i)
        if (name[i] != text[i])
            return false;
    // The name must end where the text does: a file name of \Wav does not match a subdevice called
    // Wave. The comparison is case-sensitive.
    return name[i] == 0;
}

NTSTATUS OpenFilter(PFILE_OBJECT file, ISubdevice* port) {
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    // The miniport is referenced only long enough to read the pin count from its descriptor, which
    // is copied before the Release. A null result means the port has no miniport to open.
    PUNKNOWN miniport = port->ReferenceMiniport(&descriptor);
    if (!miniport)
        return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG pinCount = descriptor->PinCount;
    miniport->Release();
    // The structure ends in one LONG per pin, so the allocation grows with the pin count; the
    // zeroing below starts every entry at 0.
    const SIZE_T size = FIELD_OFFSET(FilterInstance, pinInstances) + sizeof(LONG) * pinCount;
    auto* filter =
        static_cast<FilterInstance*>(ExAllocatePoolWithTag(NonPagedPool, size, kPortClassTag));
    if (!filter)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(filter, size);
    filter->kind = kFilterContext;
    // The open filter keeps its own reference on the port, so the port outlives a stop of the
    // device until DispatchClose releases it.
    port->AddRef();
    filter->port = port;
    filter->pinCount = pinCount;
    file->FsContext = filter;
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp) {
    DeviceContext* context = ContextOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    irp->IoStatus.Information = 0;
    if (!file)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // A related file object makes this a pin opened relative to a filter. Anything other than a
    // filter file as the parent is rejected; without a parent the name selects a subdevice.
    if (file->RelatedFileObject) {
        FilterInstance* filter = FilterOfFile(file->RelatedFileObject);
        return Complete(irp, filter ? CreatePin(file, filter) : STATUS_INVALID_PARAMETER);
    }
    for (ULONG i = 0; i < context->subdeviceCount; ++i) {
        Subdevice& subdevice = context->subdevices[i];
        if (NameMatches(file->FileName, subdevice.name))
            return Complete(irp, OpenFilter(file, subdevice.port));
    }
    return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (PinInstance* pin = PinOfFile(file)) {
        ClosePin(file, pin);
    } else if (FilterInstance* filter = FilterOfFile(file)) {
        // Detached from the file before it is freed. The port is released first because its
        // pointer is stored in the filter.
        file->FsContext = nullptr;
        filter->port->Release();
        ExFreePoolWithTag(filter, kPortClassTag);
    }
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
    // Preset to 0, so a request that fails before reaching a property handler reports no bytes.
    irp->IoStatus.Information = 0;
    if (code == IOCTL_KS_PROPERTY) {
        // A pin file is served by its pin object, a filter file by the port's property table; a
        // file that is neither falls through to the error.
        if (PinInstance* pin = PinOfFile(file))
            return Complete(irp, pin->pin->DispatchProperty(irp));
        if (FilterInstance* filter = FilterOfFile(file))
            return Complete(irp, DispatchProperty(filter->port, irp));
    }
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

// The context of a device that PcAddAdapterDevice created, else null.
DeviceContext* FrameworkContext(PDEVICE_OBJECT device) {
    // Guards the exported functions: a null device, one without an extension or one with another
    // signature gives null, which they turn into an error or an empty result.
    if (!device || !device->DeviceExtension)
        return nullptr;
    DeviceContext* context = ContextOf(device);
    return context->signature == kDeviceContextSignature ? context : nullptr;
}

ISubdevice* SubdeviceOf(PUNKNOWN unknown) {
    // Stays null when there is no object to ask. On success the query has added a reference that
    // the caller must release or keep.
    ISubdevice* port = nullptr;
    if (unknown)
        unknown->QueryInterface(IID_ISubdevice, reinterpret_cast<PVOID*>(&port));
    return port;
}

} // namespace

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(DeviceObject, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(DeviceObject, Irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(DeviceObject, Irp);
    case IRP_MJ_CLEANUP:
        // Cleanup is only acknowledged; the pin or filter is torn down at the close, when the last
        // reference to the file object is gone.
        Irp->IoStatus.Information = 0;
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_CLOSE:
        return DispatchClose(DeviceObject, Irp);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(DeviceObject, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(ContextOf(DeviceObject), Irp);
    default:
        Irp->IoStatus.Information = 0;
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING,
                                   PDRIVER_ADD_DEVICE AddDevice) {
    if (!DriverObject || !AddDevice)
        return STATUS_INVALID_PARAMETER;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    // Every major function goes to the one dispatcher, which rejects those it does not know; an
    // adapter can replace single entries after this call.
    std::fill(std::begin(DriverObject->MajorFunction), std::end(DriverObject->MajorFunction),
              &PcDispatchIrp);
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects,
                            ULONG DeviceExtensionSize) {
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice || MaxObjects == 0)
        return STATUS_INVALID_PARAMETER;
    // An adapter may ask for less, even 0, yet the extension must always hold the framework's
    // part. Anything beyond that is zeroed below for the adapter's own data.
    DeviceExtensionSize = std::max<ULONG>(DeviceExtensionSize, PORT_CLASS_DEVICE_EXTENSION_SIZE);
    // Allocated before the device, so a failure here leaves nothing to undo; each later failure
    // path has to free it.
    auto* subdevices = static_cast<Subdevice*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(Subdevice) * MaxObjects, kPortClassTag));
    if (!subdevices)
        return STATUS_INSUFFICIENT_RESOURCES;
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(subdevices, kPortClassTag);
        return status;
    }
    std::memset(device->DeviceExtension, 0, DeviceExtensionSize);
    auto* context = new (device->DeviceExtension) DeviceContext{};
    context->signature = kDeviceContextSignature;
    context->startDevice = StartDevice;
    context->maxSubdevices = MaxObjects;
    context->subdevices = subdevices;
    context->physicalDevice = PhysicalDeviceObject;
    context->devicePower = PowerDeviceUnspecified;
    context->lowerDevice = IoAttachDeviceToDeviceStack(device, PhysicalDeviceObject);
    if (!context->lowerDevice) {
        ExFreePoolWithTag(subdevices, kPortClassTag);
        IoDeleteDevice(device);
        return STATUS_DEVICE_REMOVED;
    }
    // Requests need one stack location for this driver on top of those the lower drivers use.
    device->StackSize = CCHAR(context->lowerDevice->StackSize + 1);
    device->Flags |= DO_POWER_PAGABLE;
    // Cleared last, once the context and the attachment are complete, because the device accepts
    // opens from here on.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS PcGetPhysicalDeviceObject(PDEVICE_OBJECT DeviceObject,
                                   PDEVICE_OBJECT* PhysicalDeviceObject) {
    DeviceContext* context = FrameworkContext(DeviceObject);
    if (!context || !PhysicalDeviceObject)
        return STATUS_INVALID_PARAMETER;
    *PhysicalDeviceObject = context->physicalDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown) {
    DeviceContext* context = FrameworkContext(DeviceObject);
    if (!context || !Name || !Name[0])
        return STATUS_INVALID_PARAMETER;
    ULONG length = 0;
    // Stops at the limit without reading further: a name of 63 characters passes, and the 64th
    // character makes the call fail.
    while (Name[length])
        if (++length >= kMaxSubdeviceName)
            return STATUS_INVALID_PARAMETER;
    for (ULONG i = 0; i < context->subdeviceCount; ++i)
        if (NameMatches({USHORT(length * sizeof(WCHAR)), USHORT(length * sizeof(WCHAR)), Name},
                        context->subdevices[i].name))
            return STATUS_INVALID_PARAMETER; // a name already registered
    if (context->subdeviceCount == context->maxSubdevices)
        return STATUS_INSUFFICIENT_RESOURCES;
    // This reference becomes the slot's own on success; every failure below has to release it.
    ISubdevice* port = SubdeviceOf(Unknown);
    if (!port)
        return STATUS_INVALID_PARAMETER;
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    PUNKNOWN miniport = port->ReferenceMiniport(&descriptor);
    if (!miniport) {
        port->Release();
        return STATUS_INVALID_DEVICE_REQUEST; // not bound to a miniport
    }
    miniport->Release();
    Subdevice& subdevice = context->subdevices[context->subdeviceCount];
    // Clears leftovers of an earlier registration or of raw pool memory, above all interfaceCount,
    // which DisableInterfaces relies on.
    subdevice = Subdevice{};
    std::copy(Name, Name + length + 1, subdevice.name);
    subdevice.port = port;
    const NTSTATUS status = EnableInterfaces(context, subdevice);
    if (!NT_SUCCESS(status)) {
        // A port that is not registered serves nothing: it lets its miniport
        // go, and the miniport its reference on the port, so the caller's
        // releases free both.
        DisableInterfaces(subdevice);
        port->ReleaseChildren();
        port->Release();
        return status;
    }
    // Counted only when the interfaces are enabled, so a failed registration leaves its slot free
    // for the next one.
    ++context->subdeviceCount;
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown,
                                      ULONG FromPin, PUNKNOWN ToUnknown, ULONG ToPin) {
    DeviceContext* context = FrameworkContext(DeviceObject);
    if (!context || !FromUnknown || !ToUnknown)
        return STATUS_INVALID_PARAMETER;
    if (context->connectionCount == kMaxPhysicalConnections)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Both ends are held until ReleaseEverything, so a connection stays valid even if the adapter
    // drops its own references.
    FromUnknown->AddRef();
    ToUnknown->AddRef();
    context->connections[context->connectionCount++] = {FromUnknown, FromPin, ToUnknown, ToPin};
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID pvContext1) {
    DeviceContext* context = FrameworkContext(static_cast<PDEVICE_OBJECT>(pvContext1));
    if (!context || !Unknown)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    const NTSTATUS status =
        Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status))
        return status;
    // The old interface is released after the new one has been obtained, so registering the same
    // object again cannot destroy it in between. A failed query leaves the old registration in
    // place.
    if (context->power)
        context->power->Release();
    context->power = power;
    return STATUS_SUCCESS;
}

namespace sim {

std::vector<RegisteredSubdevice> RegisteredSubdevices(PDEVICE_OBJECT deviceObject) {
    std::vector<RegisteredSubdevice> result;
    DeviceContext* context = FrameworkContext(deviceObject);
    // An unknown device has a null context, which ends the loop at once and yields an empty list.
    for (ULONG i = 0; context && i < context->subdeviceCount; ++i) {
        const Subdevice& subdevice = context->subdevices[i];
        RegisteredSubdevice& entry = result.emplace_back();
        entry.name = subdevice.name;
        // The port's identity, whichever interface it was registered through.
        subdevice.port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&entry.port));
        // The entry keeps a plain pointer without a reference; it is good only while the device or
        // another owner still holds the port.
        entry.port->Release();
        const GUID* const* categories = nullptr;
        const ULONG count = subdevice.port->Categories(&categories);
        for (ULONG c = 0; c < count; ++c)
            entry.categories.push_back(*categories[c]);
    }
    return result;
}

std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT deviceObject) {
    DeviceContext* context = FrameworkContext(deviceObject);
    if (!context)
        return {};
    // Copies the filled part of the array. The copied port pointers carry no references of their
    // own, so they are for use while the connections stay registered.
    return {context->connections, context->connections + context->connectionCount};
}

} // namespace sim
