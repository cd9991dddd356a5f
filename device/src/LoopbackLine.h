// The analog outputs wired back to the inputs: a history of what the outputs
// played, read back `delay` frames later.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vdev {

class LoopbackLine {
public:
    explicit LoopbackLine(uint32_t delayFrames);

    // What the outputs played at device frames [first, first + frames).
    // Inline: the DAC's every delivery comes here, nearly always with the
    // frames right after those before and in one run of the ring.
    void Write(uint64_t first, const int32_t* samples, uint32_t frames) {
        const uint64_t slot = first & mask_;
        if (first == end_ && slot + frames <= mask_ + 1) {
            std::copy_n(samples, size_t{frames} * 2, &ring_[slot * 2]);
            end_ += frames;
        } else {
            WriteAny(first, samples, frames);
        }
    }
    void WriteSilence(uint64_t first, uint64_t frames);
    // The inputs at device frames [first, first + frames). The inputs hear
    // output frames [end_ - ring, end_) `delay_` frames later; anything
    // before the first output, not played yet or already overwritten is
    // silence. Inline: every capture packet comes here, mostly for frames
    // all heard and in one run of the ring.
    void Read(uint64_t first, int32_t* samples, uint32_t frames) const {
        const uint64_t slot = (first - delay_) & mask_;
        if (HeardFrom() <= first && first + frames <= delay_ + end_ && slot + frames <= mask_ + 1)
            std::copy_n(&ring_[slot * 2], size_t{frames} * 2, samples);
        else
            ReadAny(first, samples, frames);
    }

private:
    uint64_t HeardFrom() const { return delay_ + (end_ > mask_ + 1 ? end_ - mask_ - 1 : 0); }
    void WriteAny(uint64_t first, const int32_t* samples, uint32_t frames);
    void ReadAny(uint64_t first, int32_t* samples, uint32_t frames) const;
    // Frames [first, first + frames) of the ring (at most its size), silent
    // when `samples` is null.
    void Store(uint64_t first, const int32_t* samples, uint64_t frames);

    std::vector<int32_t> ring_; // two samples per frame
    uint64_t mask_;
    uint32_t delay_;
    uint64_t end_ = 0; // one past the last frame written
};

} // namespace vdev
