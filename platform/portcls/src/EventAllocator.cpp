/*
 * Hands out kernel events and 4096-byte buffers from nonpaged blocks taken once, and takes them
 * back for reuse. NewEventAllocator builds the object and has Allocate fill it; GetMessage and
 * GetBuffer then pop from the free events and the free buffers, and PutMessage walks a returned
 * list, pushing back the events it owns with their buffers or sub-events. One spin lock covers
 * both free stores, the limit and the counters. Nothing outside is called under it, so a caller
 * may hold its own spin lock around these methods.
 */
#include "EventAllocator.h"

#include "PoolUnknown.h"
#include "Subdevice.h"

namespace {

// Long messages (SysEx) travel in buffers of this size.
constexpr USHORT kBufferBytes = 4096;

class Allocator final : public EventAllocator, public PoolUnknown<Allocator, kPinTag> {
public:
    Allocator(ULONG events, ULONG buffers) : events_(events), buffers_(buffers), limit_(events) {
        KeInitializeSpinLock(&lock_);
    }
    // The null checks matter after a failed Allocate, which may have taken only some of the three
    // blocks. The blocks go back whole, whatever out_ says, so no event or buffer may be used
    // after the last Release.
    ~Allocator() {
        if (eventBlock_)
            ExFreePoolWithTag(eventBlock_, kPinTag);
        if (bufferBlock_)
            ExFreePoolWithTag(bufferBlock_, kPinTag);
        if (bufferFree_)
            ExFreePoolWithTag(bufferFree_, kPinTag);
    }

    bool Allocate() {
        eventBlock_ = static_cast<PDMUS_KERNEL_EVENT>(ExAllocatePoolWithTag(
            NonPagedPool, sizeof(DMUS_KERNEL_EVENT) * SIZE_T(events_), kPinTag));
        bufferBlock_ = static_cast<PBYTE>(
            ExAllocatePoolWithTag(NonPagedPool, SIZE_T(kBufferBytes) * buffers_, kPinTag));
        bufferFree_ = static_cast<PBYTE*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(PBYTE) * SIZE_T(buffers_), kPinTag));
        if (!eventBlock_ || !bufferBlock_ || !bufferFree_)
            return false; // the destructor frees what was taken
        // Each event is pushed on the head, so the list ends up reversed: with 3 events,
        // GetMessage hands out index 2, then 1, then 0.
        for (ULONG i = 0; i < events_; ++i) {
            eventBlock_[i].pNextEvt = freeEvents_;
            freeEvents_ = &eventBlock_[i];
        }
        for (ULONG i = 0; i < buffers_; ++i)
            bufferFree_[i] = bufferBlock_ + SIZE_T(i) * kBufferBytes;
        freeBuffers_ = buffers_;
        return true;
    }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IMXF) &&
            !IsEqualIID(iid, IID_IAllocatorMXF)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IAllocatorMXF*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()

    STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
    // Events come back here: each one (its buffer or sub-events too) returns
    // to the pool.
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT events) override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        ReturnLocked(events);
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ConnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP DisconnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }

    STDMETHODIMP GetMessage(PDMUS_KERNEL_EVENT* event) override {
        if (!event)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        // A lowered limit recalls nothing, it only refuses until enough events are back: with 6
        // out and a limit of 4, requests fail until out_ is down to 3.
        PDMUS_KERNEL_EVENT taken = out_ < limit_ ? freeEvents_ : nullptr;
        if (taken) {
            freeEvents_ = taken->pNextEvt;
            ++out_;
        } else {
            ++refusals_;
        }
        KeReleaseSpinLock(&lock_, irql);
        *event = taken;
        if (!taken)
            return STATUS_INSUFFICIENT_RESOURCES;
        // The event is already unlinked, so it can be cleared outside the lock. This also drops
        // its pNextEvt, which still points into the free list and would chain free events to the
        // caller's.
        RtlZeroMemory(taken, sizeof(*taken));
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(USHORT) GetBufferSize() override { return kBufferBytes; }
    STDMETHODIMP GetBuffer(PBYTE* buffer) override {
        if (!buffer)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        *buffer = freeBuffers_ ? bufferFree_[--freeBuffers_] : nullptr;
        KeReleaseSpinLock(&lock_, irql);
        return *buffer ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }
    STDMETHODIMP PutBuffer(PBYTE buffer) override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        PutBufferLocked(buffer);
        KeReleaseSpinLock(&lock_, irql);
        return STATUS_SUCCESS;
    }

    void LimitEvents(ULONG limit) override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        limit_ = limit < events_ ? limit : events_;
        KeReleaseSpinLock(&lock_, irql);
    }
    ULONG EventsOut() override { return Locked(out_); }
    ULONGLONG Refusals() override { return Locked(refusals_); }
    ULONGLONG ForeignEvents() override { return Locked(foreign_); }

