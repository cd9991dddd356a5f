// The event allocator a DirectMusic pin gives its stream: a bounded pool of
// kernel events and of the buffers that carry long messages, taken once when
// the pin is created, so that running out is a real condition the stream
// must live with (and tests can provoke it with a limit).
#pragma once

#include <dmusicks.h>

class EventAllocator;

// A pool of `events` events and `buffers` buffers; null without memory.
EventAllocator* NewEventAllocator(ULONG events, ULONG buffers);

// The allocator's face for the pin that owns it.
class EventAllocator : public IAllocatorMXF {
public:
    // At most `limit` events out at once (no more than the pool holds).
    virtual void LimitEvents(ULONG limit) = 0;
    // Events handed out and not yet back.
    virtual ULONG EventsOut() = 0;
    // GetMessage calls refused because the pool (or the limit) was exhausted.
    virtual ULONGLONG Refusals() = 0;
    // Events offered back that did not come from this pool (left alone).
    virtual ULONGLONG ForeignEvents() = 0;

protected:
    ~EventAllocator() = default;
};
