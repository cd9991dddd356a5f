// A stream of the MIDI miniport. A render stream takes DirectMusic events and
// writes their bytes through the miniport's packetizer, retrying every 1 ms
// from where it stopped while the USB-MIDI output is busy. A capture stream
// keeps the packets the miniport copies to it and turns them into events
// for its sink, one event per packet.
#pragma once

#include <wdm.h>
#include <dmusicks.h>
#include <stdunk.h>

#include "core/Pool.h"
#include "usb/UsbQueue.h"

class MiniportMidi;
class MidiStream;

// Received packets a capture stream holds before its sink takes them.
constexpr ULONG MIDI_INPUT_QUEUE_NODES = 120;
// Render retries, and a capture that found the allocator dry, 1 ms later.
constexpr LONGLONG MIDI_RETRY_DELAY = -10000;

// A capture stream's place in its miniport's list of capture streams.
struct MidiCaptureLink {
    LIST_ENTRY entry;
    MidiStream* stream;
};

class MidiStream : public IMXF, public CUnknown, public PoolObject {
public:
    explicit MidiStream(PUNKNOWN outerUnknown);
    virtual ~MidiStream();

    DECLARE_STD_UNKNOWN()

    NTSTATUS Init(MiniportMidi* miniport, BOOLEAN capture, PALLOCATORMXF allocator);

    // IMXF
    STDMETHODIMP SetState(KSSTATE state) override;
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT events) override;
    STDMETHODIMP ConnectOutput(PMXF sinkMxf) override;
    STDMETHODIMP DisconnectOutput(PMXF sinkMxf) override;

    // A packet for a capture stream (under the miniport's stream lock).
    void QueuePacket(ULONG packet) { inputQueue.Enqueue(&packet); }

    MiniportMidi* miniport{};
    UCHAR capture{};
    UCHAR counted{}; // the open accounting was done
    PALLOCATORMXF allocator{};
    PMXF sink{};
    PDMUS_KERNEL_EVENT pendingEvents{};
    ULONG eventOffset{};
    REFERENCE_TIME timeStamp{};
    ULONG timerPending{};
    KDPC retryDpc{};
    KTIMER retryTimer{};
    KSPIN_LOCK lock{};
    UsbQueue inputQueue;
    MidiCaptureLink captureLink{};

private:
    void ConsumeEvents();
    NTSTATUS DeliverCaptured();
    ULONG WriteEvent(PDMUS_KERNEL_EVENT event, ULONG remaining);
    void ArmRetry(LONGLONG due);
    static KDEFERRED_ROUTINE OnRetryTimer;
};
