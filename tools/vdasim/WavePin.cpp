/*
 * Wraps a sim::WaveClient so that callers count in frames while the client counts in bytes. The
 * constructor opens the client on the wave filter, Run and Stop move the stream between states,
 * and the remaining methods convert with kPackedFrameBytes. Two channels of three bytes make a
 * frame 6 bytes, so a queue of 480 frames is opened with 2880 bytes.
 */
#include "WavePin.h"

#include "AudioFile.h"

#include <ksmedia.h>
#include <sim/PcmFormat.h>

#include <fmt/core.h>

#include <stdexcept>
#include <string>

namespace vdasim {

namespace {

constexpr USHORT kBits = 24;

// The symbolic link of the device's wave filter.
std::u16string WaveFilterLink(const sim::PnpDevice& device) {
    const auto filter =
        sim::PnpManager::Current("vdasim").FindInterface(device.Pdo(), KSCATEGORY_AUDIO, u"Wave");
    if (!filter)
        throw std::runtime_error("the device has no wave filter (did the driver start?)");
    return filter->symbolicLink;
}

} // namespace

WavePin::WavePin(const sim::PnpDevice& device, ULONG pin, uint32_t rate, size_t queueFrames) {
    const KSDATAFORMAT_WAVEFORMATEXTENSIBLE format =
        sim::ExtensiblePcmFormat(rate, kBits, kChannels);
    // Starts as a failure so that the message below never reports success, even if Open returns
    // null without setting it.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    client_ = sim::WaveClient::Open(WaveFilterLink(device), pin, format.DataFormat,
                                    queueFrames * kPackedFrameBytes, &status);
    if (!client_)
        throw std::runtime_error(fmt::format(
            "the wave filter refused pin {} at {} Hz: status {:#010x}", pin, rate, ULONG(status)));
}

void WavePin::SetState(KSSTATE state) {
    const NTSTATUS status = client_->SetState(state);
    if (!NT_SUCCESS(status))
        throw std::runtime_error(fmt::format("the wave stream refused state {}: status {:#010x}",
                                             int(state), ULONG(status)));
}

// Climbs from stop one state at a time. A refusal throws at once, so the later states are not
// requested.
void WavePin::Run() {
    SetState(KSSTATE_ACQUIRE);
    SetState(KSSTATE_PAUSE);
    SetState(KSSTATE_RUN);
}

// Calls the client directly rather than through SetState, so a refused pause does not throw and
// the stop is still requested.
void WavePin::Stop() {
    client_->SetState(KSSTATE_PAUSE);
    client_->SetState(KSSTATE_STOP);
}

// Division rounds down to whole frames: 1000 free bytes give room for 166 frames, with 4 bytes
// left over.
size_t WavePin::Room() const {
    return (client_->QueueCapacity() - client_->Queued()) / kPackedFrameBytes;
}

// The result can be less than `frames`; advance `packed` by the frames returned, not by those
// offered.
size_t WavePin::Write(const uint8_t* packed, size_t frames) {
    return client_->Write(packed, frames * kPackedFrameBytes) / kPackedFrameBytes;
}

size_t WavePin::Read(uint8_t* packed, size_t frames) {
    return client_->Read(packed, frames * kPackedFrameBytes) / kPackedFrameBytes;
}

size_t WavePin::QueuedFrames() const {
    return client_->Queued() / kPackedFrameBytes;
}

uint64_t WavePin::FramesMoved() const {
    return client_->BytesMoved() / kPackedFrameBytes;
}

uint64_t WavePin::FramesMissed() const {
    return client_->BytesMissed() / kPackedFrameBytes;
}

} // namespace vdasim
