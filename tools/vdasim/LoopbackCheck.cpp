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
    pending_.insert(pending_.end(), samples + 2 * from, samples + 2 * frames);
    sentCount_ += frames;
}

void LoopbackCheck::Received(const int32_t* samples, size_t frames) {
    size_t done = offset_ ? 0 : Align(samples, frames);
    while (done < frames) {
        // Frames come back only after they were sent, so the frames pending
        // are those of the indices received next; past the end of what was
        // sent only silence may come.
        const int64_t sentIndex = int64_t(receivedCount_) - *offset_;
        const size_t pending = pending_.size() / 2 - pendingFrom_;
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
    const int32_t* expected = pending_.data() + 2 * pendingFrom_;
    if (std::memcmp(samples, expected, 2 * frames * sizeof(int32_t)) != 0)
        for (size_t i = 0; i < 2 * frames; i += 2)
            mismatched_ += samples[i] != expected[i] || samples[i + 1] != expected[i + 1];
    compared_ += frames;
    receivedCount_ += frames;
    pendingFrom_ += frames;
    // Compacted once the compared part is the larger: amortised, one copy a frame.
    if (2 * pendingFrom_ > pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + ptrdiff_t(2 * pendingFrom_));
        pendingFrom_ = 0;
    }
}

bool LoopbackCheck::BitExact() const {
    if (mismatched_ != 0)
        return false;
    if (!firstSentSound_)
        return true; // silence sent, silence received
    return offset_ && comparedUpTo_ >= lastSentSound_;
}

} // namespace vdasim
