#include "MidiPin.h"

#include "EventAllocator.h"
#include "FileContext.h"
#include "MidiChannel.h"
#include "PinState.h"
#include "PoolUnknown.h"
#include "PropertyDispatch.h"

#include <algorithm>
#include <deque>

namespace {

// Every stream gets a pool this large: far more than a stream holds at once
// in normal flow (a capture event returns at once, a render event once its
// bytes are packed), small enough that a stuck stream runs it dry.
constexpr ULONG kPoolEvents = 256;
constexpr ULONG kPoolBuffers = 16;
// A write that finds the pool dry is tried again this much later (100 ns).
constexpr LONGLONG kRetryDelay = 10000;

struct TimedWrite {
    REFERENCE_TIME at;
    std::vector<uint8_t> bytes;
};

class MidiPin final : public IPortPin,
                      public IServiceSink,
                      public IMXF,
                      public MidiChannel,
                      public PoolUnknown<MidiPin, kPinTag> {
public:
    MidiPin(ISubdevice* port, PMASTERCLOCK clock, BOOLEAN capture)
        : port_(port), clock_(clock), capture_(capture != FALSE) {
        KeInitializeMutex(&control_, 0);
        KeInitializeSpinLock(&lock_);
        KeInitializeEvent(&captured_, SynchronizationEvent, FALSE);
        KeInitializeDpc(&dpc_, OnDeliveryTimer, this);
        KeInitializeTimer(&timer_);
    }

    // The format copy follows the object.
    PKSDATAFORMAT Format() { return reinterpret_cast<PKSDATAFORMAT>(this + 1); }

    NTSTATUS Connect(PMINIPORTDMUS miniport, ULONG pinId) {
        allocator_ = NewEventAllocator(kPoolEvents, kPoolBuffers);
        if (!allocator_)
            return STATUS_INSUFFICIENT_RESOURCES;
        ULONGLONG prefetch = 0;
        NTSTATUS status =
            miniport->NewStream(&stream_, nullptr, NonPagedPool, pinId,
                                capture_ ? DMUS_STREAM_MIDI_CAPTURE : DMUS_STREAM_MIDI_RENDER,
                                Format(), &group_, allocator_, clock_, &prefetch);
        if (!NT_SUCCESS(status)) {
            // The outputs of a failed creation are not ours.
            stream_ = nullptr;
            group_ = nullptr;
            return status;
        }
        if (!stream_ || (capture_ && !group_))
            return STATUS_UNSUCCESSFUL;
        if (!capture_)
            return STATUS_SUCCESS;
        // The pin is the capture stream's output.
        status = stream_->ConnectOutput(static_cast<IMXF*>(this));
        if (!NT_SUCCESS(status))
            return status;
        connected_ = true;
        status = group_->AddMember(static_cast<IServiceSink*>(this));
        if (NT_SUCCESS(status))
            member_ = true;
        return status;
    }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IServiceSink))
            *object = static_cast<IServiceSink*>(this);
        else if (IsEqualIID(iid, IID_IMXF))
            *object = static_cast<IMXF*>(this);
        else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()

    // ---- IPortPin ----

    STDMETHODIMP DispatchProperty(PIRP Irp) override {
        KeWaitForMutexObject(&control_, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS status = ServeProperty(Irp);
        KeReleaseMutex(&control_, FALSE);
        return status;
    }

    STDMETHODIMP_(void) Close() override {
        KeWaitForMutexObject(&control_, Executive, KernelMode, FALSE, nullptr);
        // No delivery starts after this, and none is still running.
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        closing_ = true;
        KeReleaseSpinLock(&lock_, irql);
        KeCancelTimer(&timer_);
        KeFlushQueuedDpcs();
        if (stream_)
            WalkTo(KSSTATE_STOP);
        // Once the group has let go, no service request reaches the pin.
        if (member_)
            group_->RemoveMember(static_cast<IServiceSink*>(this));
        member_ = false;
        if (connected_)
            stream_->DisconnectOutput(static_cast<IMXF*>(this));
        connected_ = false;
        if (stream_)
            stream_->Release();
        if (group_)
            group_->Release();
        if (allocator_)
            allocator_->Release();
        stream_ = nullptr;
        group_ = nullptr;
        allocator_ = nullptr;
        irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        writes_.clear();
        KeReleaseSpinLock(&lock_, irql);
        KeReleaseMutex(&control_, FALSE);
    }

    STDMETHODIMP_(WaveQueue*) Queue() override { return nullptr; }
    STDMETHODIMP_(MidiChannel*) Channel() override { return this; }

    // ---- IServiceSink: the capture stream's group was serviced ----

    STDMETHODIMP_(void) RequestService() override {
        if (stream_)
            stream_->PutMessage(nullptr);
    }

    // ---- IMXF: the capture stream's output ----

    STDMETHODIMP SetState(KSSTATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP PutMessage(PDMUS_KERNEL_EVENT events) override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        for (PDMUS_KERNEL_EVENT event = events; event; event = event->pNextEvt) {
            const bool inlined = event->cbEvent <= DMUS_KERNEL_EVENT_INLINE_BYTES;
            const uint8_t* bytes = inlined ? event->uData.abData : event->uData.pbData;
            CapturedMidi captured{event->ullPresTime100ns, {}};
            if (bytes)
                captured.bytes.assign(bytes, bytes + event->cbEvent);
            captures_.push_back(std::move(captured));
            ++events_;
        }
        KeReleaseSpinLock(&lock_, irql);
        if (events) {
            allocator_->PutMessage(events);
            KeSetEvent(&captured_, 0, FALSE);
        }
        return STATUS_SUCCESS;
    }
    STDMETHODIMP ConnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }
    STDMETHODIMP DisconnectOutput(PMXF) override { return STATUS_NOT_IMPLEMENTED; }

    // ---- MidiChannel ----

    bool Write(const uint8_t* bytes, size_t count, REFERENCE_TIME at) override {
        if (capture_ || count == 0)
            return false;
        TimedWrite write{at, std::vector<uint8_t>(bytes, bytes + count)};
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        const bool first = writes_.empty();
        if (!closing_)
            writes_.push_back(std::move(write));
        KeReleaseSpinLock(&lock_, irql);
        // Writes are delivered in order: only the head's time arms the timer.
        if (first)
            ArmFor(at);
        return true;
    }
    size_t WritesPending() override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        const size_t pending = writes_.size();
        KeReleaseSpinLock(&lock_, irql);
        return pending;
    }
    std::vector<CapturedMidi> TakeCaptured() override {
        std::vector<CapturedMidi> taken;
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        taken.swap(captures_);
        KeReleaseSpinLock(&lock_, irql);
        return taken;
    }
    uint64_t Events() override {
        KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock_);
        const uint64_t events = events_;
        KeReleaseSpinLock(&lock_, irql);
        return events;
    }
    void LimitEvents(ULONG limit) override { allocator_->LimitEvents(limit); }
    ULONG EventsOut() override { return allocator_->EventsOut(); }
    uint64_t AllocatorRefusals() override { return allocator_->Refusals(); }
    PKEVENT Captured() override { return &captured_; }

