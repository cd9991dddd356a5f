/*
 * Serves as the function driver that the PnP tests load, with its state in one global log.
 * DriverEntry fills the driver's entry points, AddDevice builds a device above the PDO, and the
 * dispatch routines record a request before they answer it or hand it to the lower device. The
 * same log also carries switches that a test sets beforehand to make a start or a query-remove
 * fail, to slow power requests or to leak at unload. Since the log outlives a load of the driver,
 * Reset() has to run between tests that must not see each other's entries.
 */
#include "TestDriver.h"

namespace testdriver {

namespace {

constexpr ULONG kTag = 0x76447354; // 'TsDv'
constexpr char kReply[] = "reply";

struct Extension {
    PDEVICE_OBJECT lower;
    UNICODE_STRING link;
    PVOID state; // a pool block for the device's life
};

Log g_log;
PVOID g_leaked = nullptr;

Extension* ExtensionOf(PDEVICE_OBJECT device) {
    return static_cast<Extension*>(device->DeviceExtension);
}

// Length counts bytes, not characters: a name of five characters has Length 10 and gives a string
// of 10 / 2 = 5. The copy stays valid after the request that owned the buffer ends.
std::u16string Text(const UNICODE_STRING& text) {
    return text.Buffer ? std::u16string(text.Buffer, text.Length / sizeof(WCHAR))
                       : std::u16string();
}

void Record(PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    g_log.requests.push_back(
        {stack->MajorFunction, stack->MinorFunction, stack->FileObject, PsGetCurrentProcess()});
}

// Hands back the status it was given instead of reading it from the IRP, which may no longer exist
// once IoCompleteRequest returns.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops completion at this driver, so the IRP belongs to it again and DispatchPnp must
    // complete it a second time.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for the lower driver to finish it.
NTSTATUS ForwardAndWait(PDEVICE_OBJECT device, PIRP irp) {
    // The event lives on this stack frame, so the function may not return before SignalDone has
    // run. If the lower driver did not return STATUS_PENDING, the routine has already run and no
    // wait is needed.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(ExtensionOf(device)->lower, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

// Gives this driver's own stack location to the lower driver, which works because no completion
// routine is set. The IRP must not be touched after the call.
NTSTATUS PassDown(PDEVICE_OBJECT device, PIRP irp) {
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(ExtensionOf(device)->lower, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp) {
    Record(irp);
    Extension* ext = ExtensionOf(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
        PCM_RESOURCE_LIST raw = stack->Parameters.StartDevice.AllocatedResources;
        PCM_RESOURCE_LIST translated = stack->Parameters.StartDevice.AllocatedResourcesTranslated;
        g_log.startHadEmptyResources =
            raw && translated && raw->Count == 0 && translated->Count == 0;
        // The lower drivers have to start the device before this one uses it. Only when they
        // succeed does the log's startStatus count, and only when that succeeds too is the
        // interface enabled.
        NTSTATUS status = ForwardAndWait(device, irp);
        if (NT_SUCCESS(status))
            status = g_log.startStatus;
        if (NT_SUCCESS(status))
            status = IoSetDeviceInterfaceState(&ext->link, TRUE);
        return Complete(irp, status);
    }
    case IRP_MN_QUERY_REMOVE_DEVICE:
        // A refusal completes the request here, and the lower driver never sees it.
        if (!NT_SUCCESS(g_log.queryRemoveStatus))
            return Complete(irp, g_log.queryRemoveStatus);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_SURPRISE_REMOVAL:
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(device, irp);
    case IRP_MN_REMOVE_DEVICE: {
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        RtlFreeUnicodeString(&ext->link);
        ExFreePoolWithTag(ext->state, kTag);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The status is kept in a local because the IRP is gone by now. The device detaches only
        // after the lower driver has seen the removal, and ext->lower is read before
        // IoDeleteDevice frees the extension that holds it.
        const NTSTATUS status = PassDown(device, irp);
        IoDetachDevice(ext->lower);
        IoDeleteDevice(device);
        return status;
    }
    default:
        return PassDown(device, irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER)
        g_log.power.push_back(
            {stack->Parameters.Power.Type, stack->Parameters.Power.Type == SystemPowerState
                                               ? ULONG(stack->Parameters.Power.State.SystemState)
                                               : ULONG(stack->Parameters.Power.State.DeviceState)});
    if (g_log.powerDelay) {
        LARGE_INTEGER delay;
        // A negative value means a relative wait: a powerDelay of 10000 units becomes -10000 and
        // lasts at least 1 ms.
        delay.QuadPart = -g_log.powerDelay;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    // Must come before the skip, while the IRP's current stack location is still this driver's.
    PoStartNextPowerIrp(irp);
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(ExtensionOf(device)->lower, irp);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT, PIRP irp) {
    Record(irp);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    const std::u16string name = Text(file->FileName);
    g_log.createdFileNames.push_back(name);
    return Complete(irp, name == u"\\Refuse" ? STATUS_ACCESS_DENIED : STATUS_SUCCESS);
}

NTSTATUS DispatchFile(PDEVICE_OBJECT, PIRP irp) {
    Record(irp);
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    Record(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const auto& p = stack->Parameters.DeviceIoControl;
    // Logged before the checks below, so refused control codes and short buffers show up in the
    // log too.
    g_log.ioctls.push_back({p.IoControlCode, p.Type3InputBuffer, irp->UserBuffer,
                            irp->AssociatedIrp.SystemBuffer, p.InputBufferLength,
                            p.OutputBufferLength});
    PVOID out =
        p.IoControlCode == kIoctlNeither ? irp->UserBuffer : irp->AssociatedIrp.SystemBuffer;
    if (p.IoControlCode != kIoctlNeither && p.IoControlCode != kIoctlBuffered)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    // The size includes the terminating zero: "reply" needs 6 bytes, so a buffer of 5 is refused
    // and nothing is copied.
    if (p.OutputBufferLength < sizeof kReply)
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(out, kReply, sizeof kReply);
    return Complete(irp, STATUS_SUCCESS, sizeof kReply);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    g_log.addedPdos.push_back(pdo);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_KS, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    Extension* ext = ExtensionOf(device);
    ext->state = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
    UNICODE_STRING reference;
    RtlInitUnicodeString(&reference, kReferenceString);
    status = IoRegisterDeviceInterface(pdo, &kInterfaceClass, &reference, &ext->link);
    if (!NT_SUCCESS(status) || !ext->state) {
        if (ext->state)
            ExFreePoolWithTag(ext->state, kTag);
        IoDeleteDevice(device);
        // If registration succeeded, the missing pool block is what failed, and status alone would
        // report success.
        return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
    }
    g_log.symbolicLink = Text(ext->link);
    ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
    // A device made in AddDevice has to clear this flag itself; the I/O manager does so only for
    // those made in DriverEntry.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID Unload(PDRIVER_OBJECT) {
    ++g_log.unloads;
    if (g_log.leakAtUnload)
        g_leaked = ExAllocatePoolWithTag(NonPagedPool, 32, kTag);
}

} // namespace

Log& TheLog() {
    return g_log;
}

void Reset() {
    // Puts the behaviour switches back to their defaults along with the records.
    g_log = Log{};
    g_leaked = nullptr; // the kernel that held it frees it with its pool
}

void FreeLeak() {
    if (g_leaked)
        ExFreePoolWithTag(g_leaked, kTag);
    // Makes a second call do nothing instead of freeing the block twice.
    g_leaked = nullptr;
}

std::vector<UCHAR> PnpMinors() {
    std::vector<UCHAR> minors;
    for (const Request& r : g_log.requests)
        if (r.major == IRP_MJ_PNP)
            minors.push_back(r.minor);
    return minors;
}

std::vector<Request> RequestsOf(UCHAR major) {
    std::vector<Request> found;
    for (const Request& r : g_log.requests)
        if (r.major == major)
            found.push_back(r);
    return found;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    ++g_log.driverEntries;
    g_log.registryPath = Text(*registryPath);
    g_log.serviceKeyName = Text(driver->DriverExtension->ServiceKeyName);
    driver->DriverExtension->AddDevice = AddDevice;
    driver->DriverUnload = Unload;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    return STATUS_SUCCESS;
}

} // namespace testdriver
