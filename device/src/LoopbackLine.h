// The analog outputs wired back to the inputs: a history of what the outputs
// played, read back `delay` frames later.
#pragma once

#include <cstdint>
#include <vector>

namespace vdev {

class LoopbackLine {
public:
    explicit LoopbackLine(uint32_t delayFrames);

    // What the outputs played at device frames [first, first + frames).
    void Write(uint64_t first, const int32_t* samples, uint32_t frames);
    void WriteSilence(uint64_t first, uint64_t frames);
    // The inputs at device frames [first, first + frames).
    void Read(uint64_t first, int32_t* samples, uint32_t frames) const;

private:
    // Frames [first, first + frames) of the ring (at most its size), silent
    // when `samples` is null.
    void Store(uint64_t first, const int32_t* samples, uint64_t frames);

    std::vector<int32_t> ring_; // two samples per frame
    uint64_t mask_;
    uint32_t delay_;
    uint64_t end_ = 0; // one past the last frame written
};

} // namespace vdev
