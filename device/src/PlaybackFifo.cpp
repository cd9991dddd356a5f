#include "PlaybackFifo.h"

#include "vdev/DeviceLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vdev {

static_assert(std::endian::native == std::endian::little,
              "frames are copied as they are on the wire");

PlaybackFifo::PlaybackFifo(uint32_t storageFrames)
    : samples_(size_t{storageFrames} * kChannels), storage_(storageFrames) {}

void PlaybackFifo::Configure(uint32_t capacityFrames, uint32_t startFrames) {
    capacity_ = std::min(capacityFrames, storage_);
    startFrames_ = std::min(startFrames, capacity_);
    Clear();
}

void PlaybackFifo::Clear() {
    readIndex_ = 0;
    frames_ = 0;
    partialBytes_ = 0;
    started_ = false;
}

uint32_t PlaybackFifo::Write(const uint8_t* data, uint32_t length) {
    if (length == 0)
        return 0;
    uint32_t dropped = 0;
    uint32_t pos = 0;
    if (partialBytes_ > 0) {
        const uint32_t n = std::min(length, kFrameBytes - partialBytes_);
        std::memcpy(partial_ + partialBytes_, data, n);
        partialBytes_ += n;
        pos = n;
        if (partialBytes_ == kFrameBytes) {
            dropped += Push(partial_, 1);
            partialBytes_ = 0;
        }
    }
    const uint32_t whole = (length - pos) / kFrameBytes;
    if (whole > 0)
        dropped += Push(data + pos, whole);
    pos += whole * kFrameBytes;
    if (pos < length) {
        partialBytes_ = length - pos;
        std::memcpy(partial_, data + pos, partialBytes_);
    }
    if (frames_ >= startFrames_ && frames_ > 0)
        started_ = true;
    return dropped;
}

uint32_t PlaybackFifo::Read(int32_t* samples, uint32_t count) {
    if (!started_)
        return 0;
    const uint32_t n = std::min(count, frames_);
    // At most two runs: up to the end of the storage, then from its start.
    const uint32_t first = std::min(n, storage_ - readIndex_);
    std::memcpy(samples, &samples_[size_t{readIndex_} * kChannels], size_t{first} * kFrameBytes);
    if (n > first)
        std::memcpy(samples + size_t{first} * kChannels, samples_.data(),
                    size_t{n - first} * kFrameBytes);
    readIndex_ += n;
    if (readIndex_ >= storage_)
        readIndex_ -= storage_;
    frames_ -= n;
    return n;
}

} // namespace vdev
