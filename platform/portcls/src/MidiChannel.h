// What a DirectMusic pin shares with its stream client (sim::MidiClient):
// timed writes waiting to be handed to a render stream, the events a capture
// stream delivered with their times, and the pin's event allocator. The
// client calls at PASSIVE_LEVEL; the pin delivers and collects at
// DISPATCH_LEVEL under one spin lock.
#pragma once

#include <dmusicks.h>

#include <cstdint>
#include <vector>

struct CapturedMidi {
    REFERENCE_TIME time; // the event's presentation time
    std::vector<uint8_t> bytes;
};

class MidiChannel {
public:
    // Render: `bytes` are handed to the stream as events at `at` (machine
    // interrupt time, 100 ns), in the order written; false on a capture pin
    // or for no bytes.
    virtual bool Write(const uint8_t* bytes, size_t count, REFERENCE_TIME at) = 0;
    // Render: writes not yet handed to the stream.
    virtual size_t WritesPending() = 0;
    // Capture: the events delivered since the last call, oldest first.
    virtual std::vector<CapturedMidi> TakeCaptured() = 0;
    // Render: events handed to the stream. Capture: events received.
    virtual uint64_t Events() = 0;
    // The pin's allocator: at most `limit` events out at once; events out;
    // requests it refused.
    virtual void LimitEvents(ULONG limit) = 0;
    virtual ULONG EventsOut() = 0;
    virtual uint64_t AllocatorRefusals() = 0;
    // Signalled (synchronisation event) each time captured events arrive.
    virtual PKEVENT Captured() = 0;

protected:
    ~MidiChannel() = default;
};

// The channel of a DirectMusic pin file object the framework created; null
// for any other file object.
MidiChannel* MidiChannelOfPin(PFILE_OBJECT pinFile);
