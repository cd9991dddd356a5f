#include "LoopbackCheck.h"

namespace vdasim {

void LoopbackCheck::Sent(const int32_t* samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f, ++sentCount_) {
        const Frame frame{samples[2 * f], samples[2 * f + 1]};
        if (!firstSentSound_) {
            if (frame.Silent())
                continue; // leading silence has nothing to align with
            firstSentSound_ = sentCount_;
        }
        if (!frame.Silent())
            lastSentSound_ = sentCount_ + 1;
        pending_.push_back(frame);
    }
}

void LoopbackCheck::Received(const int32_t* samples, size_t frames) {
    for (size_t f = 0; f < frames; ++f, ++receivedCount_)
        Receive(Frame{samples[2 * f], samples[2 * f + 1]});
}

void LoopbackCheck::Receive(const Frame& frame) {
    if (!offset_) {
        if (frame.Silent())
            return;
        if (!firstSentSound_) {
            ++mismatched_; // sound that nobody sent
            return;
        }
        offset_ = int64_t(receivedCount_) - int64_t(*firstSentSound_);
    }
    const int64_t sentIndex = int64_t(receivedCount_) - *offset_;
    ++compared_;
    Frame expected{0, 0};
    // Frames come back only after they were sent, so a sent frame for this
    // index is the oldest one pending; past the end of what was sent only
    // silence may come.
    if (sentIndex < int64_t(sentCount_) && !pending_.empty()) {
        expected = pending_.front();
        pending_.pop_front();
        comparedUpTo_ = uint64_t(sentIndex) + 1;
    }
    if (!(frame == expected))
        ++mismatched_;
}

bool LoopbackCheck::BitExact() const {
    if (mismatched_ != 0)
        return false;
    if (!firstSentSound_)
        return true; // silence sent, silence received
    return offset_ && comparedUpTo_ >= lastSentSound_;
}

} // namespace vdasim
