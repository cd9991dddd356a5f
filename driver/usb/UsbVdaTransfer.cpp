// UsbVda: the isochronous transfers. Each is built once and resubmitted from
// its completion routine; the completions move the data between the transfer
// buffers, the rings and the adapter's period, all under the engine's lock.
#include "usb/UsbVda.h"
#include "core/Compare.h"

#include <usbioctl.h>

#include "core/IAdapterCommon.h"

namespace {

constexpr ULONG CAPTURE_TRANSFER_FLAGS = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
constexpr ULONG PLAYBACK_TRANSFER_FLAGS = USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;

// The structure holds one packet descriptor; the URB gets one more per packet.
constexpr ULONG IsoUrbBytes(ULONG packets) {
    return sizeof(_URB_ISOCH_TRANSFER) + packets * sizeof(USBD_ISO_PACKET_DESCRIPTOR);
}

// The transfer can never complete normally again: the device is gone, or the
// stack refused it at once (an unusable pipe; sent again, it would be
// refused again inside this very completion). A transfer that failed on the
// bus goes again: it took its own time, and the next one may get through.
bool EndsTransfer(PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE ||
           (!NT_SUCCESS(status) && !irp->PendingReturned);
}

// Captured frames kept in the ring beyond what the periods take.
constexpr ULONG CAPTURE_SLACK_BYTES = 4 * ENGINE_FRAME_BYTES;
constexpr ULONGLONG MICROFRAMES_PER_SECOND = 8000;

} // namespace

NTSTATUS UsbVda::CreateTransfer(ULONG direction, ULONG index) {
    TransferQueue* queue = direction == StreamCapture ? captureQueue : playbackQueue;
    auto* transfer = new (NonPagedPool, POOL_TAG_DRIVER) IsoTransfer;
    if (!transfer)
        return STATUS_INSUFFICIENT_RESOURCES;
    transfer->queue = queue;
    transfer->index = index;

    transfer->irp = IoAllocateIrp(static_cast<CCHAR>(lowerDeviceObject->StackSize + 1), FALSE);
    if (!transfer->irp) {
        delete transfer;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    transfer->buffer = transferBuffers[direction * TRANSFERS_PER_QUEUE + index];

    const ULONG packets = direction == StreamCapture ? capturePackets : playbackPackets;
    transfer->urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, IsoUrbBytes(packets), POOL_TAG_DRIVER));
    if (!transfer->urb) {
        IoFreeIrp(transfer->irp);
        delete transfer;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    BuildIsoUrb(direction, transfer, nullptr);
    // The first playback transfer goes out as it is, and a capture transfer
    // goes down clear: only the URB's span is ever sent or read.
    RtlZeroMemory(transfer->buffer, transfer->bytes);

    queue->transfers[index] = transfer;
    InterlockedExchange(&queue->currentIndex, static_cast<LONG>(index));
    InterlockedIncrement(&queue->pending);
    // A refused submission still reaches the completion routine, which retires it.
    NTSTATUS status =
        SubmitIsoUrb(transfer, direction == StreamCapture ? OnCaptureComplete : OnPlaybackComplete);
    return status < 0 ? status : STATUS_SUCCESS;
}

void UsbVda::BuildIsoUrb(ULONG direction, IsoTransfer* transfer, const Feedback* record) {
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    const ULONG allocated = direction == StreamCapture ? capturePackets : playbackPackets;
    RtlZeroMemory(&iso, IsoUrbBytes(allocated));

    ULONG packets;
    ULONG total;
    if (direction == StreamCapture) {
        packets = capturePackets;
        for (ULONG i = 0; i < packets; ++i) {
            iso.IsoPacket[i].Offset = capturePacketBytes * i;
            iso.IsoPacket[i].Length = capturePacketBytes;
        }
        total = captureUrbBytes;
    } else if (!record) {
        packets = playbackPackets;
        for (ULONG i = 0; i < packets; ++i) {
            iso.IsoPacket[i].Offset = playbackPacketBytes * i;
            iso.IsoPacket[i].Length = playbackPacketBytes;
        }
        total = playbackUrbBytes;
    } else {
        // Mirror the device: as many bytes per microframe as it captured, as
        // far as the playback endpoint can carry them.
        packets = MirroredPackets(record);
        const ULONG limit = MirroredPacketLimit();
        ULONG offset = 0;
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG length = MirroredLength(record, i, limit);
            iso.IsoPacket[i].Offset = offset;
            iso.IsoPacket[i].Length = length;
            offset += length;
        }
        total = offset;
    }

    iso.Hdr.Length = static_cast<USHORT>(IsoUrbBytes(packets));
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = transfer->queue->pipe->PipeHandle;
    iso.TransferFlags =
        direction == StreamCapture ? CAPTURE_TRANSFER_FLAGS : PLAYBACK_TRANSFER_FLAGS;
    iso.TransferBuffer = transfer->buffer;
    iso.TransferBufferLength = total;
    iso.NumberOfPackets = packets;
    transfer->bytes = total;
}

ULONG UsbVda::MirroredPackets(const Feedback* record) const {
    return Smaller(static_cast<ULONG>(Larger(record->packetCount, 0)), playbackPackets);
}

