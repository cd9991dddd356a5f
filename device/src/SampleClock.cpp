/*
 * Keeps the frame count as integers: a microframe adds a fixed number of units, and whole frames
 * are the units divided by kDenominator. Positions are computed from the microframe and frame at
 * which the current rate took over.
 */
#include "SampleClock.h"

#include <cmath>

namespace vdev {

SampleClock::SampleClock(uint32_t rate, double driftPpm)
    : rate_(rate), driftPpb_(std::llround(driftPpm * 1000.0)) {
    Recompute();
}

void SampleClock::Recompute() {
    // 44100 Hz without drift gives 4.41e13 units a microframe, over 8e12 units a frame: 5 whole
    // frames and 4.1e12 units left.
    perMicroframe_ = uint64_t{rate_} * static_cast<uint64_t>(1000000000 + driftPpb_);
    wholeFrames_ = perMicroframe_ / kDenominator;
    fraction_ = perMicroframe_ % kDenominator;
}

void SampleClock::SetRate(uint32_t rate, uint64_t microframe) {
    originFrame_ = FrameAt(microframe);
    originMicroframe_ = microframe;
    rate_ = rate;
    Recompute();
    // Positions placed under the old rate no longer match, so MoveTo and Step place them anew.
    ++epoch_;
}

uint64_t SampleClock::FrameAt(uint64_t microframe) const {
    if (microframe <= originMicroframe_)
        return originFrame_;
    // 128 bits: hours of microframes times ~2e14 units overflow 64 bits.
    const unsigned __int128 units =
        static_cast<unsigned __int128>(microframe - originMicroframe_) * perMicroframe_;
    return originFrame_ + static_cast<uint64_t>(units / kDenominator);
}

void SampleClock::Seek(ClockPosition& pos, uint64_t microframe) const {
    pos.microframe = microframe;
    pos.epoch = epoch_;
    if (microframe <= originMicroframe_) {
        pos.frame = originFrame_;
        pos.remainder = 0;
        return;
    }
    const unsigned __int128 units =
        static_cast<unsigned __int128>(microframe - originMicroframe_) * perMicroframe_;
    pos.frame = originFrame_ + static_cast<uint64_t>(units / kDenominator);
    pos.remainder = static_cast<uint64_t>(units % kDenominator);
}

} // namespace vdev
