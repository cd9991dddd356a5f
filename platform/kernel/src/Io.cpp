/*
 * Implements the I/O manager's part of the kernel: driver and device objects, device stacks, and
 * the life of an IRP from allocation through dispatch to completion or cancellation. A request
 * starts one stack location past the end of its array; IofCallDriver moves it down a location and
 * enters the driver's dispatch routine, and IofCompleteRequest walks it back up through the
 * completion routines. An IRP with a thread set is finished by CompleteThreadedRequest, which
 * reports the result and frees it, while one without a thread stays with whoever allocated it. The
 * current location against the stack count tells whether a driver owns the IRP, and the misuse
 * reports rest on that.
 */
#include "KernelImpl.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr CSHORT kIoTypeDevice = 3;
constexpr CSHORT kIoTypeDriver = 4;
constexpr CSHORT kIoTypeIrp = 6;
constexpr CSHORT kIoTypeDeviceObjectExtension = 13;
constexpr ULONG kNoMoreIrpStackLocations = 0x35;

// The status is returned as a constant because IoCompleteRequest may already have freed the IRP.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP Irp) {
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Takes no reference; a caller that keeps the result must add its own, as
// IoGetAttachedDeviceReference does.
PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
    while (device->AttachedDevice)
        device = device->AttachedDevice;
    return device;
}

// Owned by a driver: the IRP sits at one of its stack locations.
bool InDriver(const IRP* irp) {
    // Locations count down from StackCount + 1, which means no driver has the IRP. With two
    // locations, 3 is the originator's, 2 the top driver's and 1 the lowest driver's.
    return irp->CurrentLocation <= irp->StackCount;
}

// Call it only when InDriver holds: otherwise the current stack location lies past the end of the
// array.
std::string DescribeOwner(PIRP irp) {
    PDEVICE_OBJECT device = IoGetCurrentIrpStackLocation(irp)->DeviceObject;
    std::string text = "stack location " + std::to_string(irp->CurrentLocation);
    if (device)
        text += " of device " + Hex(device);
    return text;
}

// The I/O manager's part of completing a request built for a thread: copy the
// buffered output back, release the buffers, report the status and free the IRP.
void CompleteThreadedRequest(Kernel::Impl& k, PIRP irp) {
    // IRP_INPUT_OPERATION is set for METHOD_BUFFERED requests with an output buffer. Their data
    // still sits in the system buffer, so the copy has to come before that buffer is freed below.
    if ((irp->Flags & IRP_INPUT_OPERATION) && NT_SUCCESS(irp->IoStatus.Status) && irp->UserBuffer) {
        const PIO_STACK_LOCATION top =
            reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + irp->StackCount - 1;
        // The driver's Information is capped by the caller's buffer size: a driver reporting 100
        // bytes for a 64-byte buffer gets 64 copied.
        const ULONG_PTR length = std::min<ULONG_PTR>(
            irp->IoStatus.Information, top->Parameters.DeviceIoControl.OutputBufferLength);
        std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, length);
    }
    if (irp->Flags & IRP_DEALLOCATE_BUFFER)
        k.Free("IofCompleteRequest", irp->AssociatedIrp.SystemBuffer, nullptr);
    for (PMDL mdl = irp->MdlAddress; mdl;) {
        // The link is read first because IoFreeMdl releases the MDL that holds it.
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    // The status block is written before the event is set. The waiter may own both on its stack
    // and return as soon as it wakes, so neither may be touched after that.
    if (irp->UserIosb)
        *irp->UserIosb = irp->IoStatus;
    if (irp->UserEvent)
        KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    k.Free("IofCompleteRequest", irp, nullptr);
}

} // namespace

PDRIVER_OBJECT Kernel::CreateDriverObject(std::u16string_view name) {
    // One allocation holds the driver object, its extension and the name with its terminator, so
    // all three go away together. The name "ab" takes 6 bytes: Length is 4 and MaximumLength 6.
    const SIZE_T nameBytes = (name.size() + 1) * sizeof(WCHAR);
    auto* driver = static_cast<PDRIVER_OBJECT>(impl_->NewObject(
        impl_->driverType, sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION) + nameBytes));
    driver->Type = kIoTypeDriver;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = reinterpret_cast<PDRIVER_EXTENSION>(driver + 1);
    driver->DriverExtension->DriverObject = driver;
    auto* buffer = reinterpret_cast<PWCH>(driver->DriverExtension + 1);
    std::copy(name.begin(), name.end(), buffer);
    driver->DriverName.Buffer = buffer;
    driver->DriverName.Length = USHORT(name.size() * sizeof(WCHAR));
    driver->DriverName.MaximumLength = USHORT(nameBytes);
    std::fill(std::begin(driver->MajorFunction), std::end(driver->MajorFunction),
              &InvalidDeviceRequest);
    return driver;
}

