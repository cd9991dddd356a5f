// UsbDevice: the USB-MIDI bulk transport. Outgoing event packets wait in
// midiOutQueue and leave one per bulk OUT transfer from a 200 us polling
// timer; four bulk IN transfers are always in flight, and each received
// transfer is split into its 4-byte packets for the adapter.
#include "usb/UsbDevice.h"

#include <usbioctl.h>

#include "core/IAdapterCommon.h"

namespace {

// Unit of both directions: an OUT slice holds exactly one such packet, and received data is cut at
// multiples of it, so a tail shorter than 4 bytes is not delivered.
constexpr ULONG MIDI_PACKET_BYTES = 4;

// Completions with these statuses retire a transfer: the device is gone or
// powered off. Any other failure (an error on the bus, a cancel the driver
// did not ask for) is one the next transfer may not have; a stop cancels
// its transfers itself and retires them.
bool IsRetiring(NTSTATUS status) {
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           status == STATUS_DEVICE_POWERED_OFF;
}

// Takes one transfer out of the pipe's in-flight count. InterlockedDecrement returns the new
// value, so just the caller that brings it from 1 to 0 signals drained, the event StopBulkPipe
// waits on.
void Retire(BulkPipe* pipe) {
    if (InterlockedDecrement(&pipe->pending) == 0)
        KeSetEvent(&pipe->drained, IO_NO_INCREMENT, FALSE);
}

} // namespace

// ---- Create and free ----------------------------------------------------------

