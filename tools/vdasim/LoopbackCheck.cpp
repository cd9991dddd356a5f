#include "LoopbackCheck.h"

#include <algorithm>
#include <cstring>

namespace vdasim {

void LoopbackCheck::Sent(const int32_t* samples, size_t frames) {
    size_t from = 0;
    if (!firstSentSound_) {
        // Leading silence has nothing to align with.
        while (from < frames && Silent(samples + 2 * from))
            ++from;
        if (from < frames)
            firstSentSound_ = sentCount_ + from;
    }
    for (size_t f = frames; f > from; --f)
        if (!Silent(samples + 2 * (f - 1))) {
            lastSentSound_ = sentCount_ + f;
            break;
        }
    Keep(samples + 2 * from, frames - from);
    sentCount_ += frames;
}

void LoopbackCheck::Keep(const int32_t* samples, size_t frames) {
    if (frames == 0)
        return;
    size_t capacity = pending_.size() / 2;
    if (pendingFrames_ + frames > capacity) {
        // The frames kept move to the start of a ring twice as large, or larger.
        size_t grown = std::max<size_t>(capacity, 1);
        while (grown < pendingFrames_ + frames)
            grown *= 2;
        std::vector<int32_t> ring(2 * grown);
        const size_t first = std::min(pendingFrames_, capacity - pendingHead_);
        std::copy_n(pending_.data() + 2 * pendingHead_, 2 * first, ring.data());
        std::copy_n(pending_.data(), 2 * (pendingFrames_ - first), ring.data() + 2 * first);
        pending_ = std::move(ring);
        pendingHead_ = 0;
        capacity = grown;
    }
    const size_t tail = (pendingHead_ + pendingFrames_) & (capacity - 1);
    const size_t first = std::min(frames, capacity - tail);
    std::copy_n(samples, 2 * first, pending_.data() + 2 * tail);
    std::copy_n(samples + 2 * first, 2 * (frames - first), pending_.data());
    pendingFrames_ += frames;
}

void LoopbackCheck::Received(const int32_t* samples, size_t frames) {
    size_t done = offset_ ? 0 : Align(samples, frames);
    while (done < frames) {
        // Frames come back only after they were sent, so the frames pending
        // are those of the indices received next; past the end of what was
        // sent only silence may come.
        const int64_t sentIndex = int64_t(receivedCount_) - *offset_;
        const size_t pending = pendingFrames_;
        const size_t sendable = size_t(std::max<int64_t>(int64_t(sentCount_) - sentIndex, 0));
        const size_t matched = std::min({frames - done, pending, sendable});
        if (matched == 0) {
            mismatched_ += !Silent(samples + 2 * done);
            ++compared_;
            ++receivedCount_;
            ++done;
            continue;
        }
        Compare(samples + 2 * done, matched);
        comparedUpTo_ = uint64_t(sentIndex) + matched;
        done += matched;
    }
}

size_t LoopbackCheck::Align(const int32_t* samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f, ++receivedCount_) {
        if (Silent(samples + 2 * f))
            continue;
        if (!firstSentSound_) {
            ++mismatched_; // sound that nobody sent
            continue;
        }
        offset_ = int64_t(receivedCount_) - int64_t(*firstSentSound_);
        return f;
    }
    return frames;
}

void LoopbackCheck::Compare(const int32_t* samples, size_t frames) {
    const size_t capacity = pending_.size() / 2;
    const size_t first = std::min(frames, capacity - pendingHead_);
    CompareBlock(samples, pending_.data() + 2 * pendingHead_, first);
    CompareBlock(samples + 2 * first, pending_.data(), frames - first);
    pendingHead_ = (pendingHead_ + frames) & (capacity - 1);
    pendingFrames_ -= frames;
    compared_ += frames;
    receivedCount_ += frames;
}

void LoopbackCheck::CompareBlock(const int32_t* samples, const int32_t* expected, size_t frames) {
    if (std::memcmp(samples, expected, 2 * frames * sizeof(int32_t)) != 0)
        for (size_t i = 0; i < 2 * frames; i += 2)
            mismatched_ += samples[i] != expected[i] || samples[i + 1] != expected[i + 1];
}

bool LoopbackCheck::BitExact() const {
    if (mismatched_ != 0)
        return false;
    if (!firstSentSound_)
        return true; // silence sent, silence received
    return offset_ && comparedUpTo_ >= lastSentSound_;
}

} // namespace vdasim
