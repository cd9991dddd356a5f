#include "WavePin.h"

#include "AudioFile.h"

#include <ksmedia.h>
#include <sim/PcmFormat.h>

#include <fmt/core.h>

#include <bit>
#include <cstring>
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
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    client_ = sim::WaveClient::Open(WaveFilterLink(device), pin, format.DataFormat,
                                    queueFrames * kFrameBytes, &status);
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

void WavePin::Run() {
    SetState(KSSTATE_ACQUIRE);
    SetState(KSSTATE_PAUSE);
    SetState(KSSTATE_RUN);
}

void WavePin::Stop() {
    client_->SetState(KSSTATE_PAUSE);
    client_->SetState(KSSTATE_STOP);
}

size_t WavePin::Room() const {
    return (client_->QueueCapacity() - client_->Queued()) / kFrameBytes;
}

// The stream's samples are the top three bytes of the rig's, little-endian.
// Two samples (a frame) move as one word of eight bytes, the last two
// overwritten by the next frame or ignored: the buffer has room past the
// frames for them.
static_assert(std::endian::native == std::endian::little && kChannels == 2);

size_t WavePin::Write(const int32_t* samples, size_t frames) {
    const size_t bytes = frames * kFrameBytes;
    bytes_.resize(bytes + kWordSlack);
    uint8_t* out = bytes_.data();
    for (size_t f = 0; f < frames; ++f, out += kFrameBytes) {
        const uint64_t word = uint64_t(static_cast<uint32_t>(samples[2 * f]) >> 8) |
                              uint64_t(static_cast<uint32_t>(samples[2 * f + 1]) >> 8) << 24;
        std::memcpy(out, &word, sizeof word);
    }
    return client_->Write(bytes_.data(), bytes) / kFrameBytes;
}

size_t WavePin::Read(int32_t* samples, size_t frames) {
    bytes_.resize(frames * kFrameBytes + kWordSlack);
    const size_t got = client_->Read(bytes_.data(), frames * kFrameBytes) / kFrameBytes;
    const uint8_t* in = bytes_.data();
    for (size_t f = 0; f < got; ++f, in += kFrameBytes) {
        uint64_t word;
        std::memcpy(&word, in, sizeof word);
        samples[2 * f] = static_cast<int32_t>(static_cast<uint32_t>(word << 8));
        samples[2 * f + 1] = static_cast<int32_t>(static_cast<uint32_t>(word >> 16) & 0xFFFFFF00u);
    }
    return got;
}

size_t WavePin::QueuedFrames() const {
    return client_->Queued() / kFrameBytes;
}

uint64_t WavePin::FramesMoved() const {
    return client_->BytesMoved() / kFrameBytes;
}

uint64_t WavePin::FramesMissed() const {
    return client_->BytesMissed() / kFrameBytes;
}

} // namespace vdasim
