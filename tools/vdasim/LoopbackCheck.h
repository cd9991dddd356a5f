// Proves a loopback bit-exact: what came back is what was sent, delayed by a
// fixed number of frames with silence before it. The two streams are fed as
// they run, every frame sent before it can come back; only the frames sent
// and not yet come back are kept.
//
// A frame is a fixed number of bytes, in whatever form the two streams share
// (samples, or frames packed as a stream carries them); a silent frame is all
// zero bytes. Frame indices count from the first frame of each stream. The
// offset is the index of the first non-silent frame received minus that of
// the first non-silent frame sent: the delay between the two streams. Once
// aligned, each block received is compared with what was sent in one memcmp
// (two where it wraps on the ring of frames kept); only a block that differs
// is gone through frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vdasim {

class LoopbackCheck {
public:
    explicit LoopbackCheck(size_t frameBytes) : frameBytes_(frameBytes) {}

    void Sent(const void* frames, size_t count);
    void Received(const void* frames, size_t count);

    // Set once the first non-silent frame came back after one was sent.
    std::optional<int64_t> OffsetFrames() const { return offset_; }
    // Frames received after the alignment point and compared.
    uint64_t ComparedFrames() const { return compared_; }
    // Received frames that differ from the frame sent (or from silence, for
    // those before anything was sent or after everything sent came back).
    uint64_t MismatchedFrames() const { return mismatched_; }
    // No mismatch, and every non-silent frame sent came back.
    bool BitExact() const;

private:
    bool Silent(const uint8_t* frame) const;
    // Received frames that are not silent, where no frame sent is due.
    uint64_t Sounding(const uint8_t* frames, size_t count) const;
    // Takes received frames up to the alignment point (the first non-silent
    // frame after one was sent): returns how many it took, all of them when
    // the point is not among them.
    size_t Align(const uint8_t* frames, size_t count);
    // Compares frames received with as many frames pending.
    void Compare(const uint8_t* frames, size_t count);
    void CompareBlock(const uint8_t* frames, const uint8_t* expected, size_t count);
    // Keeps frames sent for comparison, growing the ring when they would not fit.
    void Keep(const uint8_t* frames, size_t count);

    const size_t frameBytes_;
    uint64_t sentCount_ = 0;
    uint64_t receivedCount_ = 0;
    std::optional<uint64_t> firstSentSound_;
    uint64_t lastSentSound_ = 0; // index one past it
    // The frames sent since the first sound and not yet compared, oldest
    // first from pendingHead_, on a ring of a power of two frames.
    std::unique_ptr<uint8_t[]> pending_;
    size_t capacity_ = 0; // frames
    size_t pendingHead_ = 0;
    size_t pendingFrames_ = 0;
    std::optional<int64_t> offset_;
    uint64_t compared_ = 0;
    uint64_t mismatched_ = 0;
    uint64_t comparedUpTo_ = 0; // sent index one past the last one compared
};

} // namespace vdasim
