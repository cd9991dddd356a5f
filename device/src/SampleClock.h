// The device's sample clock: the set rate times (1 + drift), counted in whole
// frames per 125 us bus microframe with exact integer arithmetic.
#pragma once

#include "vdev/DeviceLayout.h"

#include <cstdint>

namespace vdev {

// Where a walk along the clock stands: the start of `microframe`, at which the
// clock has produced `frame` frames. The clock runs from bus microframe 0 and
// keeps counting across rate changes.
struct ClockPosition {
    uint64_t microframe = 0;
    uint64_t frame = 0;
    uint64_t remainder = 0; // fraction of a frame, in units of 1/kDenominator
    uint32_t epoch = 0;     // 0: not placed yet
};

class SampleClock {
public:
    SampleClock(uint32_t rate, double driftPpm);

    uint32_t Rate() const { return rate_; }

    // Changes the rate from the start of `microframe` on; the frame count
    // continues where the old rate left it.
    void SetRate(uint32_t rate, uint64_t microframe);

    // Places `pos` at the start of `microframe` (cheap when it moves by one).
    void MoveTo(ClockPosition& pos, uint64_t microframe) const {
        if (pos.epoch == epoch_ && pos.microframe == microframe)
            return;
        if (pos.epoch == epoch_ && pos.microframe + 1 == microframe) {
            Step(pos);
            return;
        }
        Seek(pos, microframe);
    }
    // Frames the clock produces in pos.microframe; moves pos to the next one.
    // Inline: every microframe of each direction takes one step.
    uint32_t Step(ClockPosition& pos) const {
        if (pos.epoch != epoch_)
            Seek(pos, pos.microframe);
        if (pos.microframe < originMicroframe_) {
            // Positions before a rate change see the new rate start there.
            ++pos.microframe;
            return 0;
        }
        uint64_t frames = wholeFrames_;
        pos.remainder += fraction_;
        if (pos.remainder >= kDenominator) {
            pos.remainder -= kDenominator;
            ++frames;
        }
        pos.frame += frames;
        ++pos.microframe;
        return static_cast<uint32_t>(frames);
    }
    // Frames produced before the start of `microframe` (at or after the last
    // rate change).
    uint64_t FrameAt(uint64_t microframe) const;

    // One frame is kDenominator units; one microframe adds rate * (1e9 + ppb).
    static constexpr uint64_t kDenominator = uint64_t{kMicroframesPerSecond} * 1000000000u;

private:
    void Recompute();
    void Seek(ClockPosition& pos, uint64_t microframe) const;

    uint32_t rate_;
    int64_t driftPpb_;
    uint64_t perMicroframe_ = 0;    // rate * (1e9 + ppb)
    uint64_t wholeFrames_ = 0;      // perMicroframe_ / kDenominator
    uint64_t fraction_ = 0;         // perMicroframe_ % kDenominator
    uint64_t originMicroframe_ = 0; // where the current rate took over
    uint64_t originFrame_ = 0;
    uint32_t epoch_ = 1;
};

} // namespace vdev
