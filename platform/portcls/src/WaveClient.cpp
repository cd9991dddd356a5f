// The audio engine's requests, as a kernel-mode client sends them: the filter
// and the pin opened and their properties sent through the I/O manager.
#include <sim/WaveClient.h>

#include "KernelClient.h"
#include "WaveQueue.h"

#include <algorithm>
#include <string>

namespace sim {

// Members go in reverse order: the pin closes before its filter.
struct WaveClient::State {
    KernelFile filter;
    KernelFile pin;
    // Not owned: usable only while `pin` is open, so it is kept beside it.
    WaveQueue* queue = nullptr; // the pin's
};

WaveClient::WaveClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defined here because destroying the unique_ptr needs the complete State.
WaveClient::~WaveClient() = default;

std::unique_ptr<WaveClient> WaveClient::Open(std::u16string_view filterLink, ULONG pinId,
                                             const KSDATAFORMAT& format, size_t queueBytes,
                                             NTSTATUS* status) {
    // Each early return below destroys `state` and with it whatever was opened so far; the caller
    // gets null and the reason in *status.
    auto state = std::make_unique<State>();
    *status = OpenFilter(state->filter, filterLink);
    if (!NT_SUCCESS(*status))
        return nullptr;
    *status = OpenPin(state->pin, state->filter, pinId, format);
    if (!NT_SUCCESS(*status))
        return nullptr;
    // A pin without a wave queue yields null and ends as STATUS_UNSUCCESSFUL. The queue gets its
    // memory here, before the client can write or read.
    state->queue = WaveQueueOfPin(state->pin.file);
    *status = state->queue ? state->queue->Allocate(ULONG(queueBytes)) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status))
        return nullptr;
    return std::unique_ptr<WaveClient>(new WaveClient(std::move(state)));
}

NTSTATUS WaveClient::Intersect(std::u16string_view filterLink, ULONG pinId,
                               const KSDATARANGE& clientRange, std::vector<UCHAR>* format) {
    format->clear();
    KernelFile filter;
    NTSTATUS status = OpenFilter(filter, filterLink);
    if (!NT_SUCCESS(status))
        return status;
    KSP_PIN property{
        {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pinId, 0};
    // The size covers this header and the range after it: 8 + 64 = 72 for a bare KSDATARANGE, with
    // a count of 1.
    const KSMULTIPLE_ITEM ranges{ULONG(sizeof(KSMULTIPLE_ITEM) + clientRange.FormatSize), 1};
    std::vector<UCHAR> input;
    Append(input, &property, sizeof(property));
    Append(input, &ranges, sizeof(ranges));
    // FormatSize, not sizeof, decides how much is copied, so a longer range that begins with a
    // KSDATARANGE is sent whole. That many bytes must be readable at `clientRange`.
    Append(input, &clientRange, clientRange.FormatSize);
    // The first request asks for the size of the answer.
    ULONG_PTR length = 0;
    status = Property(filter, input.data(), ULONG(input.size()), nullptr, 0, &length);
    // STATUS_BUFFER_OVERFLOW is the expected answer to an empty buffer. Any other status is
    // returned as it is, with `format` left empty.
    if (status != STATUS_BUFFER_OVERFLOW)
        return status;
    format->resize(length);
    status = Property(filter, input.data(), ULONG(input.size()), format->data(),
                      ULONG(format->size()), &length);
    // Trims to what the second request returned, which may be less than the first announced; a
    // failure leaves `format` empty.
    format->resize(NT_SUCCESS(status) ? std::min<size_t>(length, format->size()) : 0);
    return status;
}

NTSTATUS WaveClient::SetState(KSSTATE state) {
    return SetPinState(state_->pin, state);
}

NTSTATUS WaveClient::SetFormat(const KSDATAFORMAT& format) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_DATAFORMAT,
                        KSPROPERTY_TYPE_SET};
    // The const_cast is there because Property takes one writable buffer for gets and sets alike;
    // for this set it holds the input.
    return Property(state_->pin, &property, sizeof(property), const_cast<KSDATAFORMAT*>(&format),
                    format.FormatSize);
}

size_t WaveClient::Write(const void* data, size_t bytes) {
    // Goes straight to the pin's queue without a property request. The queue is not null here or
    // in the calls below, since Open returns no client without one.
    return state_->queue->Write(data, bytes);
}

size_t WaveClient::Read(void* data, size_t bytes) {
    return state_->queue->Read(data, bytes);
}

size_t WaveClient::Queued() const {
    return state_->queue->Queued();
}

size_t WaveClient::QueueCapacity() const {
    return state_->queue->Capacity();
}

uint64_t WaveClient::BytesMoved() const {
    return state_->queue->BytesMoved();
}

uint64_t WaveClient::BytesMissed() const {
    return state_->queue->BytesMissed();
}

ULONG WaveClient::BufferBytes() const {
    return state_->queue->BufferBytes();
}

ULONG WaveClient::Position() const {
    return state_->queue->Position();
}

ULONG WaveClient::FrameBytes() const {
    return state_->queue->FrameBytes();
}

PKEVENT WaveClient::DataMoved() {
    // The pointer comes from the pin's queue, so finish waiting on it before destroying the
    // client.
    return state_->queue->DataMoved();
}

} // namespace sim
