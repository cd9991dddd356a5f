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

size_t WavePin::Write(const int32_t* samples, size_t frames) {
    bytes_.resize(frames * kFrameBytes);
    uint8_t* out = bytes_.data();
    for (size_t i = 0; i < frames * kChannels; ++i) {
        const auto s = static_cast<uint32_t>(samples[i]);
        *out++ = uint8_t(s >> 8);
        *out++ = uint8_t(s >> 16);
        *out++ = uint8_t(s >> 24);
    }
    return client_->Write(bytes_.data(), bytes_.size()) / kFrameBytes;
}

size_t WavePin::Read(int32_t* samples, size_t frames) {
    bytes_.resize(frames * kFrameBytes);
    const size_t got = client_->Read(bytes_.data(), bytes_.size()) / kFrameBytes;
    const uint8_t* in = bytes_.data();
    for (size_t i = 0; i < got * kChannels; ++i, in += 3)
        samples[i] = static_cast<int32_t>(uint32_t(in[0]) << 8 | uint32_t(in[1]) << 16 |
                                          uint32_t(in[2]) << 24);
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
