/*
 * Keeps what was sent, from its first sound on, in a ring, finds the first sound in what comes
 * back, and from there takes frames off the head of the ring to compare with those received. Sent
 * must be given a frame before Received sees it come back, since Received compares only with what
 * is already kept. The running counts of both streams and the fixed offset give the sent index
 * that is due next. BitExact judges by the totals, so its answer holds only for what has been fed
 * so far.
 */
#include "LoopbackCheck.h"

#include <algorithm>
#include <cstring>

namespace vdasim {

namespace {

// Every byte zero: the first is, and each equals the next.
bool AllZero(const uint8_t* bytes, size_t count) {
    // An empty range counts as zero and is tested first, since bytes[0] would lie past its end.
    // For four bytes, the first three are compared with the last three.
    return count == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, count - 1) == 0);
}

} // namespace

bool LoopbackCheck::Silent(const uint8_t* frame) const {
    return AllZero(frame, frameBytes_);
}

uint64_t LoopbackCheck::Sounding(const uint8_t* frames, size_t count) const {
    // A silent block is settled by one comparison; only a block with sound in it is counted frame
    // by frame.
    if (AllZero(frames, count * frameBytes_))
        return 0;
    uint64_t sounding = 0;
    for (size_t f = 0; f < count; ++f)
        sounding += !Silent(frames + f * frameBytes_);
    return sounding;
}

void LoopbackCheck::Sent(const void* data, size_t count) {
    const auto* frames = static_cast<const uint8_t*>(data);
    size_t from = 0;
    if (!firstSentSound_) {
        // Leading silence has nothing to align with.
        while (from < count && Silent(frames + from * frameBytes_))
            ++from;
        if (from < count)
            firstSentSound_ = sentCount_ + from;
    }
    // The search from the end stops at the last sound of the block. A block of silence leaves
    // lastSentSound_ as it was, so BitExact does not wait for trailing silence to come back.
    for (size_t f = count; f > from; --f)
        if (!Silent(frames + (f - 1) * frameBytes_)) {
            lastSentSound_ = sentCount_ + f;
            break;
        }
    // Once sound has begun, silent frames are kept too: the ring then holds consecutive sent
    // indices, and position alone pairs them with the frames received.
    Keep(frames + from * frameBytes_, count - from);
    sentCount_ += count;
}

void LoopbackCheck::Keep(const uint8_t* frames, size_t count) {
    if (count == 0)
        return;
    // Three frames into an empty ring take the size from 1 through 2 to 4. Doubling from 1 keeps
    // it a power of two, which the index masks rely on.
    if (pendingFrames_ + count > capacity_) {
        // The frames kept move to the start of a ring twice as large, or larger.
        size_t grown = std::max<size_t>(capacity_, 1);
        while (grown < pendingFrames_ + count)
            grown *= 2;
        auto ring = std::make_unique_for_overwrite<uint8_t[]>(grown * frameBytes_);
        if (pendingFrames_ > 0) {
            // The kept frames may wrap: with capacity 8, head 6 and 5 pending, 2 come from the end
            // of the old ring and 3 from its start.
            const size_t first = std::min(pendingFrames_, capacity_ - pendingHead_);
            std::memcpy(ring.get(), pending_.get() + pendingHead_ * frameBytes_,
                        first * frameBytes_);
            std::memcpy(ring.get() + first * frameBytes_, pending_.get(),
                        (pendingFrames_ - first) * frameBytes_);
        }
        pending_ = std::move(ring);
        pendingHead_ = 0;
        capacity_ = grown;
    }
    // With capacity 8, head 6 and 3 pending, the tail is 9 & 7 = 1. New frames that reach the end
    // of the ring go on at its start, and the growth above ensures they never overwrite pending
    // ones.
    const size_t tail = (pendingHead_ + pendingFrames_) & (capacity_ - 1);
    const size_t first = std::min(count, capacity_ - tail);
    std::memcpy(pending_.get() + tail * frameBytes_, frames, first * frameBytes_);
    std::memcpy(pending_.get(), frames + first * frameBytes_, (count - first) * frameBytes_);
    pendingFrames_ += count;
}

void LoopbackCheck::Received(const void* data, size_t count) {
    const auto* frames = static_cast<const uint8_t*>(data);
    size_t done = offset_ ? 0 : Align(frames, count);
    while (done < count) {
        // Frames come back only after they were sent, so the frames pending
        // are those of the indices received next; past the end of what was
        // sent only silence may come.
        const int64_t sentIndex = int64_t(receivedCount_) - *offset_;
        // Held at zero, because the received stream can run on past everything sent.
        const size_t sendable = size_t(std::max<int64_t>(int64_t(sentCount_) - sentIndex, 0));
        const size_t matched = std::min({count - done, pendingFrames_, sendable});
        if (matched == 0) {
            // Nothing sent is due before the next frame sent, if any.
            const size_t unmatched =
                sendable == 0 ? count - done : std::min<size_t>(count - done, 1);
            mismatched_ += Sounding(frames + done * frameBytes_, unmatched);
            compared_ += unmatched;
            receivedCount_ += unmatched;
            done += unmatched;
            continue;
        }
        Compare(frames + done * frameBytes_, matched);
        // sentIndex was taken before Compare moved receivedCount_ on, so it is still the index of
        // the first frame of this run.
        comparedUpTo_ = uint64_t(sentIndex) + matched;
        done += matched;
    }
}

size_t LoopbackCheck::Align(const uint8_t* frames, size_t count) {
    for (size_t f = 0; f < count; ++f, ++receivedCount_) {
        if (Silent(frames + f * frameBytes_))
            continue;
        if (!firstSentSound_) {
            ++mismatched_; // sound that nobody sent
            continue;
        }
        // The return skips the loop's increment, so receivedCount_ is still the index of this
        // frame and Received compares it first. Sound first sent at index 100 and first received
        // at 148 gives an offset of 48.
        offset_ = int64_t(receivedCount_) - int64_t(*firstSentSound_);
        return f;
    }
    return count;
}

void LoopbackCheck::Compare(const uint8_t* frames, size_t count) {
    const size_t first = std::min(count, capacity_ - pendingHead_);
    CompareBlock(frames, pending_.get() + pendingHead_ * frameBytes_, first);
    CompareBlock(frames + first * frameBytes_, pending_.get(), count - first);
    pendingHead_ = (pendingHead_ + count) & (capacity_ - 1);
    pendingFrames_ -= count;
    compared_ += count;
    receivedCount_ += count;
}

void LoopbackCheck::CompareBlock(const uint8_t* frames, const uint8_t* expected, size_t count) {
    if (std::memcmp(frames, expected, count * frameBytes_) != 0)
        for (size_t f = 0; f < count; ++f)
            mismatched_ +=
                std::memcmp(frames + f * frameBytes_, expected + f * frameBytes_, frameBytes_) != 0;
}

bool LoopbackCheck::BitExact() const {
    if (mismatched_ != 0)
        return false;
    if (!firstSentSound_)
        return true; // silence sent, silence received
    // Both values are one past an index: if the last sound sent was frame 899, comparing up to 900
    // is enough, however much silence was sent after it.
    return offset_ && comparedUpTo_ >= lastSentSound_;
}

} // namespace vdasim
