#include "RoundTripProbe.h"

#include <vdev/DeviceLayout.h>

#include <cmath>
#include <cstring>

namespace vdasim {

namespace {

// Bus microframe m spans [m, m + 1) x 125 us of the machine's time.
constexpr sim::TimeNs kMicroframeNs = 125 * sim::kMicrosecond;

sim::TimeNs MicroframeStart(uint64_t microframe) {
    return sim::TimeNs(microframe) * kMicroframeNs;
}

sim::TimeNs FramesToNs(uint64_t frames, uint32_t rate) {
    return sim::TimeNs(frames * uint64_t(sim::kSecond) / rate);
}

} // namespace

RoundTripProbe::RoundTripProbe(std::unique_ptr<vdev::VirtualUac2Device> device,
                               const sim::Scheduler& clock)
    : device_(std::move(device)), clock_(clock) {}

void RoundTripProbe::Follow(int32_t sample) {
    sample_ = sample;
    out_.reset();
    in_.reset();
}

std::optional<uint32_t> RoundTripProbe::Find(const uint8_t* data, uint32_t length) const {
    for (uint32_t frame = 0; (frame + 1) * vdev::kFrameBytes <= length; ++frame) {
        int32_t first;
        std::memcpy(&first, data + frame * vdev::kFrameBytes, sizeof first);
        if (first == *sample_)
            return frame;
    }
    return std::nullopt;
}

void RoundTripProbe::IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                            uint32_t length) {
    device_->IsoOut(endpointAddress, microframe, data, length);
    if (!sample_ || out_)
        return;
    if (const std::optional<uint32_t> index = Find(data, length)) {
        // The packet's frames are the last ones in the FIFO now.
        const uint32_t fromFrame = length / vdev::kFrameBytes - *index;
        const uint32_t held = device_->PlaybackFifoFrames();
        out_ = Out{microframe, held > fromFrame ? held - fromFrame : 0};
    }
}

uint32_t RoundTripProbe::IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                               uint32_t maxLength) {
    const uint32_t sent = device_->IsoIn(endpointAddress, microframe, data, maxLength);
    // Only once it has gone out can the frame come back.
    if (out_ && !in_)
        if (const std::optional<uint32_t> index = Find(data, sent))
            in_ = In{microframe, *index, clock_.Now()};
    return sent;
}

std::optional<RunReport::RoundTrip> RoundTripProbe::Account(const HostRoundTrip& host) const {
    if (!out_ || !in_)
        return std::nullopt;
    const uint32_t rate = device_->SampleRate();
    // The packet goes on the wire at the start of its microframe and enters
    // the FIFO; the DAC plays what is ahead of the frame first. The ADC
    // samples the frame at its place in its packet's microframe.
    const sim::TimeNs onWire = MicroframeStart(out_->microframe);
    const sim::TimeNs played = onWire + FramesToNs(out_->framesAhead, rate);
    const sim::TimeNs sampled = MicroframeStart(in_->microframe) + FramesToNs(in_->index, rate);
    const struct {
        const char* name;
        sim::TimeNs end;
    } stages[] = {
        {"host half", host.nextPeriod},    {"playback half", host.periodAfter},
        {"USB OUT queue", onWire},         {"device FIFO", played},
        {"converters", sampled},           {"USB IN", in_->completed},
        {"capture ring", host.handedBack},
    };
    // Each stage ends at a time of the run, taken in frames from the handing
    // over and rounded, so the stages add up to the last one's end. A frame
    // later in the half handed over counts as handed over later; one later in
    // the half handed back is found later in the input stream.
    RunReport::RoundTrip account;
    account.frames = host.frames;
    int64_t start = host.placeOut;
    for (const auto& stage : stages) {
        const int64_t end =
            std::llround(double(stage.end - host.handedOver) * rate / double(sim::kSecond));
        account.stages.push_back({stage.name, end - start});
        start = end;
    }
    account.stages.push_back({"host read", host.placeIn});
    // The host's streams move a period at every period, but the periods run
    // on playback completions, one, one and two transfers apart (48 kHz, 64
    // frames): what the streams count between handing over and handing back
    // is not quite the time between them.
    account.stages.push_back({"period pace", host.frames - start - host.placeIn});
    return account;
}

} // namespace vdasim
