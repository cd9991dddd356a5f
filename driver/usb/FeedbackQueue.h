// Implicit feedback: the packet lengths of completed capture transfers,
// carried to the playback side so that playback sends, microframe by
// microframe, as many frames as the device's clock produced.
#pragma once

#include <wdm.h>
#include <usb.h>

#include "core/Pool.h"
#include "usb/CList.h"

// Most packets one record holds.
constexpr ULONG FEEDBACK_MAX_PACKETS = 400;

struct Feedback : public PoolObject {
    CListLink link;
    LONG total;
    LONG packetCount;
    LONG lengths[FEEDBACK_MAX_PACKETS]; // the first packetCount hold lengths

    LONG GetLength(ULONG packet) const {
        return packet < FEEDBACK_MAX_PACKETS && LONG(packet) < packetCount ? lengths[packet] : 0;
    }
    void Clear();
};

// No lock of its own: the engine calls it under its engine lock, or while no
// transfer is in flight.
class FeedbackQueue {
public:
    FeedbackQueue() : readyList(nullptr), freeList(nullptr), capacity(0) {}
    ~FeedbackQueue() { Destroy(); }

    bool Create(ULONG count);
    bool Push(PURB urb);
    Feedback* Pop();
    void Reset();
    void Destroy();

private:
    static Feedback* FromLink(CListLink* link) { return CONTAINING_RECORD(link, Feedback, link); }
    static void DestroyList(CListLink*& head);

    CListLink* readyList;
    CListLink* freeList;
    ULONG capacity;
};