// The playback endpoint's packet size: a longer packet would make the bus
// refuse the transfer.
ULONG UsbVda::MirroredPacketLimit() const {
    return playbackQueue ? playbackQueue->pipe->MaximumPacketSize : playbackPacketBytes;
}

// A captured packet's length, within that limit in whole frames.
ULONG UsbVda::MirroredLength(const Feedback* record, ULONG packet, ULONG limit) {
    ULONG length = Smaller(static_cast<ULONG>(Larger(record->GetLength(packet), 0)), limit);
    return length - length % ENGINE_FRAME_BYTES;
}

NTSTATUS UsbVda::SubmitIsoUrb(IsoTransfer* transfer, PIO_COMPLETION_ROUTINE completion) {
    return SubmitUrbAsync(transfer->irp, transfer->urb, completion, transfer);
}

void UsbVda::Retire(IsoTransfer* transfer) {
    TransferQueue* queue = transfer->queue;
    if (InterlockedDecrement(&queue->pending) == 0)
        KeSetEvent(&queue->drained, IO_NO_INCREMENT, FALSE);
}

NTSTATUS UsbVda::OnCaptureComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    TransferQueue* queue = transfer->queue;
    UsbVda* engine = queue->owner;
    if (EndsTransfer(irp) || engine->stopping == 1) {
        Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&engine->engineLock);

    // Close the gaps between packets so the received bytes lie back to back.
    // What the stack reports is bounded by what was asked for: each packet by
    // its room in the buffer, and to whole frames, since a part frame would
    // shift every later period in the ring. The bounded length is written
    // back, so the feedback record mirrors only what was taken. A packet that
    // failed keeps its place in time, but its bytes are not to be trusted:
    // they are silence.
    //
    // The buffer goes back to the stack clear, so that bytes a packet claims
    // but did not bring are silence. The stack writes a packet's bytes within
    // its reported length, so only those and the bytes moved together need
    // clearing; where a report is missing (a failed transfer, packets left
    // out) the whole span is cleared.
    _URB_ISOCH_TRANSFER& iso = transfer->urb->UrbIsochronousTransfer;
    ULONG received = 0;
    bool clearSpan = true;
    if (USBD_SUCCESS(iso.Hdr.Status)) {
        const ULONG packets = Smaller(iso.NumberOfPackets, engine->capturePackets);
        iso.NumberOfPackets = packets;
        for (ULONG i = 0; i < packets; ++i) {
            const ULONG offset = engine->capturePacketBytes * i;
            const ULONG reported = Smaller(iso.IsoPacket[i].Length, engine->capturePacketBytes);
            const ULONG length = reported - reported % ENGINE_FRAME_BYTES;
            iso.IsoPacket[i].Length = length;
            if (USBD_SUCCESS(iso.IsoPacket[i].Status))
                RtlMoveMemory(transfer->buffer + received, transfer->buffer + offset, length);
            else
                RtlZeroMemory(transfer->buffer + received, length);
            received += length;
            // The rest of the packet's report, past the bytes moved so far;
            // later packets lie beyond it.
            const ULONG from = received > offset ? received : offset;
            if (offset + reported > from)
                RtlZeroMemory(transfer->buffer + from, offset + reported - from);
        }
        clearSpan = packets != engine->capturePackets;
    }
    const ULONG moved = received;
    if (received > 2 * engine->playbackUrbBytes)
        received = engine->playbackUrbBytes;
    if (received > 0) {
        engine->feedbackQueue.Push(transfer->urb);
        engine->MoveData(StreamCapture, transfer, received);
    } else if (!USBD_SUCCESS(iso.Hdr.Status)) {
        // Lost on the bus: it keeps its place in time as the silence of the
        // nominal transfer that the playback side sends for want of its
        // record, so the rings keep their balance and no later period
        // comes up short.
        RtlZeroMemory(transfer->buffer, engine->playbackUrbBytes);
        engine->MoveData(StreamCapture, transfer, engine->playbackUrbBytes);
    }

    RtlZeroMemory(transfer->buffer, clearSpan ? engine->captureUrbBytes : moved);
    engine->BuildIsoUrb(StreamCapture, transfer, nullptr);
    InterlockedExchange(&queue->currentIndex, static_cast<LONG>(transfer->index));
    engine->SubmitIsoUrb(transfer, OnCaptureComplete);

    KeReleaseSpinLock(&engine->engineLock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbVda::OnPlaybackComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto* transfer = static_cast<IsoTransfer*>(context);
    TransferQueue* queue = transfer->queue;
    UsbVda* engine = queue->owner;
    // A stop that waited in vain takes its transfers back by cancelling them.
    if (EndsTransfer(irp) || (engine->stopping == 1 && irp->IoStatus.Status == STATUS_CANCELLED)) {
        Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Counted down with one interlocked step, so two completions at once
    // never both take the last silent resubmission.
    if (engine->stopping == 1 && InterlockedDecrement(&engine->stopCountdown) < 0) {
        Retire(transfer);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&engine->engineLock);

    // The record goes back to the free list at once; it is read below, under
    // the same lock that every writer of records holds.
    // The URB is built first: the bytes it carries are those to fill.
    const Feedback* record = engine->feedbackQueue.Pop();
    engine->BuildIsoUrb(StreamPlayback, transfer, record);
    engine->MoveData(StreamPlayback, transfer, transfer->bytes);
    if (engine->stopping == 1)
        RtlZeroMemory(transfer->buffer, transfer->bytes);
    InterlockedExchange(&queue->currentIndex, static_cast<LONG>(transfer->index));
    engine->SubmitIsoUrb(transfer, OnPlaybackComplete);

    KeReleaseSpinLock(&engine->engineLock, irql);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS UsbVda::MoveData(ULONG direction, IsoTransfer* transfer, ULONG bytes) {
    if (!transfer || bytes == 0)
        return STATUS_INVALID_PARAMETER;

    if (direction == StreamCapture) {
        // A full ring drops the newest bytes.
        if (captureRing.Write(transfer->buffer, bytes) != RING_SUCCESS)
            captureBytesDropped += bytes;
        return STATUS_SUCCESS;
    }

    const ULONG periodBytes = ENGINE_FRAME_BYTES * adapter->GetPeriodFrames();
    while (playbackRing.GetFill() < bytes) {
        RunPeriod();
        // A period that adds nothing would never fill the ring.
        if (playbackRing.Write(adapter->GetPeriodBuffer(StreamPlayback, 0), periodBytes) !=
            RING_SUCCESS)
            break;
    }
    if (playbackRing.Read(transfer->buffer, bytes) != RING_SUCCESS)
        RtlZeroMemory(transfer->buffer, bytes);
    return STATUS_SUCCESS;
}

void UsbVda::RunPeriod() {
    const ULONG periodBytes = ENGINE_FRAME_BYTES * adapter->GetPeriodFrames();
    auto* capture = static_cast<PUCHAR>(adapter->GetPeriodBuffer(StreamCapture, 0));
    const ULONG held = captureRing.GetFill();
    if (firstCaptureFill) {
        // The first period with captured audio ends with it, and leaves in the
        // capture ring what keeps every later period whole. Each later period
        // moves a period from the capture ring to the playback ring, and the
        // playback transfers mirror the captured ones, so the two rings
        // together keep what they hold now. A period runs while the playback
        // ring holds less than one transfer, so the capture ring then holds a
        // period as long as both together hold a period and the largest
        // transfer. Drift moves the sum by a frame or two: a few frames more.
        const ULONG reserve = LargestTransferBytes() + CAPTURE_SLACK_BYTES;
        const ULONG kept = reserve > playbackRing.GetFill() ? reserve - playbackRing.GetFill() : 0;
        const ULONG taken = held > kept ? Smaller(held - kept, periodBytes) : 0;
        RtlZeroMemory(capture, periodBytes - taken);
        if (taken) {
            captureRing.Read(capture + (periodBytes - taken), taken);
            firstCaptureFill = 0;
        }
    } else if (held < periodBytes) {
        RtlZeroMemory(capture, periodBytes); // short: a silent period
    } else {
        captureRing.Read(capture, periodBytes);
    }
    adapter->ResetMixCounts(0, 0);
    adapter->ProcessPeriod(0);
}

// The most a transfer carries: its frames at the nominal rate, and what a
// crystal up to 1000 ppm fast adds, rounded up.
ULONG UsbVda::LargestTransferBytes() const {
    const ULONGLONG nominal =
        (ULONGLONG(playbackPackets) * adapter->GetSampleRate() + MICROFRAMES_PER_SECOND - 1) /
        MICROFRAMES_PER_SECOND;
    return ENGINE_FRAME_BYTES * ULONG(nominal + nominal / 1000 + 1);
}

void UsbVda::SynchronizeWithPeriods() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&engineLock);
    KeReleaseSpinLock(&engineLock, irql);
}

void UsbVda::UpdateOutputPeriod() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&engineLock);
    if (streaming && playbackQueue) {
        const ULONG periodBytes = ENGINE_FRAME_BYTES * adapter->GetPeriodFrames();
        auto* source = static_cast<const UCHAR*>(adapter->GetPeriodBuffer(StreamPlayback, 0));
        const ULONG held = playbackRing.GetFill();
        const ULONG inRing = Smaller(periodBytes, held);
        // With more than a period queued the ring holds older output first: leave it.
        if (held == inRing && inRing > 0)
            playbackRing.OverwritePending(source + (periodBytes - inRing), inRing);

        // The rest of the period already sits at the end of the newest
        // transfer. When it is longer than that transfer, the transfer holds
        // the part just before what is left in the ring.
        const ULONG movedOut = periodBytes - inRing;
        const IsoTransfer* newest = playbackQueue->transfers[playbackQueue->currentIndex];
        if (newest && movedOut > 0) {
            const ULONG n = Smaller(movedOut, newest->bytes);
            RtlCopyMemory(newest->buffer + (newest->bytes - n), source + (movedOut - n), n);
        }
    }
    KeReleaseSpinLock(&engineLock, irql);
}
