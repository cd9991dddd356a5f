// A MIDI application's side of a DirectMusic stream, standing in for the
// Windows MIDI and DirectMusic stacks: it opens a pin of a DirectMusic
// filter through the framework (the filter, then the pin relative to it),
// sets the pin's state, writes timed MIDI byte streams (render) and collects
// the events a capture stream delivers with their times.
//
// The pin gives its stream an event allocator with a bounded pool and the
// port's master clock (the machine's interrupt time, 100 ns units). A write
// becomes one event (up to 8 bytes inline) or several buffer events, handed
// to the stream at the write's time, in the order written; when the pool is
// dry the pin tries again 1 ms later. A capture pin is its stream's output:
// it takes every event the stream delivers and returns it to the pool.
//
// Every call comes from a simulated thread at PASSIVE_LEVEL.
#pragma once

#include <ks.h>
#include <wdm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sim {

class MidiClient {
public:
    struct Event {
        LONGLONG time; // presentation time, 100 ns interrupt time
        std::vector<uint8_t> bytes;
    };

    // Opens pin `pinId` of the filter whose device interface has the symbolic
    // link `filterLink`, with a music format of `subFormat`
    // (KSDATAFORMAT_SUBTYPE_MIDI or KSDATAFORMAT_SUBTYPE_DIRECTMUSIC). Null on
    // failure, with the I/O manager's, the framework's or the miniport's
    // status in `status`.
    static std::unique_ptr<MidiClient> Open(std::u16string_view filterLink, ULONG pinId,
                                            const GUID& subFormat, NTSTATUS* status);

    // Closes the pin (which stops the stream), then the filter.
    ~MidiClient();
    MidiClient(const MidiClient&) = delete;
    MidiClient& operator=(const MidiClient&) = delete;

    // KSPROPERTY_CONNECTION_STATE on the pin, walked one state at a time.
    NTSTATUS SetState(KSSTATE state);
    // A property of node `node` sent on the pin (KSNODEPROPERTY and the
    // instance after it); `information` gets the value length returned.
    NTSTATUS NodeProperty(ULONG node, const GUID& set, ULONG id, ULONG verb, const void* instance,
                          ULONG instanceSize, void* value, ULONG valueSize,
                          ULONG_PTR* information = nullptr);

    // Render: `bytes` handed to the stream at `at` (100 ns interrupt time; a
    // past time means now). False on a capture pin or for no bytes.
    bool Write(const void* bytes, size_t count, LONGLONG at);
    // Render: writes not yet handed to the stream.
    size_t WritesPending() const;
    // Capture: the events delivered since the last call, oldest first.
    std::vector<Event> TakeEvents();
    // Render: events handed to the stream. Capture: events received.
    uint64_t Events() const;
    // Signalled (synchronisation event) each time captured events arrive.
    PKEVENT EventsArrived();

    // The pin's allocator: at most `limit` events out at once (to run it dry
    // on purpose), the events out now, and the requests it refused.
    void LimitEvents(ULONG limit);
    ULONG EventsOut() const;
    uint64_t AllocatorRefusals() const;

private:
    struct State;
    explicit MidiClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace sim