// Drops one reference only; the object lives on while others hold it.
void Kernel::DeleteDriverObject(PDRIVER_OBJECT driver) {
    impl_->Dereference(driver);
}

namespace {

PIRP AllocateReserveIrp(CCHAR stackSize) {
    auto& k = KernelFor("IoAllocateIrp");
    const USHORT size = IoSizeOfIrp(stackSize);
    // The result is used without a null check, so this relies on the last argument keeping
    // Allocate from failing on a shortage.
    auto* irp = static_cast<PIRP>(k.Allocate("IoAllocateIrp", NonPagedPool, size, kTagIrp, false));
    IoInitializeIrp(irp, size, stackSize);
    return irp;
}

} // namespace

NTSTATUS SendSynchronousRequest(PDEVICE_OBJECT device, const SynchronousRequest& request) {
    // The reference keeps the top device alive until the request is finished, even if it is
    // deleted meanwhile. Its StackSize also gives the number of locations the IRP needs.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    // A file's cleanup and close cannot fail: their IRP comes from the I/O
    // manager's reserve when the pool is short, so a file is closed even then.
    const bool mustSucceed =
        request.majorFunction == IRP_MJ_CLEANUP || request.majorFunction == IRP_MJ_CLOSE;
    PIRP irp =
        mustSucceed ? AllocateReserveIrp(top->StackSize) : IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const bool power = request.majorFunction == IRP_MJ_POWER;
    if (power || request.majorFunction == IRP_MJ_PNP)
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    irp->RequestorMode = request.requestorMode;
    irp->UserIosb = &status;
    irp->UserEvent = &done;
    // A non-null thread makes IofCompleteRequest hand the IRP to CompleteThreadedRequest, which
    // fills in the status, sets the event and frees the IRP. It must therefore not be touched once
    // it has been sent.
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(CurrentThread());
    irp->Tail.Overlay.OriginalFileObject = request.file;
    // No driver has the IRP yet, so the next location is filled in; the call below makes it the
    // top driver's current one.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = request.majorFunction;
    stack->MinorFunction = request.minorFunction;
    stack->FileObject = request.file;
    if (request.parameters)
        request.parameters(stack);
    if (power)
        PoCallDriver(top, irp);
    else
        IoCallDriver(top, irp);
    // The wait cannot be skipped, since the status block and the event live in this frame. If the
    // driver completed the request at once, the event is already set. The result comes from the
    // status block and not from the dispatch routine's return value, which may be just
    // STATUS_PENDING.
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return status.Status;
}

} // namespace sim

using namespace sim;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    auto& k = KernelFor("IoCreateDevice");
    // The driver's extension follows the device object and its kernel extension, rounded up to 16
    // bytes: a sum of 330 would give (330 + 15) & ~15 = 336.
    constexpr SIZE_T extensionOffset =
        (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + 15) & ~SIZE_T(15);
    auto* device = static_cast<PDEVICE_OBJECT>(
        k.NewObject(k.deviceType, extensionOffset + DeviceExtensionSize));
    device->Type = kIoTypeDevice;
    device->Size = USHORT(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    // New devices go to the head of the driver's list, so the list runs from newest to oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    device->Characteristics = DeviceCharacteristics;
    device->DeviceType = DeviceType;
    device->StackSize = 1;
    device->DeviceExtension =
        DeviceExtensionSize ? reinterpret_cast<PCHAR>(device) + extensionOffset : nullptr;
    device->DeviceObjectExtension = reinterpret_cast<PDEVOBJ_EXTENSION>(device + 1);
    device->DeviceObjectExtension->Type = kIoTypeDeviceObjectExtension;
    device->DeviceObjectExtension->Size = sizeof(DEVOBJ_EXTENSION);
    device->DeviceObjectExtension->DeviceObject = device;
    // Starts signalled and resets itself on a satisfied wait, so it works as a lock that is free
    // at first.
    KeInitializeEvent(&device->DeviceLock, SynchronizationEvent, TRUE);
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    auto& k = KernelFor("IoDeleteDevice");
    // Walking the links rather than the devices lets the head of the list be removed like any
    // other entry.
    for (PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject; *link;
         link = &(*link)->NextDevice)
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
            break;
        }
    // Drops the creation reference; the body stays valid for those who still hold one, such as a
    // request in progress.
    k.Dereference(DeviceObject);
}

