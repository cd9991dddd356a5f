// MidiStream: the render path (events to the packetizer, with the 1 ms
// retry) and the capture path (queued packets to events for the sink).
#include "MidiStream.h"

#include "MiniportMidi.h"

// ---- Unknowns ---------------------------------------------------------------

MidiStream::MidiStream(PUNKNOWN outer) : CUnknown(outer) {
    // The object is set up so far that the destructor can run even if Init is not called or fails:
    // it cancels the timer, removes the DPC and tests each pointer and the counted flag before
    // using them.
    KeInitializeSpinLock(&lock);
    KeInitializeDpc(&retryDpc, OnRetryTimer, this);
    KeInitializeTimer(&retryTimer);
    InitializeListHead(&captureLink.entry);
    captureLink.stream = this;
}

// Teardown undoes Init in an order that matters: the capture link goes first, then the timer and
// its DPC, then the events, then the references. The miniport is released last because the
// accounting above still goes through it.
MidiStream::~MidiStream() {
    // Out of the miniport's walk before anything goes.
    if (counted && capture)
        miniport->RemoveCaptureStream(this);
    // A retry already queued or running finishes before the stream goes.
    KeCancelTimer(&retryTimer);
    // Cancelling the timer does not withdraw a DPC it has already queued, so that is removed
    // separately. One already running can only be waited for at PASSIVE_LEVEL, which
    // KeFlushQueuedDpcs requires.
    KeRemoveQueueDpc(&retryDpc);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL)
        KeFlushQueuedDpcs();
    // Events not yet written go back as one linked list, and must do so while the stream still
    // holds its allocator reference.
    if (pendingEvents && allocator)
        allocator->PutMessage(pendingEvents);
    pendingEvents = nullptr;
    if (allocator)
        allocator->Release();
    // Set only once Init has passed its checks, so a stream that failed earlier does not lower
    // counts it did not raise.
    if (counted) {
        if (capture) {
            InterlockedDecrement(&miniport->captureCount);
            miniport->adapter->RemoveMidiInClient();
        } else {
            InterlockedDecrement(&miniport->renderCount);
            miniport->adapter->RemoveMidiOutClient();
        }
    }
    if (miniport)
        miniport->Release();
}

NTSTATUS MidiStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMXF)) {
        *object = static_cast<IMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS MidiStream::Init(MiniportMidi* owner, BOOLEAN isCapture, PALLOCATORMXF givenAllocator) {
    miniport = owner;
    miniport->AddRef();
    capture = isCapture ? 1 : 0;
    eventOffset = 0;
    timerPending = 0;
    // Packet nodes are allocated here, before the stream is linked to the miniport and packets can
    // arrive at DISPATCH_LEVEL.
    if (!inputQueue.Preallocate(MIDI_INPUT_QUEUE_NODES))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!givenAllocator)
        return STATUS_INVALID_PARAMETER;
    allocator = givenAllocator;
    allocator->AddRef();
    // Until ConnectOutput names another sink, the allocator is the sink, so events delivered to an
    // unconnected stream simply return to it.
    sink = allocator;
    counted = 1;
    if (capture) {
        InterlockedIncrement(&miniport->captureCount);
        miniport->adapter->AddMidiInClient();
        // Linking comes last: from here IncomingPacket can queue packets to this stream, so its
        // queue and sink must be ready.
        miniport->AddCaptureStream(this);
    } else {
        InterlockedIncrement(&miniport->renderCount);
        miniport->adapter->AddMidiOutClient();
    }
    return STATUS_SUCCESS;
}

// ---- IMXF -------------------------------------------------------------------

STDMETHODIMP MidiStream::SetState(KSSTATE state) {
    if (state != KSSTATE_RUN)
        return STATUS_SUCCESS;
    // Packets left from before the run are dropped. A render stream instead clears the
    // packetizer's state, which it shares with the miniport's other render streams.
    if (capture)
        inputQueue.Flush();
    else
        miniport->packetizer.Reset();
    if (!miniport->initialized)
        return STATUS_INVALID_DEVICE_STATE;
    // A due time of 0 has already passed, so the DPC runs at once. For a render stream it writes
    // events that were queued before the run.
    ArmRetry(0);
    return STATUS_SUCCESS;
}

