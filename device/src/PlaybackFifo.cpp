#include "PlaybackFifo.h"

#include "vdev/DeviceLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vdev {

static_assert(std::endian::native == std::endian::little,
              "frames are copied as they are on the wire");

PlaybackFifo::PlaybackFifo(uint32_t maxCapacityFrames, uint32_t keptFrames)
    : samples_(size_t{maxCapacityFrames + keptFrames} * kChannels),
      storage_(maxCapacityFrames + keptFrames), maxCapacity_(maxCapacityFrames), kept_(keptFrames) {
}

// Writes reach at most the capacity past the oldest frame not taken, so room
// for the kept frames beyond it keeps the frames taken last. The ring uses no
// more than that, so that at lower rates its traffic stays in fewer lines.
void PlaybackFifo::Configure(uint32_t capacityFrames, uint32_t startFrames) {
    capacity_ = std::min(capacityFrames, maxCapacity_);
    storage_ = capacity_ + kept_;
    startFrames_ = std::min(startFrames, capacity_);
    Clear();
}

void PlaybackFifo::Clear() {
    readIndex_ = 0;
    frames_ = 0;
    partialBytes_ = 0;
    started_ = false;
}

// Any packet: it may complete the frame the one before began, and begin one.
uint32_t PlaybackFifo::WriteAny(const uint8_t* data, uint32_t length) {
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
    NoteLevel();
    return dropped;
}

} // namespace vdev