// Attaches above the current top of the stack, which need not be TargetDevice. The returned device
// is the one actually below, and the one to pass requests down to.
PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                           PDEVICE_OBJECT TargetDevice) {
    KernelFor("IoAttachDeviceToDeviceStack");
    PDEVICE_OBJECT top = TopOfStack(TargetDevice);
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // One location for each device from here down: a lone device has 1, the first attached to it
    // 2, the next 3. IRPs sized from the top device thus have enough for each driver to pass them
    // on.
    SourceDevice->StackSize = CCHAR(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    return top;
}

// Takes the lower device, not the one being detached. The upper device's back link is cleared
// first, while AttachedDevice still leads to it.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
    KernelFor("IoDetachDevice");
    if (PDEVICE_OBJECT attached = TargetDevice->AttachedDevice)
        attached->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// The caller must drop the returned reference with ObDereferenceObject.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
    KernelFor("IoGetAttachedDeviceReference");
    PDEVICE_OBJECT top = TopOfStack(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Null for the bottom device; otherwise the caller owns a reference to the result.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
    KernelFor("IoGetLowerDeviceObject");
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower)
        ObReferenceObject(lower);
    return lower;
}

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    auto& k = KernelFor("IoAllocateIrp");
    const USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(k.Allocate("IoAllocateIrp", NonPagedPool, size, kTagIrp));
    if (irp)
        IoInitializeIrp(irp, size, StackSize);
    return irp;
}

// Leaves the IRP just past its last location, owned by no driver. With StackSize 3 the current
// location is 4 and the pointer is one past the array, so the first call down lands on location 3,
// the last element.
VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize) {
    std::memset(Irp, 0, PacketSize);
    Irp->Type = kIoTypeIrp;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = CCHAR(StackSize + 1);
    InitializeListHead(&Irp->ThreadListEntry);
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Iostatus) {
    auto& k = KernelFor("IoReuseIrp");
    if (InDriver(Irp))
        k.verifier.Report(ViolationKind::IrpFreedWhilePending, "IoReuseIrp: IRP " + Hex(Irp) +
                                                                   " is still pending at " +
                                                                   DescribeOwner(Irp));
    // Initialising clears the whole packet, so the allocation flags are saved here and put back
    // afterwards.
    const UCHAR allocationFlags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = allocationFlags;
    Irp->IoStatus.Status = Iostatus;
}

VOID IoFreeIrp(PIRP Irp) {
    auto& k = KernelFor("IoFreeIrp");
    if (InDriver(Irp)) {
        // Freeing it would leave the driver that owns it with a dangling IRP: keep it.
        k.verifier.Report(ViolationKind::IrpFreedWhilePending, "IoFreeIrp: IRP " + Hex(Irp) +
                                                                   " freed while pending at " +
                                                                   DescribeOwner(Irp));
        return;
    }
    k.Free("IoFreeIrp", Irp, nullptr);
}

