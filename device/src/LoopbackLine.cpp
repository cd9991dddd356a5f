/*
 * Keeps the most recent output frames in a power-of-two ring and hands them back as input `delay_`
 * frames later. Frame numbers are absolute and the mask turns them into slots. The functions here
 * handle what the inline paths in the header do not: gaps, silence, wrap-around and partly audible
 * ranges.
 */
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

void LoopbackLine::WriteAny(uint64_t first, const int32_t* samples, uint32_t frames) {
    // Skipped frames are silenced, or an older lap of the ring would be heard there.
    if (first > end_)
        WriteSilence(end_, first - end_);
    // Only the most recent ring's worth can still be read.
    const uint64_t kept = std::min<uint64_t>(frames, mask_ + 1);
    Store(first + frames - kept, samples + (frames - kept) * 2, kept);
    end_ = std::max(end_, first + frames);
}

void LoopbackLine::WriteSilence(uint64_t first, uint64_t frames) {
    const uint64_t end = first + frames;
    const uint64_t kept = std::min(frames, mask_ + 1);
    Store(end - kept, nullptr, kept);
    end_ = std::max(end_, end);
}

void LoopbackLine::ReadAny(uint64_t first, int32_t* samples, uint32_t frames) const {
    const uint64_t ring = mask_ + 1;
    const uint64_t end = first + frames;
    const uint64_t heardFrom = HeardFrom();
    const uint64_t heardUntil = delay_ + end_;
    // Splits the range into silence, heard frames and silence. The clamps keep first <= from <=
    // until <= end, so any part may be empty.
    const uint64_t from = std::clamp(heardFrom, first, end);
    const uint64_t until = std::clamp(heardUntil, from, end);
    std::fill(samples, samples + (from - first) * 2, 0);
    for (uint64_t n = from; n < until;) {
        const uint64_t slot = (n - delay_) & mask_;
        const uint64_t run = std::min(until - n, ring - slot);
        std::copy_n(&ring_[slot * 2], run * 2, samples + (n - first) * 2);
        n += run;
    }
    std::fill(samples + (until - first) * 2, samples + size_t{frames} * 2, 0);
}

void LoopbackLine::Store(uint64_t first, const int32_t* samples, uint64_t frames) {
    const uint64_t ring = mask_ + 1;
    for (uint64_t done = 0; done < frames;) {
        const uint64_t slot = (first + done) & mask_;
        // Stops at the end of the ring; the next pass goes on at slot 0.
        const uint64_t run = std::min(frames - done, ring - slot);
        int32_t* to = &ring_[slot * 2];
        if (samples)
            std::copy_n(samples + done * 2, run * 2, to);
        else
            std::fill_n(to, run * 2, 0);
        done += run;
    }
}

} // namespace vdev
