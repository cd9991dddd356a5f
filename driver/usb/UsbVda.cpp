// UsbVda: set-up, configuration of the transfer sizes, the streaming
// interfaces, and the start and stop of the transfer queues. The transfers
// themselves, their completions and the data they move are in
// UsbVdaTransfer.cpp.
#include "usb/UsbVda.h"

#include "Product.h"
#include "core/IAdapterCommon.h"

namespace {

constexpr UCHAR ENDPOINT_DIRECTION_IN = 0x80;

// Silent playback resubmissions after a stop begins, over both transfers.
constexpr LONG STOP_SILENT_RESUBMISSIONS = 2;
// The playback drain at a stop waits at most 6 s (relative, 100 ns units).
constexpr LONGLONG STOP_DRAIN_TIMEOUT = -60000000;

} // namespace

UsbVda::UsbVda(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
               PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter)
    : UsbDevice(deviceObject, physicalDeviceObject, lowerDeviceObject, adapter),
      playbackQueue(nullptr), captureQueue(nullptr), transferBuffers{}, transferBufferSize(0),
      bufferBlock(nullptr), playbackUrbBytes(0), captureUrbBytes(0), playbackPacketBytes(0),
      capturePacketBytes(0), playbackPackets(0), capturePackets(0), interfacesSelected(0),
      streaming(0), stopping(0), stopCountdown(0), firstCaptureFill(0), captureBytesDropped(0) {
    KeInitializeSpinLock(&engineLock);
    // Here rather than in Init, so that teardown may cancel them whatever Init reached.
    KeInitializeDpc(&stopTimeoutDpc, OnStopTimeout, this);
    KeInitializeTimer(&stopTimeoutTimer);
}

UsbVda::~UsbVda() {
    // The adapter stops the streams first; never leave transfers behind in the USB stack.
    if (captureQueue || playbackQueue)
        StopStreams();
    KeCancelTimer(&stopTimeoutTimer);
    KeFlushQueuedDpcs();
    if (bufferBlock) {
        ExFreePool(bufferBlock);
        bufferBlock = nullptr;
    }
    feedbackQueue.Destroy();
    captureRing.Free();
    playbackRing.Free();
}

NTSTATUS UsbVda::Init() {
    NTSTATUS status = UsbDevice::Init();
    if (!NT_SUCCESS(status))
        return status;
    if (deviceDescriptor->idVendor != Product::UsbVendorId ||
        deviceDescriptor->idProduct != Product::UsbProductId)
        return STATUS_UNSUCCESSFUL;
    // Streams that could never move data are no streams, and without a clock
    // source no rate can be set or learnt, so none could be promised to a
    // stream: refuse the start.
    if (!IsFirmwareUpdateMode() &&
        (!HasClockSource() || !HasStreamingEndpoint(PLAYBACK_INTERFACE, STREAMING_SETTING_ACTIVE) ||
         !HasStreamingEndpoint(CAPTURE_INTERFACE, STREAMING_SETTING_ACTIVE)))
        return STATUS_DEVICE_CONFIGURATION_ERROR;

    // Asked as the device expects it; every rate the adapter uses is known.
    GetSampleRateRange();
    Configure();

    transferBufferSize = TRANSFER_BUFFER_BYTES;
    const ULONG blockBytes = 2 * TRANSFERS_PER_QUEUE * transferBufferSize;
    bufferBlock =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, blockBytes, POOL_TAG_DRIVER));
    if (!bufferBlock)
        return STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < 2 * TRANSFERS_PER_QUEUE; ++i)
        transferBuffers[i] = bufferBlock + i * transferBufferSize;

    if (captureRing.Allocate(transferBufferSize) != RING_SUCCESS ||
        playbackRing.Allocate(transferBufferSize) != RING_SUCCESS)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Without records playback runs on nominal packet sizes.
    feedbackQueue.Create(FEEDBACK_RECORDS);
    return STATUS_SUCCESS;
}

void UsbVda::ReconcileSampleRate() {
    const ULONG wanted = adapter->GetSampleRate();
    ULONG current = 0;
    if (!NT_SUCCESS(GetSampleRateCur(&current)) || current != wanted)
        SetSampleRateCur(wanted);
}

