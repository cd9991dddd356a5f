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

void PlaybackFifo::Append(const uint8_t* frames, uint32_t count) {
    uint32_t index = readIndex_ + frames_;
    if (index >= storage_)
        index -= storage_;
    // At most two runs: up to the end of the storage, then from its start.
    const uint32_t first = std::min(count, storage_ - index);
    std::memcpy(&samples_[size_t{index} * kChannels], frames, size_t{first} * kFrameBytes);
    if (count > first)
        std::memcpy(samples_.data(), frames + size_t{first} * kFrameBytes,
                    size_t{count - first} * kFrameBytes);
    frames_ += count;
}

uint32_t PlaybackFifo::Write(const uint8_t* data, uint32_t length) {
    if (length == 0)
        return 0;
    uint32_t dropped = 0;
    // Frames that do not fit are dropped whole; nothing is read meanwhile, so
    // those are the last ones of the packet.
    auto push = [this, &dropped](const uint8_t* frames, uint32_t count) {
        const uint32_t fit = std::min(count, capacity_ - frames_);
        Append(frames, fit);
        dropped += (count - fit) * kFrameBytes;
    };
    uint32_t pos = 0;
    if (partialBytes_ > 0) {
        const uint32_t n = std::min(length, kFrameBytes - partialBytes_);
        std::memcpy(partial_ + partialBytes_, data, n);
        partialBytes_ += n;
        pos = n;
        if (partialBytes_ == kFrameBytes) {
            push(partial_, 1);
            partialBytes_ = 0;
        }
    }
    const uint32_t whole = (length - pos) / kFrameBytes;
    push(data + pos, whole);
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
