#include "LoopbackLine.h"

#include <algorithm>
#include <bit>

namespace vdev {

namespace {
// How far the outputs may run ahead of the inputs: the DAC plays OUT packets
// as soon as they arrive, which can be several transfers early.
constexpr uint64_t kLeadFrames = 65536;
} // namespace

LoopbackLine::LoopbackLine(uint32_t delayFrames)
    : mask_(std::bit_ceil(delayFrames + kLeadFrames) - 1), delay_(delayFrames) {
    ring_.assign((mask_ + 1) * 2, 0);
}

void LoopbackLine::Write(uint64_t first, const int32_t* samples, uint32_t frames) {
    if (first > end_)
        WriteSilence(end_, first - end_);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t slot = ((first + i) & mask_) * 2;
        ring_[slot] = samples[i * 2];
        ring_[slot + 1] = samples[i * 2 + 1];
    }
    end_ = std::max(end_, first + frames);
}

void LoopbackLine::WriteSilence(uint64_t first, uint64_t frames) {
    const uint64_t end = first + frames;
    // Only the most recent ring's worth can still be read.
    for (uint64_t f = end - std::min(frames, mask_ + 1); f < end; ++f) {
        const uint64_t slot = (f & mask_) * 2;
        ring_[slot] = 0;
        ring_[slot + 1] = 0;
    }
    end_ = std::max(end_, end);
}

void LoopbackLine::Read(uint64_t first, int32_t* samples, uint32_t frames) const {
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t n = first + i;
        // Before the first output, not played yet, or already overwritten: silence.
        if (n < delay_ || n - delay_ >= end_ || end_ - (n - delay_) > mask_ + 1) {
            samples[i * 2] = samples[i * 2 + 1] = 0;
            continue;
        }
        const uint64_t slot = ((n - delay_) & mask_) * 2;
        samples[i * 2] = ring_[slot];
        samples[i * 2 + 1] = ring_[slot + 1];
    }
}

} // namespace vdev