NTSTATUS UsbVda::Configure() {
    const LONG wasStreaming = streaming;
    const ULONG wasSelected = interfacesSelected;
    if (wasStreaming)
        StopStreams();
    if (wasSelected)
        DeselectStreamingInterfaces();

    ReconcileSampleRate();

    // A transfer covers about one period in whole milliseconds; 5 and 11 ms
    // periods get 4 and 8 ms transfers.
    const ULONG frames = adapter->GetPeriodFrames();
    const ULONG rate = adapter->GetSampleRate();
    const ULONG perHundredMs = rate / 100;
    const ULONG microframes = perHundredMs ? frames * 80 / perHundredMs : 0;
    ULONG milliseconds = microframes / 8;
    if (milliseconds == 5)
        milliseconds = 4;
    else if (milliseconds == 11)
        milliseconds = 8;
    const ULONG packets = milliseconds * 8;

    playbackPackets = capturePackets = packets;
    playbackPacketBytes = rate / 1000;
    playbackUrbBytes = playbackPacketBytes * packets;
    capturePacketBytes = CAPTURE_PACKET_BYTES;
    captureUrbBytes = CAPTURE_PACKET_BYTES * packets;

    if (wasSelected)
        SelectStreamingInterfaces();
    if (wasStreaming)
        StartStreams();
    return STATUS_SUCCESS;
}

NTSTATUS UsbVda::SelectStreamingInterfaces() {
    if (playbackQueue || captureQueue)
        return STATUS_INVALID_PARAMETER;
    ReconcileSampleRate();
    NTSTATUS status = SelectAlternateSetting(CAPTURE_INTERFACE, STREAMING_SETTING_ACTIVE);
    if (!NT_SUCCESS(status))
        return status;
    status = SelectAlternateSetting(PLAYBACK_INTERFACE, STREAMING_SETTING_ACTIVE);
    if (!NT_SUCCESS(status)) {
        // Both or neither: a capture interface left active holds its bandwidth for nothing.
        SelectAlternateSetting(CAPTURE_INTERFACE, STREAMING_SETTING_IDLE);
        return status;
    }
    interfacesSelected = 1;
    return STATUS_SUCCESS;
}

NTSTATUS UsbVda::DeselectStreamingInterfaces() {
    if (playbackQueue || captureQueue)
        return STATUS_INVALID_PARAMETER;
    if (!interfacesSelected)
        return STATUS_SUCCESS;
    NTSTATUS status = SelectAlternateSetting(PLAYBACK_INTERFACE, STREAMING_SETTING_IDLE);
    if (!NT_SUCCESS(status))
        return status;
    status = SelectAlternateSetting(CAPTURE_INTERFACE, STREAMING_SETTING_IDLE);
    if (!NT_SUCCESS(status))
        return status;
    interfacesSelected = 0;
    return STATUS_SUCCESS;
}

void UsbVda::ResetBuffers() {
    playbackRing.Reset();
    captureRing.Reset();
    feedbackQueue.Reset();
}

TransferQueue* UsbVda::CreateTransferQueue(ULONG direction, PUSBD_PIPE_INFORMATION pipe) {
    auto* queue = new (NonPagedPool, POOL_TAG_DRIVER) TransferQueue;
    if (!queue)
        return nullptr;
    // A stalled endpoint from an earlier stream would refuse every transfer.
    ResetPipe(pipe->PipeHandle);
    queue->owner = this;
    queue->pipe = pipe;
    queue->direction = direction;
    queue->currentIndex = 0;
    queue->pending = 0;
    KeInitializeEvent(&queue->drained, NotificationEvent, FALSE);
    return queue;
}