// Builds a request that completion frees: the caller must not call IoFreeIrp on it, and must keep
// the event, the status block and the output buffer valid until it completes. Returns null, with
// what was allocated released again, when the IRP, the system buffer or the MDL cannot be had.
PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                   PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                   ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                   PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    auto& k = KernelFor("IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction =
        InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    const ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    // For 16 bytes in and 64 out, METHOD_BUFFERED takes one 64-byte buffer shared by both
    // directions, the direct methods take 16 for the input alone, and METHOD_NEITHER takes none.
    const ULONG systemLength = method == METHOD_BUFFERED
                                   ? std::max(InputBufferLength, OutputBufferLength)
                                   : (method == METHOD_NEITHER ? 0 : InputBufferLength);
    if (systemLength) {
        PVOID buffer =
            k.Allocate("IoBuildDeviceIoControlRequest", NonPagedPool, systemLength, kTagIrp);
        if (!buffer) {
            k.Free("IoBuildDeviceIoControlRequest", irp, nullptr);
            return nullptr;
        }
        if (InputBufferLength)
            std::memcpy(buffer, InputBuffer, InputBufferLength);
        irp->AssociatedIrp.SystemBuffer = buffer;
        // IRP_DEALLOCATE_BUFFER makes completion free the system buffer, and the failure path
        // further down checks it too.
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    }
    switch (method) {
    case METHOD_BUFFERED:
        if (OutputBufferLength)
            irp->Flags |= IRP_INPUT_OPERATION;
        irp->UserBuffer = OutputBuffer;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (OutputBufferLength) {
            // Passing the IRP hangs the MDL on its MdlAddress, where completion finds it to unlock
            // and free it.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (!mdl) {
                if (irp->Flags & IRP_DEALLOCATE_BUFFER)
                    k.Free("IoBuildDeviceIoControlRequest", irp->AssociatedIrp.SystemBuffer,
                           nullptr);
                k.Free("IoBuildDeviceIoControlRequest", irp, nullptr);
                return nullptr;
            }
            // With METHOD_IN_DIRECT the driver reads from the so-called output buffer, so read
            // access is enough; METHOD_OUT_DIRECT writes to it.
            MmProbeAndLockPages(mdl, KernelMode,
                                method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    case METHOD_NEITHER:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(CurrentThread());
    return irp;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    KernelFor("IofCallDriver");
    // An IRP with two locations starts at 3 and can be passed down twice, to 2 and then 1. A third
    // call would step below the array.
    if (Irp->CurrentLocation <= 1)
        KeBugCheckEx(kNoMoreIrpStackLocations, reinterpret_cast<ULONG_PTR>(Irp), 0, 0, 0);
    IoSetNextIrpStackLocation(Irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    // Completion, cancellation and the verifier's messages later read the owning device from here.
    stack->DeviceObject = DeviceObject;
    return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

// With two locations completed at 1, the routine stored in location 1 runs with the IRP at 2 and
// the device there. The one in location 2 then runs with the IRP at 3, where no driver remains, so
// its device is null.
VOID IofCompleteRequest(PIRP Irp, CCHAR) {
    auto& k = KernelFor("IofCompleteRequest");
    if (!InDriver(Irp)) {
        k.verifier.Report(ViolationKind::IrpDoubleCompletion,
                          "IofCompleteRequest: IRP " + Hex(Irp) +
                              " completed twice (no driver owns it any more)");
        return;
    }
    // Unwind the stack: each location's completion routine runs with the IRP
    // at the location above it, and STATUS_MORE_PROCESSING_REQUIRED hands the
    // IRP back to that driver.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    IoSkipCurrentIrpStackLocation(Irp);
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         ++stack, IoSkipCurrentIrpStackLocation(Irp)) {
        Irp->PendingReturned = stack->Control & SL_PENDING_RETURNED;
        const NTSTATUS status = Irp->IoStatus.Status;
        // Cancel counts independently of the status: a request that was cancelled but still
        // succeeded also runs a routine registered only for cancellation.
        const bool invoke = stack->CompletionRoutine &&
                            ((NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_SUCCESS)) ||
                             (!NT_SUCCESS(status) && (stack->Control & SL_INVOKE_ON_ERROR)) ||
                             (Irp->Cancel && (stack->Control & SL_INVOKE_ON_CANCEL)));
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        // The location is cleared before the routine runs, because the routine may free the IRP or
        // send it down again, and a stale routine must not fire a second time.
        stack->Control = 0;
        stack->CompletionRoutine = nullptr;
        stack->Context = nullptr;
        if (invoke) {
            PDEVICE_OBJECT device =
                InDriver(Irp) ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject : nullptr;
            // After this answer the IRP belongs to the routine's driver and may already be freed
            // or reused, so nothing here may touch it again.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && InDriver(Irp)) {
            // Without a routine to do it, the pending mark is carried up to the next location, so
            // drivers above still see PendingReturned.
            IoMarkIrpPending(Irp);
        }
    }
    // Back with its originator.
    Irp->CurrentLocation = CCHAR(Irp->StackCount + 1);
    // The loop ends one step too far, at StackCount + 2, so both the number and the pointer are
    // set back to the originator's position.
    Irp->Tail.Overlay.CurrentStackLocation =
        reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + Irp->StackCount;
    if (Irp->Tail.Overlay.Thread)
        CompleteThreadedRequest(k, Irp);
}

BOOLEAN IoCancelIrp(PIRP Irp) {
    KernelFor("IoCancelIrp");
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set before the cancel routine is taken, so a driver that installs its routine later can
    // still see that the IRP was cancelled.
    Irp->Cancel = TRUE;
    // Exchanging the routine for null lets only one party have it: a second cancel finds null and
    // returns FALSE, with just the Cancel flag set.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock.
    Irp->CancelIrql = irql;
    // The routine must release the lock with the IRP's CancelIrql, and may complete the IRP, so it
    // is not used afterwards.
    routine(IoGetCurrentIrpStackLocation(Irp)->DeviceObject, Irp);
    return TRUE;
}

// One lock serves all IRPs of the kernel, so holding it blocks the cancellation of unrelated
// requests too.
VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    auto& k = KernelFor("IoAcquireCancelSpinLock");
    KeAcquireSpinLock(&k.cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    auto& k = KernelFor("IoReleaseCancelSpinLock");
    KeReleaseSpinLock(&k.cancelLock, Irql);
}

// Power requests take the ordinary path and are not queued or held back one behind another.
NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    return IofCallDriver(DeviceObject, Irp);
}

// PoCallDriver keeps no queue, so there is no next request to start.
VOID PoStartNextPowerIrp(PIRP) {
    KernelFor("PoStartNextPowerIrp");
}