private:
    // Takes the field by reference so that the read itself happens under the lock.
    template <class T> T Locked(const T& field) {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        const T value = field;
        KeReleaseSpinLock(&lock_, irql);
        return value;
    }
    // Accepts only the start of an event: in a pool of 2, offsets 0 and sizeof(DMUS_KERNEL_EVENT)
    // pass, while one in between, or twice that size, fails.
    bool Owns(PDMUS_KERNEL_EVENT event) const {
        const auto address = reinterpret_cast<ULONG_PTR>(event);
        const auto first = reinterpret_cast<ULONG_PTR>(eventBlock_);
        return address >= first && address < first + sizeof(DMUS_KERNEL_EVENT) * SIZE_T(events_) &&
               (address - first) % sizeof(DMUS_KERNEL_EVENT) == 0;
    }
    void PutBufferLocked(PBYTE buffer) {
        const auto address = reinterpret_cast<ULONG_PTR>(buffer);
        const auto first = reinterpret_cast<ULONG_PTR>(bufferBlock_);
        // With 2 buffers, offset 4096 passes but 4100 and 8192 do not. The last test keeps the
        // push inside bufferFree_. A rejected pointer is dropped without counting in foreign_.
        if (address < first || address >= first + SIZE_T(kBufferBytes) * buffers_ ||
            (address - first) % kBufferBytes != 0 || freeBuffers_ == buffers_)
            return;
        bufferFree_[freeBuffers_++] = buffer;
    }
    // The caller holds lock_. The recursion into packages relies on that, since a spin lock cannot
    // be taken twice.
    void ReturnLocked(PDMUS_KERNEL_EVENT events) {
        while (events) {
            PDMUS_KERNEL_EVENT next = events->pNextEvt;
            if (!Owns(events)) {
                // For a list A, X, B with X from elsewhere, A goes back, foreign_ grows by 1 and B
                // still counts as out. Inside a package only the sub-list is cut short; the outer
                // walk goes on.
                ++foreign_;
                return; // a list we cannot trust past this point
            }
            if (events->usFlags & DMUS_KEF_PACKAGE_EVENT)
                ReturnLocked(events->uData.peSubEvt);
            else if (events->cbEvent > DMUS_KERNEL_EVENT_INLINE_BYTES)
                PutBufferLocked(events->uData.pbData);
            RtlZeroMemory(events, sizeof(*events));
            events->pNextEvt = freeEvents_;
            freeEvents_ = events;
            --out_;
            events = next;
        }
    }

    KSPIN_LOCK lock_;
    const ULONG events_;
    const ULONG buffers_;
    ULONG limit_;
    ULONG out_ = 0;
    PDMUS_KERNEL_EVENT eventBlock_ = nullptr;
    PDMUS_KERNEL_EVENT freeEvents_ = nullptr;
    PBYTE bufferBlock_ = nullptr;
    PBYTE* bufferFree_ = nullptr; // a stack of the free buffers
    ULONG freeBuffers_ = 0;
    ULONGLONG refusals_ = 0;
    ULONGLONG foreign_ = 0;
};

} // namespace

EventAllocator* NewEventAllocator(ULONG events, ULONG buffers) {
    Allocator* allocator = Allocator::New(0, events, buffers);
    if (allocator && !allocator->Allocate()) {
        allocator->Release();
        return nullptr;
    }
    return allocator;
}