NTSTATUS UsbVda::StartStreams() {
    if (playbackQueue || captureQueue)
        return STATUS_INVALID_PARAMETER;
    ResetBuffers();

    PUSBD_PIPE_INFORMATION playbackPipe = nullptr;
    PUSBD_PIPE_INFORMATION capturePipe = nullptr;
    for (ULONG i = 0; i < pipeCount && !(playbackPipe && capturePipe); ++i) {
        PUSBD_PIPE_INFORMATION pipe = pipeTable[i];
        if (pipe->PipeType != UsbdPipeTypeIsochronous)
            continue;
        if (pipe->EndpointAddress & ENDPOINT_DIRECTION_IN)
            capturePipe = pipe;
        else
            playbackPipe = pipe;
    }
    if (!playbackPipe || !capturePipe)
        return STATUS_INVALID_PARAMETER;

    captureQueue = CreateTransferQueue(StreamCapture, capturePipe);
    if (!captureQueue)
        return STATUS_INSUFFICIENT_RESOURCES;
    playbackQueue = CreateTransferQueue(StreamPlayback, playbackPipe);
    if (!playbackQueue) {
        delete captureQueue;
        captureQueue = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Set before the first submission: completions may run at once.
    streaming = 1;
    firstCaptureFill = 1;
    NTSTATUS result = STATUS_SUCCESS;
    const ULONG order[][2] = {
        {StreamCapture, 0}, {StreamCapture, 1}, {StreamPlayback, 0}, {StreamPlayback, 1}};
    for (const auto& [direction, index] : order) {
        NTSTATUS status = CreateTransfer(direction, index);
        if (NT_SUCCESS(result) && !NT_SUCCESS(status))
            result = status;
    }
    // A start runs all four transfers or none: the adapter follows a failure
    // with a deselect, which needs the queues gone.
    if (!NT_SUCCESS(result))
        StopStreams();
    return result;
}

void UsbVda::StopTransferQueue(TransferQueue* queue) {
    // Any transfer ever handed down sets drained when the last one retires,
    // so the wait also covers a retirement that is still finishing.
    const bool submitted = queue->transfers[0] || queue->transfers[1];
    if (queue->direction == StreamCapture) {
        if (submitted)
            KeWaitForSingleObject(&queue->drained, Executive, KernelMode, FALSE, nullptr);
    } else {
        LARGE_INTEGER due;
        due.QuadPart = STOP_DRAIN_TIMEOUT;
        KeSetTimer(&stopTimeoutTimer, due, &stopTimeoutDpc);
        if (submitted)
            KeWaitForSingleObject(&queue->drained, Executive, KernelMode, FALSE, nullptr);
        KeCancelTimer(&stopTimeoutTimer);
        while (KeRemoveQueueDpc(&stopTimeoutDpc)) {
        }
        if (queue->pending > 0) {
            // The device stopped completing: take the transfers back.
            KeClearEvent(&queue->drained);
            for (IsoTransfer* transfer : queue->transfers) {
                if (transfer)
                    IoCancelIrp(transfer->irp);
            }
            while (queue->pending > 0)
                KeWaitForSingleObject(&queue->drained, Executive, KernelMode, FALSE, nullptr);
        }
    }
    for (IsoTransfer*& transfer : queue->transfers) {
        if (!transfer)
            continue;
        IoFreeIrp(transfer->irp);
        ExFreePool(transfer->urb);
        delete transfer;
        transfer = nullptr;
    }
}

NTSTATUS UsbVda::StopStreams() {
    InterlockedExchange(&stopping, 1);
    InterlockedExchange(&stopCountdown, STOP_SILENT_RESUBMISSIONS);

    if (captureQueue) {
        StopTransferQueue(captureQueue);
        delete captureQueue;
        captureQueue = nullptr;
    }
    if (playbackQueue) {
        StopTransferQueue(playbackQueue);
        // Under the lock, so UpdateOutputPeriod never sees a freed queue.
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&engineLock);
        TransferQueue* queue = playbackQueue;
        playbackQueue = nullptr;
        KeReleaseSpinLock(&engineLock, irql);
        delete queue;
    }

    InterlockedExchange(&stopping, 0);
    InterlockedExchange(&stopCountdown, 0);
    streaming = 0;
    return STATUS_SUCCESS;
}

VOID UsbVda::OnStopTimeout(PKDPC, PVOID context, PVOID, PVOID) {
    auto* engine = static_cast<UsbVda*>(context);
    if (engine->playbackQueue)
        KeSetEvent(&engine->playbackQueue->drained, IO_NO_INCREMENT, FALSE);
}
