// Spin-locked FIFO of 4-byte USB-MIDI event packets. Nodes are recycled
// through a free list, so a preallocated queue does not allocate while events
// flow. Every operation may be called at or below DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include "usb/CList.h"

class UsbQueue {
public:
    UsbQueue();
    UsbQueue(const UsbQueue&) = delete;
    UsbQueue& operator=(const UsbQueue&) = delete;
    ~UsbQueue() { DestroyAll(); }

    // Replaces every node with count spare ones; false (and no nodes left)
    // when an allocation fails.
    bool Preallocate(ULONG count);
    // Queues one event packet (bytes in wire order); allocates a node only
    // when no spare one is left.
    bool Enqueue(const ULONG* value);
    // Takes the oldest event packet; false when the queue is empty.
    bool Dequeue(ULONG* value);
    // Reads without the lock: a stale answer only delays an event to the next call.
    bool IsEmpty() const { return usedList == nullptr; }
    // Drops every queued event, keeping the nodes as spares.
    void Flush();
    void DestroyAll();

private:
    void DestroyAllLocked();

    KSPIN_LOCK lock;
    CListLink* usedList = nullptr; // queued events, oldest first
    CListLink* freeList = nullptr; // spare nodes
};