private:
    void ArmFor(REFERENCE_TIME at) {
        const LONGLONG now = LONGLONG(KeQueryInterruptTime());
        LARGE_INTEGER due;
        due.QuadPart = at > now ? now - at : -1; // relative
        KeSetTimer(&timer_, due, &dpc_);
    }

    // One write's bytes as a list of events: inline when they fit, else in
    // allocator buffers. Null (and nothing kept) when the pool is dry.
    PDMUS_KERNEL_EVENT BuildEvents(const TimedWrite& write) {
        PDMUS_KERNEL_EVENT head = nullptr;
        PDMUS_KERNEL_EVENT* tail = &head;
        const size_t chunkBytes = write.bytes.size() <= DMUS_KERNEL_EVENT_INLINE_BYTES
                                      ? DMUS_KERNEL_EVENT_INLINE_BYTES
                                      : allocator_->GetBufferSize();
        for (size_t offset = 0; offset < write.bytes.size(); offset += chunkBytes) {
            const size_t bytes = std::min(chunkBytes, write.bytes.size() - offset);
            PDMUS_KERNEL_EVENT event = nullptr;
            if (!NT_SUCCESS(allocator_->GetMessage(&event))) {
                allocator_->PutMessage(head);
                return nullptr;
            }
            event->ullPresTime100ns = write.at;
            event->usChannelGroup = 1;
            event->cbEvent = USHORT(bytes);
            // An event of up to 8 bytes carries them inline, wherever it comes from.
            if (bytes <= DMUS_KERNEL_EVENT_INLINE_BYTES) {
                RtlCopyMemory(event->uData.abData, write.bytes.data() + offset, bytes);
            } else {
                PBYTE buffer = nullptr;
                if (!NT_SUCCESS(allocator_->GetBuffer(&buffer))) {
                    event->cbEvent = 0;
                    *tail = event;
                    allocator_->PutMessage(head);
                    return nullptr;
                }
                RtlCopyMemory(buffer, write.bytes.data() + offset, bytes);
                event->uData.pbData = buffer;
            }
            if (offset + bytes < write.bytes.size())
                event->usFlags = DMUS_KEF_EVENT_INCOMPLETE;
            *tail = event;
            tail = &event->pNextEvt;
        }
        return head;
    }

    // The delivery timer: every write that is due goes to the stream, in
    // order; a dry pool puts the rest off a little.
    static VOID OnDeliveryTimer(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<MidiPin*>(context)->Deliver();
    }
    void Deliver() {
        for (;;) {
            KeAcquireSpinLockAtDpcLevel(&lock_);
            if (closing_ || writes_.empty() || !stream_) {
                KeReleaseSpinLockFromDpcLevel(&lock_);
                return;
            }
            const REFERENCE_TIME at = writes_.front().at;
            const LONGLONG now = LONGLONG(KeQueryInterruptTime());
            if (at > now) {
                KeReleaseSpinLockFromDpcLevel(&lock_);
                ArmFor(at);
                return;
            }
            TimedWrite write = std::move(writes_.front());
            writes_.pop_front();
            PDMUS_KERNEL_EVENT events = BuildEvents(write);
            if (!events) {
                writes_.push_front(std::move(write));
                KeReleaseSpinLockFromDpcLevel(&lock_);
                ArmFor(now + kRetryDelay);
                return;
            }
            for (PDMUS_KERNEL_EVENT event = events; event; event = event->pNextEvt)
                ++events_;
            KeReleaseSpinLockFromDpcLevel(&lock_);
            stream_->PutMessage(events);
        }
    }

    NTSTATUS ServeProperty(PIRP irp) {
        KSPROPERTY property;
        if (!ReadPinProperty(irp, &property))
            return STATUS_INVALID_PARAMETER;
        // Anything but the connection state is the miniport's, with the
        // stream as the request's MinorTarget.
        if (!IsConnectionState(property))
            return ::DispatchProperty(port_, irp, static_cast<PUNKNOWN>(stream_));
        return ServeConnectionState(irp, property, &state_,
                                    [this](KSSTATE, KSSTATE to) { return stream_->SetState(to); });
    }

    NTSTATUS WalkTo(KSSTATE target) {
        return WalkPinState(&state_, target,
                            [this](KSSTATE, KSSTATE to) { return stream_->SetState(to); });
    }

    ISubdevice* port_;   // the pin's file holds its filter, which holds the port
    PMASTERCLOCK clock_; // the port's; lives as long as the port
    const bool capture_;
    KMUTEX control_;  // serialises state changes and the close
    KSPIN_LOCK lock_; // writes, captured events, counts
    KEVENT captured_;
    KDPC dpc_;
    KTIMER timer_;
    PMXF stream_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    EventAllocator* allocator_ = nullptr;
    bool member_ = false;    // of the capture stream's group
    bool connected_ = false; // the capture stream's output is the pin
    bool closing_ = false;
    KSSTATE state_ = KSSTATE_STOP;
    std::deque<TimedWrite> writes_;
    std::vector<CapturedMidi> captures_;
    uint64_t events_ = 0;
};

} // namespace

NTSTATUS NewMidiPin(ISubdevice* port, PMINIPORTDMUS miniport, PMASTERCLOCK clock, ULONG pinId,
                    BOOLEAN capture, const VOID* format, ULONG formatSize, IPortPin** pin) {
    *pin = nullptr;
    MidiPin* created = MidiPin::New(formatSize, port, clock, capture);
    if (!created)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(created->Format(), format, formatSize);
    const NTSTATUS status = created->Connect(miniport, pinId);
    if (!NT_SUCCESS(status)) {
        created->Close();
        created->Release();
        return status;
    }
    *pin = created;
    return STATUS_SUCCESS;
}

MidiChannel* MidiChannelOfPin(PFILE_OBJECT pinFile) {
    PinInstance* instance = PinOfFile(pinFile);
    return instance ? instance->pin->Channel() : nullptr;
}
