// Proves a loopback bit-exact: what came back is what was sent, delayed by a
// fixed number of frames with silence before it. The two streams are fed as
// they run, every frame sent before it can come back; only the frames sent
// and not yet come back are kept.
//
// Frame indices count from the first frame of each stream. The offset is the
// index of the first non-silent frame received minus that of the first
// non-silent frame sent: the delay between the two streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace vdasim {

class LoopbackCheck {
public:
    void Sent(const int32_t* samples, size_t frames);
    void Received(const int32_t* samples, size_t frames);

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
    struct Frame {
        int32_t left, right;
        bool Silent() const { return left == 0 && right == 0; }
        bool operator==(const Frame&) const = default;
    };

    void Receive(const Frame& frame);

    uint64_t sentCount_ = 0;
    uint64_t receivedCount_ = 0;
    std::optional<uint64_t> firstSentSound_;
    uint64_t lastSentSound_ = 0; // index one past it
    std::deque<Frame> pending_;  // sent since the first sound, not yet compared
    std::optional<int64_t> offset_;
    uint64_t compared_ = 0;
    uint64_t mismatched_ = 0;
    uint64_t comparedUpTo_ = 0; // sent index one past the last one compared
};

} // namespace vdasim