STDMETHODIMP MidiStream::PutMessage(PDMUS_KERNEL_EVENT events) {
    if (capture) {
        // Events offered to a capture stream are not its to keep.
        if (events)
            allocator->PutMessage(events);
        return DeliverCaptured();
    }
    // New events join the tail of the list, so bytes leave in the order given. eventOffset is
    // cleared only when the list was empty, since otherwise it belongs to the partly written head.
    if (events) {
        KeAcquireSpinLockAtDpcLevel(&lock);
        if (!pendingEvents) {
            pendingEvents = events;
            eventOffset = 0;
        } else {
            PDMUS_KERNEL_EVENT last = pendingEvents;
            while (last->pNextEvt)
                last = last->pNextEvt;
            last->pNextEvt = events;
        }
        KeReleaseSpinLockFromDpcLevel(&lock);
    }
    // While a retry is armed the DPC continues the list; writing here too would only meet the same
    // busy output early.
    if (!timerPending)
        ConsumeEvents();
    return STATUS_SUCCESS;
}

STDMETHODIMP MidiStream::ConnectOutput(PMXF sinkMxf) {
    // A sink other than the allocator means an output is already connected; it must be
    // disconnected before another is accepted.
    if (!capture || !sinkMxf || sink != allocator)
        return STATUS_UNSUCCESSFUL;
    sink = sinkMxf;
    return STATUS_SUCCESS;
}

STDMETHODIMP MidiStream::DisconnectOutput(PMXF sinkMxf) {
    if (!capture || (sinkMxf && sinkMxf != sink))
        return STATUS_UNSUCCESSFUL;
    sink = allocator;
    return STATUS_SUCCESS;
}

// ---- Render -----------------------------------------------------------------

// The bytes of `event` from eventOffset on given to the packetizer; returns
// how many it took, or `remaining` when the rest of the event is dropped.
ULONG MidiStream::WriteEvent(PDMUS_KERNEL_EVENT event, ULONG remaining) {
    const UCHAR* data;
    if (event->cbEvent <= DMUS_KERNEL_EVENT_INLINE_BYTES) {
        data = event->uData.abData;
    } else if (event->usFlags & DMUS_KEF_PACKAGE_EVENT) {
        // The package's events go after those already pending.
        eventOffset = 0;
        // The search starts at the event itself, so with nothing else pending the sub-events
        // become its own successors. ConsumeEvents reads pNextEvt only after this call and
        // therefore finds them. peSubEvt is cleared so the emptied wrapper goes back to the
        // allocator without them.
        PDMUS_KERNEL_EVENT last = event;
        while (last->pNextEvt)
            last = last->pNextEvt;
        last->pNextEvt = event->uData.peSubEvt;
        event->uData.peSubEvt = nullptr;
        event->cbEvent = 0;
        return remaining;
    } else {
        data = event->uData.pbData;
        if (!data)
            return remaining; // nothing to write: dropped
    }
    // count goes in as the bytes offered and comes back as the bytes taken. A failed write reports
    // the whole remainder as taken, so the event is dropped instead of being retried forever.
    ULONG count = remaining;
    if (!NT_SUCCESS(miniport->WriteMidi(data + eventOffset, &count)))
        return remaining;
    return count;
}

