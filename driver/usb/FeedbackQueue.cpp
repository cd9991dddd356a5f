#include "usb/FeedbackQueue.h"

// The lengths past packetCount are never read, so they are left as they are.
void Feedback::Clear() {
    total = 0;
    packetCount = 0;
}

void FeedbackQueue::DestroyList(CListLink*& head) {
    while (CListLink* link = CList::PopFront(head))
        delete FromLink(link);
}

void FeedbackQueue::Destroy() {
    DestroyList(readyList);
    DestroyList(freeList);
}

bool FeedbackQueue::Create(ULONG count) {
    Destroy();
    capacity = count;
    for (ULONG i = 0; i < count; ++i) {
        auto* record = new (NonPagedPool, POOL_TAG_DRIVER) Feedback;
        if (!record) {
            // Without records playback runs on nominal packet sizes.
            Destroy();
            return false;
        }
        CList::Append(freeList, &record->link);
    }
    return true;
}

bool FeedbackQueue::Push(PURB urb) {
    if (!freeList || !urb)
        return false;
    Feedback* record = FromLink(CList::PopFront(freeList));
    record->Clear();

    const _URB_ISOCH_TRANSFER& transfer = urb->UrbIsochronousTransfer;
    if (USBD_SUCCESS(transfer.Hdr.Status)) {
        ULONG packets = transfer.NumberOfPackets < FEEDBACK_MAX_PACKETS ? transfer.NumberOfPackets
                                                                        : FEEDBACK_MAX_PACKETS;
        LONG total = 0;
        for (ULONG i = 0; i < packets; ++i) {
            const LONG length = static_cast<LONG>(transfer.IsoPacket[i].Length);
            record->lengths[i] = length;
            total += length;
        }
        record->total = total;
        record->packetCount = static_cast<LONG>(packets);
    }
    if (record->total == 0) {
        record->Clear();
        CList::Append(freeList, &record->link);
        return false;
    }
    CList::Append(readyList, &record->link);
    return true;
}

Feedback* FeedbackQueue::Pop() {
    CListLink* link = CList::PopFront(readyList);
    if (!link)
        return nullptr;
    // Back on the free list at once; the caller reads it before releasing the
    // engine lock, and only holders of that lock fill records.
    CList::Append(freeList, link);
    return FromLink(link);
}

void FeedbackQueue::Reset() {
    while (CListLink* link = CList::PopFront(readyList)) {
        FromLink(link)->Clear();
        CList::Append(freeList, link);
    }
}
