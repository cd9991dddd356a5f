/*
 * Queues 4-byte values first in, first out by moving nodes between a used and a free list, both
 * guarded by one spin lock. Enqueue fills a spare node and appends it to the used list; Dequeue
 * and Flush hand nodes back. Only Preallocate and the destroy methods free nodes.
 */
#include "usb/UsbQueue.h"

#include "core/Pool.h"

namespace {

// Queue nodes are tagged with their size, 24, not with a readable tag.
constexpr ULONG POOL_TAG_USB_QUEUE_NODE = 24;

// The link is a base rather than a member: offsetof, which CONTAINING_RECORD
// needs, is not defined for a class with a vtable, while static_cast finds
// the node from its link.
struct UsbQueueNode : PoolObject, CListLink {
    virtual ~UsbQueueNode() = default;
    ULONG value;
};
// Keeps the pool tag above equal to the node's size: a field that changes the size stops the
// build.
static_assert(sizeof(UsbQueueNode) == 24);

UsbQueueNode* AllocateNode() {
    return new (NonPagedPool, POOL_TAG_USB_QUEUE_NODE) UsbQueueNode;
}

UsbQueueNode* NodeOf(CListLink* link) {
    return static_cast<UsbQueueNode*>(link);
}

} // namespace

UsbQueue::UsbQueue() {
    KeInitializeSpinLock(&lock);
}

bool UsbQueue::Preallocate(ULONG count) {
    // Must come before the acquire below: it takes the same lock, and a spin lock is not
    // recursive.
    DestroyAll();
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&lock);
    for (ULONG i = 0; i < count; i++) {
        UsbQueueNode* node = AllocateNode();
        if (!node) {
            DestroyAllLocked();
            KeReleaseSpinLock(&lock, oldIrql);
            return false;
        }
        CList::Append(freeList, node);
    }
    KeReleaseSpinLock(&lock, oldIrql);
    return true;
}

bool UsbQueue::Enqueue(const ULONG* value) {
    if (!value)
        return false;
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&lock);
    // Growth is permanent: with 2 nodes preallocated and both queued, a third Enqueue adds a node
    // that later becomes a spare.
    if (!freeList) {
        if (UsbQueueNode* node = AllocateNode())
            CList::Append(freeList, node);
    }
    CListLink* link = CList::PopFront(freeList);
    if (link) {
        NodeOf(link)->value = *value;
        CList::Append(usedList, link);
    }
    KeReleaseSpinLock(&lock, oldIrql);
    return link != nullptr;
}

bool UsbQueue::Dequeue(ULONG* value) {
    if (!value || IsEmpty())
        return false;
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&lock);
    CListLink* link = CList::PopFront(usedList);
    // Tested again because another consumer may have emptied the list since the unlocked check.
    if (link) {
        *value = NodeOf(link)->value;
        CList::Append(freeList, link);
    }
    KeReleaseSpinLock(&lock, oldIrql);
    return link != nullptr;
}

void UsbQueue::Flush() {
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&lock);
    while (CListLink* link = CList::PopFront(usedList))
        CList::Append(freeList, link);
    KeReleaseSpinLock(&lock, oldIrql);
}

void UsbQueue::DestroyAll() {
    KIRQL oldIrql = KeAcquireSpinLockRaiseToDpc(&lock);
    DestroyAllLocked();
    KeReleaseSpinLock(&lock, oldIrql);
}

// The caller holds the lock.
void UsbQueue::DestroyAllLocked() {
    while (CListLink* link = CList::PopFront(usedList))
        delete NodeOf(link);
    while (CListLink* link = CList::PopFront(freeList))
        delete NodeOf(link);
}
