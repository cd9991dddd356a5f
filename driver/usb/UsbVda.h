// The isochronous streaming engine: two transfers in flight each way,
// resubmitted from their completion routines; captured bytes go to the
// capture ring, and whenever the playback ring runs short the adapter runs
// one period. The device's clock paces everything through implicit feedback.
#pragma once

#include "usb/FeedbackQueue.h"
#include "usb/Ring.h"
#include "usb/UsbDevice.h"

// Both directions carry two interleaved channels of 4-byte samples.
constexpr ULONG ENGINE_FRAME_BYTES = 8;
constexpr ULONG TRANSFERS_PER_QUEUE = 2;
// Each of the four transfer buffers; every transfer length fits it.
constexpr ULONG TRANSFER_BUFFER_BYTES = 409600;
// Room given to every capture packet, whatever the endpoint's size.
constexpr ULONG CAPTURE_PACKET_BYTES = 1024;
constexpr ULONG FEEDBACK_RECORDS = 2;

// Streaming interfaces and the alternate setting that carries their endpoint.
constexpr UCHAR PLAYBACK_INTERFACE = 1;
constexpr UCHAR CAPTURE_INTERFACE = 2;
constexpr UCHAR STREAMING_SETTING_IDLE = 0;
constexpr UCHAR STREAMING_SETTING_ACTIVE = 1;

enum StreamDirection : ULONG {
    StreamPlayback = 0, // host to device, the isochronous OUT endpoint
    StreamCapture = 1,  // device to host, the isochronous IN endpoint
};

class UsbVda;
struct TransferQueue;

// One isochronous transfer: its IRP and URB are built once and resubmitted
// from the completion routine.
struct IsoTransfer : public PoolObject {
    ULONG index;
    PIRP irp;
    PURB urb;
    PUCHAR buffer; // slice of the engine's buffer block
    ULONG bytes;   // carried by the URB as last built
    TransferQueue* queue;
};

// The transfers of one direction, from StartStreams to StopStreams.
struct TransferQueue : public PoolObject {
    UsbVda* owner;
    volatile LONG currentIndex; // transfer most recently submitted
    ULONG direction;
    volatile LONG pending; // handed to the USB stack and not yet retired
    KEVENT drained;        // pending reached 0, or the stop time-out expired
    PUSBD_PIPE_INFORMATION pipe;
    IsoTransfer* transfers[TRANSFERS_PER_QUEUE];
};

class UsbVda : public UsbDevice {
public:
    UsbVda(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
           PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter);
    ~UsbVda() override;

    NTSTATUS Init() override;
    NTSTATUS Configure();
    NTSTATUS SelectStreamingInterfaces();
    NTSTATUS DeselectStreamingInterfaces();
    NTSTATUS StartStreams();
    NTSTATUS StopStreams();
    void UpdateOutputPeriod();
    // Returns once no period is running: one that has started finishes
    // first (periods run under the engine's lock).
    void SynchronizeWithPeriods();

private:
    // The engine's tests check the transfer sizes and queues it keeps.
    friend struct UsbVdaProbe;

    void ReconcileSampleRate();
    void ResetBuffers();
    TransferQueue* CreateTransferQueue(ULONG direction, PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS CreateTransfer(ULONG direction, ULONG index);
    ULONG MirroredPackets(const Feedback* record) const;
    ULONG MirroredPacketLimit() const;
    static ULONG MirroredLength(const Feedback* record, ULONG packet, ULONG limit);
    void BuildIsoUrb(ULONG direction, IsoTransfer* transfer, const Feedback* record);
    NTSTATUS SubmitIsoUrb(IsoTransfer* transfer, PIO_COMPLETION_ROUTINE completion);
    static void Retire(IsoTransfer* transfer);
    NTSTATUS MoveData(ULONG direction, IsoTransfer* transfer, ULONG bytes);
    void RunPeriod();
    ULONG LargestTransferBytes() const;
    void StopTransferQueue(TransferQueue* queue);

    static IO_COMPLETION_ROUTINE OnCaptureComplete;
    static IO_COMPLETION_ROUTINE OnPlaybackComplete;
    static KDEFERRED_ROUTINE OnStopTimeout;

    TransferQueue* playbackQueue;
    TransferQueue* captureQueue;
    // [0], [1] playback transfers 0 and 1; [2], [3] capture transfers 0 and 1.
    PUCHAR transferBuffers[2 * TRANSFERS_PER_QUEUE];
    ULONG transferBufferSize;
    PUCHAR bufferBlock;
    ULONG playbackUrbBytes; // nominal
    ULONG captureUrbBytes;
    ULONG playbackPacketBytes; // nominal
    ULONG capturePacketBytes;
    ULONG playbackPackets;
    ULONG capturePackets;
    KSPIN_LOCK engineLock; // both completion routines, for all their work
    ULONG interfacesSelected;
    LONG streaming;
    volatile LONG stopping;
    volatile LONG stopCountdown; // silent playback resubmissions left in a stop
    Ring playbackRing;           // adapter output waiting to be sent
    Ring captureRing;            // received bytes waiting for the next period
    UCHAR firstCaptureFill;
    KDPC stopTimeoutDpc;
    KTIMER stopTimeoutTimer;
    FeedbackQueue feedbackQueue;
    // Received bytes the capture ring had no room for.
    ULONG64 captureBytesDropped;
};
