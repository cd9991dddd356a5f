#include "WaveCyclicPin.h"

#include <ksmedia.h>

#include "PinState.h"
#include "PoolUnknown.h"
#include "WaveQueue.h"

#include <cstddef>

namespace {

// The stream's position is read this often (milliseconds), as the audio
// stack asks of every wave-cyclic stream.
constexpr ULONG kNotificationInterval = 10;
// Past the end of any cyclic buffer.
constexpr ULONG kNoPosition = ~ULONG(0);

// Bytes of one frame: the wave format's block alignment; 1 for a format
// without a wave format.
ULONG FrameBytesOf(const KSDATAFORMAT& format) {
    ULONG offset;
    if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        offset = sizeof(KSDATAFORMAT);
    else if (IsEqualGUID(format.Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        offset = sizeof(KSDATAFORMAT) + offsetof(KSDSOUND_BUFFERDESC, WaveFormatEx);
    else
        return 1;
    if (format.FormatSize < offset + sizeof(WAVEFORMATEX))
        return 1;
    WAVEFORMATEX wave;
    RtlCopyMemory(&wave, reinterpret_cast<const UCHAR*>(&format) + offset, sizeof(wave));
    return wave.nBlockAlign ? wave.nBlockAlign : 1;
}

class WaveCyclicPin final : public IPortPin,
                            public IServiceSink,
                            public PoolUnknown<WaveCyclicPin, kPinTag> {
public:
    WaveCyclicPin() { KeInitializeMutex(&control_, 0); }

    // The creation's format copy follows the object; a format set later has
    // a block of its own, which the stream may keep pointing at.
    PKSDATAFORMAT Format() { return format_ ? format_ : reinterpret_cast<PKSDATAFORMAT>(this + 1); }

    NTSTATUS Connect(PMINIPORTWAVECYCLIC miniport, ULONG pinId, BOOLEAN capture) {
        capture_ = capture != FALSE;
        NTSTATUS status = miniport->NewStream(&stream_, nullptr, NonPagedPool, pinId, capture,
                                              Format(), &dma_, &group_);
        if (!NT_SUCCESS(status)) {
            // The outputs of a failed creation are not ours.
            stream_ = nullptr;
            dma_ = nullptr;
            group_ = nullptr;
            return status;
        }
        if (!stream_ || !dma_ || !group_)
            return STATUS_UNSUCCESSFUL;
        ULONG framing = 0;
        stream_->SetNotificationFreq(kNotificationInterval, &framing);
        status = BindQueue();
        if (!NT_SUCCESS(status))
            return status;
        status = group_->AddMember(static_cast<IServiceSink*>(this));
        if (NT_SUCCESS(status))
            member_ = true;
        return status;
    }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IServiceSink)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IServiceSink*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()

    STDMETHODIMP DispatchProperty(PIRP Irp) override {
        KeWaitForMutexObject(&control_, Executive, KernelMode, FALSE, nullptr);
        const NTSTATUS status = ServeProperty(Irp);
        KeReleaseMutex(&control_, FALSE);
        return status;
    }

    STDMETHODIMP_(void) Close() override {
        KeWaitForMutexObject(&control_, Executive, KernelMode, FALSE, nullptr);
        if (stream_)
            WalkTo(KSSTATE_STOP);
        // Once the group has let go, no service request reaches the pin.
        if (member_)
            group_->RemoveMember(static_cast<IServiceSink*>(this));
        member_ = false;
        if (stream_)
            stream_->Release();
        if (dma_)
            dma_->Release();
        if (group_)
            group_->Release();
        stream_ = nullptr;
        dma_ = nullptr;
        group_ = nullptr;
        if (format_)
            ExFreePoolWithTag(format_, kPinTag);
        format_ = nullptr;
        KeReleaseMutex(&control_, FALSE);
    }

    STDMETHODIMP_(WaveQueue*) Queue() override { return &queue_; }
    STDMETHODIMP_(MidiChannel*) Channel() override { return nullptr; }

    // The stream's position moved (IPortWaveCyclic::Notify, usually at
    // DISPATCH_LEVEL from the stream's own period work).
    STDMETHODIMP_(void) RequestService() override {
        // A stream may replace its buffer on the way to RUN, before its first
        // period: the queue follows it. A position the stream cannot report
        // moves nothing.
        ULONG position = 0;
        if (!NT_SUCCESS(stream_->GetPosition(&position)))
            position = kNoPosition;
        queue_.MoveTo(static_cast<PUCHAR>(dma_->SystemAddress()), dma_->BufferSize(), position);
    }

private:
    // The queue on the stream's cyclic buffer in the current format.
    NTSTATUS BindQueue() {
        auto* buffer = static_cast<PUCHAR>(dma_->SystemAddress());
        const ULONG bufferBytes = dma_->BufferSize();
        if (!buffer || bufferBytes == 0)
            return STATUS_INSUFFICIENT_RESOURCES;
        queue_.Bind(stream_, buffer, bufferBytes, FrameBytesOf(*Format()), capture_);
        return STATUS_SUCCESS;
    }

    // KSPROPERTY_CONNECTION_DATAFORMAT: the stream takes the format or
    // refuses it and keeps its own.
    NTSTATUS ChangeFormat(const VOID* value, ULONG valueSize) {
        if (state_ != KSSTATE_STOP)
            return STATUS_INVALID_DEVICE_STATE;
        KSDATAFORMAT header;
        if (!value || valueSize < sizeof(header))
            return STATUS_BUFFER_TOO_SMALL;
        RtlCopyMemory(&header, value, sizeof(header));
        if (header.FormatSize < sizeof(header) || header.FormatSize > valueSize)
            return STATUS_INVALID_PARAMETER;
        auto* format = static_cast<PKSDATAFORMAT>(
            ExAllocatePoolWithTag(NonPagedPool, header.FormatSize, kPinTag));
        if (!format)
            return STATUS_INSUFFICIENT_RESOURCES;
        RtlCopyMemory(format, value, header.FormatSize);
        const NTSTATUS status = stream_->SetFormat(format);
        if (!NT_SUCCESS(status)) {
            ExFreePoolWithTag(format, kPinTag);
            return status;
        }
        if (format_)
            ExFreePoolWithTag(format_, kPinTag);
        format_ = format;
        return BindQueue();
    }

    NTSTATUS ServeProperty(PIRP irp) {
        KSPROPERTY property;
        if (!ReadPinProperty(irp, &property))
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(property.Set, KSPROPSETID_Connection) &&
            property.Id == KSPROPERTY_CONNECTION_DATAFORMAT &&
            property.Flags == KSPROPERTY_TYPE_SET)
            return ChangeFormat(
                irp->UserBuffer,
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength);
        if (!IsConnectionState(property))
            return STATUS_NOT_FOUND;
        return ServeConnectionState(irp, property, &state_,
                                    [this](KSSTATE from, KSSTATE to) { return Step(from, to); });
    }

    NTSTATUS WalkTo(KSSTATE target) {
        return WalkPinState(&state_, target,
                            [this](KSSTATE from, KSSTATE to) { return Step(from, to); });
    }

    NTSTATUS Step(KSSTATE from, KSSTATE to) {
        // Out of ACQUIRE the stream is about to move again: the port starts
        // from the stream's position with a silent render buffer.
        if (to == KSSTATE_PAUSE && from == KSSTATE_ACQUIRE) {
            ULONG position = 0;
            stream_->GetPosition(&position);
            queue_.Restart(position);
        }
        return stream_->SetState(to);
    }

    KMUTEX control_; // serialises state changes and the close
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PDMACHANNEL dma_ = nullptr;
    PSERVICEGROUP group_ = nullptr;
    bool member_ = false; // of the stream's service group
    bool capture_ = false;
    PKSDATAFORMAT format_ = nullptr; // the last format set, if any
    KSSTATE state_ = KSSTATE_STOP;
    WaveQueue queue_;
};

} // namespace

NTSTATUS NewWaveCyclicPin(PMINIPORTWAVECYCLIC miniport, ULONG pinId, BOOLEAN capture,
                          const VOID* format, ULONG formatSize, IPortPin** pin) {
    *pin = nullptr;
    WaveCyclicPin* created = WaveCyclicPin::New(formatSize);
    if (!created)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlCopyMemory(created->Format(), format, formatSize);
    const NTSTATUS status = created->Connect(miniport, pinId, capture);
    if (!NT_SUCCESS(status)) {
        created->Close();
        created->Release();
        return status;
    }
    *pin = created;
    return STATUS_SUCCESS;
}
