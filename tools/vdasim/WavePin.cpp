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
// Each is moved as a word of four, the fourth byte overwritten by the next
// sample or ignored: the buffer has one byte of room past the frames.
static_assert(std::endian::native == std::endian::little);

size_t WavePin::Write(const int32_t* samples, size_t frames) {
    const size_t bytes = frames * kFrameBytes;
    bytes_.resize(bytes + 1);
    uint8_t* out = bytes_.data();
    for (size_t i = 0; i < frames * kChannels; ++i, out += 3) {
        const uint32_t word = static_cast<uint32_t>(samples[i]) >> 8;
        std::memcpy(out, &word, sizeof word);
    }
    return client_->Write(bytes_.data(), bytes) / kFrameBytes;
}

size_t WavePin::Read(int32_t* samples, size_t frames) {
    bytes_.resize(frames * kFrameBytes + 1);
    const size_t got = client_->Read(bytes_.data(), frames * kFrameBytes) / kFrameBytes;
    const uint8_t* in = bytes_.data();
    for (size_t i = 0; i < got * kChannels; ++i, in += 3) {
        uint32_t word;
        std::memcpy(&word, in, sizeof word);
        samples[i] = static_cast<int32_t>(word << 8);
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