// Writes pending events until the list is empty or the output takes less than offered. The lock is
// taken with the AtDpcLevel form, so callers must already be at DISPATCH_LEVEL.
void MidiStream::ConsumeEvents() {
    KeAcquireSpinLockAtDpcLevel(&lock);
    timerPending = 0;
    while (PDMUS_KERNEL_EVENT event = pendingEvents) {
        ULONG remaining = 0;
        ULONG written = 0;
        if (event->cbEvent != 0) {
            // An offset past the event (never ours) ends it.
            remaining = event->cbEvent > eventOffset ? event->cbEvent - eventOffset : 0;
            if (remaining)
                written = WriteEvent(event, remaining);
        }
        // Fully written, dropped and zero-length events all end here. The event is unlinked before
        // it is returned, because the allocator would otherwise receive the rest of the list with
        // it.
        if (written == remaining) {
            pendingEvents = event->pNextEvt;
            event->pNextEvt = nullptr;
            allocator->PutMessage(event);
            eventOffset = 0;
            continue;
        }
        // With 10 bytes of which 6 are taken, the offset becomes 6 and the retry offers the last
        // 4.
        eventOffset += written;
        timerPending = 1;
        ArmRetry(MIDI_RETRY_DELAY);
        break;
    }
    KeReleaseSpinLockFromDpcLevel(&lock);
}

void MidiStream::ArmRetry(LONGLONG due) {
    LARGE_INTEGER time;
    time.QuadPart = due;
    // Negative due times are relative in 100 ns units: -10000 is 1 ms from now. Setting a timer
    // that is already queued replaces its due time.
    KeSetTimer(&retryTimer, time, &retryDpc);
}

VOID MidiStream::OnRetryTimer(PKDPC, PVOID context, PVOID, PVOID) {
    auto* stream = static_cast<MidiStream*>(context);
    if (!stream)
        return;
    if (!stream->capture) {
        stream->ConsumeEvents();
        return;
    }
    // Packets left behind by a dry allocator: the port services the group again.
    if (!stream->inputQueue.IsEmpty())
        stream->miniport->port->Notify(stream->miniport->serviceGroup);
}

// ---- Capture ----------------------------------------------------------------

NTSTATUS MidiStream::DeliverCaptured() {
    if (inputQueue.IsEmpty())
        return STATUS_SUCCESS;
    PDMUS_KERNEL_EVENT head = nullptr;
    PDMUS_KERNEL_EVENT* tail = &head;
    bool dry = false;
    while (!inputQueue.IsEmpty()) {
        PDMUS_KERNEL_EVENT event = nullptr;
        // The event is obtained before the packet is dequeued, so a dry allocator leaves the
        // packet in the queue.
        if (!NT_SUCCESS(allocator->GetMessage(&event)) || !event) {
            dry = true;
            break;
        }
        ULONG packet = 0;
        if (!inputQueue.Dequeue(&packet)) { // emptied meanwhile
            allocator->PutMessage(event);
            break;
        }
        UCHAR bytes[MIDI_PACKET_DATA_BYTES];
        const ULONG count = UsbMidiPacketizer::Decode(packet, bytes);
        event->cbEvent = 0;
        // The copy stops at the smaller of the decoded count and the inline space, and cbEvent
        // ends as the number of bytes copied.
        while (event->cbEvent < DMUS_KERNEL_EVENT_INLINE_BYTES && event->cbEvent < count) {
            event->uData.abData[event->cbEvent] = bytes[event->cbEvent];
            ++event->cbEvent;
        }
        *tail = event;
        tail = &event->pNextEvt;
    }
    // One time serves the whole batch: the one Service last read from the master clock, not the
    // arrival time of each packet.
    timeStamp = miniport->snapshotTime;
    for (PDMUS_KERNEL_EVENT event = head; event; event = event->pNextEvt) {
        event->ullPresTime100ns = timeStamp;
        event->usChannelGroup = 1;
        // Each event carries the raw bytes of one packet, which may be just a part of a longer
        // message, so it is marked incomplete.
        event->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
    }
    // What was taken is delivered; what the allocator had no event for
    // stays queued and is offered again 1 ms later.
    if (head)
        sink->PutMessage(head);
    if (dry)
        ArmRetry(MIDI_RETRY_DELAY);
    return STATUS_SUCCESS;
}