BulkPipe* UsbDevice::CreateBulkPipe(ULONG kind, USBD_PIPE_HANDLE handle, ULONG sliceBytes) {
    auto* pipe = new (NonPagedPool, POOL_TAG_DRIVER) BulkPipe;
    if (!pipe)
        return nullptr;
    pipe->kind = kind;
    pipe->stopping = 0;
    pipe->owner = this;
    pipe->pipe = handle;
    KeInitializeEvent(&pipe->drained, NotificationEvent, FALSE);
    pipe->bufferSize = sliceBytes * MIDI_TRANSFERS;
    pipe->buffer = AllocateZeroed<UCHAR>(pipe->bufferSize);
    if (!pipe->buffer) {
        FreeBulkPipe(pipe);
        return nullptr;
    }
    for (ULONG i = 0; i < MIDI_TRANSFERS; ++i) {
        auto* transfer = new (NonPagedPool, POOL_TAG_DRIVER) BulkTransfer;
        if (!transfer) {
            FreeBulkPipe(pipe);
            return nullptr;
        }
        // Stored in the pipe before its IRP and URB are allocated, so that FreeBulkPipe finds and
        // releases it if either allocation fails.
        pipe->transfers[i] = transfer;
        transfer->owner = pipe;
        transfer->index = i;
        // Slices lie back to back in the one block: with 512-byte slices, transfer 2 starts at
        // byte 1024 and the block is 2048 bytes long.
        transfer->buffer = pipe->buffer + SIZE_T(i) * sliceBytes;
        transfer->length = sliceBytes;
        transfer->irp = IoAllocateIrp(static_cast<CCHAR>(lowerDeviceObject->StackSize + 1), FALSE);
        // Allocated for the bulk member of the URB union only, which is smaller than a full URB.
        // Writing another member or clearing sizeof(URB) would overrun the block.
        transfer->urb = AllocateZeroed<URB>(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
        if (!transfer->irp || !transfer->urb) {
            FreeBulkPipe(pipe);
            return nullptr;
        }
    }
    return pipe;
}

// Also takes down a half-built pipe, which requires that pointers not yet set read as null. The
// USB stack must hold none of the IRPs by now, since the IRPs, URBs and the buffer they use are
// released here.
void UsbDevice::FreeBulkPipe(BulkPipe* pipe) {
    for (BulkTransfer* transfer : pipe->transfers) {
        if (!transfer)
            continue;
        if (transfer->irp)
            IoFreeIrp(transfer->irp);
        if (transfer->urb)
            ExFreePool(transfer->urb);
        delete transfer;
    }
    if (pipe->buffer)
        ExFreePool(pipe->buffer);
    delete pipe;
}

NTSTATUS UsbDevice::CreateMidiOut() {
    if (!bulkOutPipe)
        return STATUS_INVALID_HANDLE;
    // Replaces an earlier pipe, which must have been stopped first. Without an OUT endpoint the
    // method has already returned and an existing pipe is left alone.
    FreeMidiOut();
    midiOut = CreateBulkPipe(BulkPipeOut, bulkOutPipe, MIDI_OUT_TRANSFER_BYTES);
    return midiOut ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS UsbDevice::CreateMidiIn() {
    if (!bulkInPipe)
        return STATUS_INVALID_HANDLE;
    FreeMidiIn();
    // A zero-sized endpoint would give transfers that never carry a packet.
    if (bulkInMaxPacket < MIDI_PACKET_BYTES)
        return STATUS_INVALID_HANDLE;
    // A slice is one maximum-size USB packet, so a transfer completes as soon as one packet
    // arrives instead of waiting for more to fill its buffer.
    midiIn = CreateBulkPipe(BulkPipeIn, bulkInPipe, bulkInMaxPacket);
    return midiIn ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

void UsbDevice::FreeMidiOut() {
    if (midiOut)
        FreeBulkPipe(midiOut);
    midiOut = nullptr;
}

void UsbDevice::FreeMidiIn() {
    if (midiIn)
        FreeBulkPipe(midiIn);
    midiIn = nullptr;
}

// ---- Submission -----------------------------------------------------------------

NTSTATUS UsbDevice::SubmitBulk(BulkTransfer* transfer, ULONG bytes,
                               PIO_COMPLETION_ROUTINE completion) {
    const bool in = transfer->owner->kind == BulkPipeIn;
    _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
    // The URB is reused, so the status and length the USB stack wrote in the last round are wiped
    // before the fields are set again.
    RtlZeroMemory(&bulk, sizeof(bulk));
    bulk.Hdr.Length = static_cast<USHORT>(sizeof(bulk));
    bulk.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    bulk.PipeHandle = transfer->owner->pipe;
    // Incoming MIDI data is often shorter than the slice; without the short-transfer flag such a
    // read would be reported as an error.
    bulk.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    bulk.TransferBuffer = transfer->buffer;
    bulk.TransferBufferLength = bytes;

    return SubmitUrbAsync(transfer->irp, transfer->urb, completion, transfer);
}

NTSTATUS UsbDevice::SubmitUrbAsync(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion,
                                   PVOID context) {
    // The last round's status and cancel flag must not follow the IRP into the next one.
    IoReuseIrp(irp, STATUS_SUCCESS);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, completion, context, TRUE, TRUE, TRUE);
    // The completion routine may run before this call returns, and may already have reused the
    // IRP, so neither it nor the URB may be touched afterwards.
    return IoCallDriver(lowerDeviceObject, irp);
}

// ---- MIDI OUT -------------------------------------------------------------------

NTSTATUS UsbDevice::StartMidiOut() {
    if (!midiOut)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ResetPipe(bulkOutPipe);
    if (!NT_SUCCESS(status))
        return status;
    // The flags are reset without looking at their old values, so no OUT transfer may be in flight
    // here: a cleared busy would let a poll reuse an IRP still in use.
    midiOut->stopping = 0;
    for (BulkTransfer* transfer : midiOut->transfers)
        transfer->busy = 0;
    // Set before the timer: a poll that finds the flag clear returns without re-arming, and
    // polling would never get going.
    InterlockedExchange(&midiOutRunning, 1);
    LARGE_INTEGER due;
    due.QuadPart = MIDI_OUT_FIRST_POLL;
    KeSetTimer(&midiOutTimer, due, &midiOutDpc);
    return STATUS_SUCCESS;
}

VOID UsbDevice::OnMidiOutTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* self = static_cast<UsbDevice*>(context);
    if (!self->midiOutRunning)
        return;
    self->SendNextMidiOutEvent();
    // A one-shot re-armed on every expiry: polling ends once running is cleared.
    LARGE_INTEGER due;
    due.QuadPart = MIDI_OUT_POLL;
    KeSetTimer(&self->midiOutTimer, due, &self->midiOutDpc);
}

void UsbDevice::SendNextMidiOutEvent() {
    if (!midiOut || midiOutQueue.IsEmpty())
        return;
    BulkTransfer* transfer = nullptr;
    // Claims the first idle transfer by swapping busy from 0 to 1. This comes before anything is
    // dequeued, so with all four in flight the events stay queued for a later poll.
    for (BulkTransfer* candidate : midiOut->transfers)
        if (InterlockedCompareExchange(&candidate->busy, 1, 0) == 0) {
            transfer = candidate;
            break;
        }
    if (!transfer)
        return;
    RtlZeroMemory(transfer->buffer, transfer->length);
    ULONG n = 0;
    ULONG packet;
    // With a 4-byte slice this takes one packet: n goes from 0 to 4, and 4 + 4 exceeds the length.
    while (n + MIDI_PACKET_BYTES <= transfer->length && !midiOutQueue.IsEmpty() &&
           midiOutQueue.Dequeue(&packet)) {
        RtlCopyMemory(transfer->buffer + n, &packet, MIDI_PACKET_BYTES);
        n += MIDI_PACKET_BYTES;
    }
    if (n == 0) { // emptied meanwhile
        InterlockedExchange(&transfer->busy, 0);
        return;
    }
    // Counted before the submission because the completion may run inside it; counting afterwards
    // would let pending drop to -1 and miss the 0 that signals drained.
    InterlockedIncrement(&midiOut->pending);
    // The completion routine runs whatever the submission returns.
    SubmitBulk(transfer, n, OnMidiOutComplete);
}

// The status is not examined, so a packet whose transfer failed is not sent again. Retire comes
// last because the pipe may be freed once its count is 0. The returned status keeps the IRP with
// the driver for its next use.
NTSTATUS UsbDevice::OnMidiOutComplete(PDEVICE_OBJECT, PIRP, PVOID context) {
    auto* transfer = static_cast<BulkTransfer*>(context);
    InterlockedExchange(&transfer->busy, 0);
    Retire(transfer->owner);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbDevice::StopMidiOut() {
    // Cleared before the timer is cancelled, so that a poll starting from here on neither sends
    // nor re-arms.
    InterlockedExchange(&midiOutRunning, 0);
    KeCancelTimer(&midiOutTimer);
    // A poll already queued or running finishes before the wait below.
    KeRemoveQueueDpc(&midiOutDpc);
    // Needs PASSIVE_LEVEL, as it waits for DPCs on all processors. The pipe is checked only after
    // this, so the timer is stopped even when there is no pipe.
    KeFlushQueuedDpcs();
    if (!midiOut)
        return STATUS_INVALID_PARAMETER;
    return StopBulkPipe(midiOut);
}

NTSTATUS UsbDevice::StopBulkPipe(BulkPipe* pipe) {
    // Set before the cancels, so that a cancelled IN transfer is retired by OnMidiInComplete
    // instead of being submitted again.
    InterlockedExchange(&pipe->stopping, 1);
    // With nothing in flight no completion is coming; on a pipe that was never started the wait
    // would not end.
    if (pipe->pending <= 0)
        return STATUS_SUCCESS;
    for (BulkTransfer* transfer : pipe->transfers)
        IoCancelIrp(transfer->irp);
    KeWaitForSingleObject(&pipe->drained, Executive, KernelMode, FALSE, nullptr);
    return STATUS_SUCCESS;
}

// ---- MIDI IN --------------------------------------------------------------------

NTSTATUS UsbDevice::StartMidiIn() {
    if (!midiIn)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = ResetPipe(bulkInPipe);
    if (!NT_SUCCESS(status))
        return status;
    // Starting from 0 requires that no transfer of an earlier run is still out.
    midiIn->pending = 0;
    midiIn->stopping = 0;
    midiIn->kind = BulkPipeIn;
    // A notification event stays signalled after the last run drained; left set, it would let the
    // next stop go on without waiting.
    KeClearEvent(&midiIn->drained);
    for (BulkTransfer* transfer : midiIn->transfers) {
        transfer->buffer = midiIn->buffer + SIZE_T(transfer->index) * bulkInMaxPacket;
        transfer->length = bulkInMaxPacket;
        transfer->failures = 0;
        InterlockedIncrement(&midiIn->pending);
        // The completion routine does the matching decrement.
        status = SubmitMidiIn(transfer);
    }
    return status;
}

NTSTATUS UsbDevice::SubmitMidiIn(BulkTransfer* transfer) {
    RtlZeroMemory(transfer->buffer, transfer->length);
    return SubmitBulk(transfer, transfer->length, OnMidiInComplete);
}

// Keeps an IN transfer circulating: deliver, then resubmit. It stays counted in pending through
// every round and leaves the count only by retiring. This can run at DISPATCH_LEVEL, so whatever
// it calls must not block.
NTSTATUS UsbDevice::OnMidiInComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<BulkTransfer*>(context);
    BulkPipe* pipe = transfer->owner;
    const NTSTATUS status = irp->IoStatus.Status;
    // A success restarts the count, so only an unbroken run retires the transfer: the seventh
    // failure in a row is still resubmitted, the eighth is not.
    transfer->failures = NT_SUCCESS(status) ? 0 : transfer->failures + 1;
    if (pipe->stopping || IsRetiring(status) || transfer->failures >= MIDI_IN_FAILURE_LIMIT) {
        Retire(pipe);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    const _URB_BULK_OR_INTERRUPT_TRANSFER& bulk = transfer->urb->UrbBulkOrInterruptTransfer;
    if (NT_SUCCESS(status) && USBD_SUCCESS(bulk.Hdr.Status)) {
        // The stack reports what it moved; never trust it past our slice.
        const ULONG received = bulk.TransferBufferLength < transfer->length
                                   ? bulk.TransferBufferLength
                                   : transfer->length;
        // Must come before the resubmission, which zeroes the slice and hands it back to the USB
        // stack.
        pipe->owner->DispatchMidiInEvents(transfer->buffer, received);
    }
    pipe->owner->SubmitMidiIn(transfer);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void UsbDevice::DispatchMidiInEvents(const UCHAR* buffer, ULONG length) {
    // Whole packets only: 10 received bytes give packets at offsets 0 and 4, and the last 2 bytes
    // are dropped.
    for (ULONG offset = 0; offset + MIDI_PACKET_BYTES <= length; offset += MIDI_PACKET_BYTES) {
        ULONG packet;
        RtlCopyMemory(&packet, buffer + offset, MIDI_PACKET_BYTES);
        // The top four bits of a packet's first byte are the USB-MIDI cable number: 0x19 gives
        // cable 1. The packet itself is passed on whole, that byte included.
        adapter->DispatchMidiIn(buffer[offset] >> 4, packet);
    }
}

NTSTATUS UsbDevice::StopMidiIn() {
    if (!midiIn)
        return STATUS_INVALID_PARAMETER;
    return StopBulkPipe(midiIn);
}
