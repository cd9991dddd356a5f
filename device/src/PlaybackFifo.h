// The DAC's FIFO: reassembles the bytes of isochronous OUT packets, which need
// not carry whole frames, into frames, and holds them until the DAC takes them.
#pragma once

#include "vdev/DeviceLayout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vdev {

class PlaybackFifo {
public:
    // Room for the largest capacity any rate asks for, and for the last
    // `keptFrames` frames taken, which stay in place (see Take).
    PlaybackFifo(uint32_t maxCapacityFrames, uint32_t keptFrames);

    // Capacity and start threshold, in frames (at most the largest capacity).
    void Configure(uint32_t capacityFrames, uint32_t startFrames);
    // Empties the FIFO and waits for the start threshold again.
    void Clear();

    // Appends the bytes; frames that do not fit are dropped whole, so the
    // frame alignment of the byte stream survives an overrun. Returns the
    // bytes dropped. Inline: every packet comes here, nearly always with
    // whole frames and nothing left over from the packet before.
    uint32_t Write(const uint8_t* data, uint32_t length) {
        if (partialBytes_ != 0 || length % kFrameBytes != 0 || length == 0)
            return WriteAny(data, length);
        const uint32_t dropped = Push(data, length / kFrameBytes);
        NoteLevel();
        return dropped;
    }
    // Takes up to `count` frames once started and returns how many. They
    // stay where they are, from storage frame *at on (wrapping at
    // StorageFrames()), until `keptFrames` more have been taken or the next
    // Clear. Inline: the DAC takes every microframe's frames here.
    uint32_t Take(uint32_t count, uint32_t* at) {
        *at = readIndex_;
        if (!started_)
            return 0;
        const uint32_t n = std::min(count, frames_);
        readIndex_ += n;
        if (readIndex_ >= storage_)
            readIndex_ -= storage_;
        frames_ -= n;
        return n;
    }
    // Storage frame `index`, two samples. Configure changes the storage.
    int32_t* Frame(uint32_t index) { return &samples_[size_t{index} * kChannels]; }
    uint32_t StorageFrames() const { return storage_; }

    uint32_t Frames() const { return frames_; }
    uint32_t CapacityFrames() const { return capacity_; }
    uint32_t StartFrames() const { return startFrames_; }
    // The level reached the start threshold since the last Clear.
    bool Started() const { return started_; }

private:
    uint32_t WriteAny(const uint8_t* data, uint32_t length);
    void NoteLevel() {
        if (frames_ >= startFrames_ && frames_ > 0)
            started_ = true;
    }
    // Appends the frames that fit and returns the bytes of those dropped.
    // Frames that do not fit are dropped whole; nothing is read meanwhile, so
    // those are the last ones of the packet.
    uint32_t Push(const uint8_t* frames, uint32_t count) {
        const uint32_t fit = std::min(count, capacity_ - frames_);
        uint32_t index = readIndex_ + frames_;
        if (index >= storage_)
            index -= storage_;
        // At most two runs: up to the end of the storage, then from its start.
        const uint32_t first = std::min(fit, storage_ - index);
        std::memcpy(&samples_[size_t{index} * kChannels], frames, size_t{first} * kFrameBytes);
        if (fit > first)
            std::memcpy(samples_.data(), frames + size_t{first} * kFrameBytes,
                        size_t{fit - first} * kFrameBytes);
        frames_ += fit;
        return (count - fit) * kFrameBytes;
    }

    std::vector<int32_t> samples_; // ring of frames, two samples each
    uint32_t storage_;             // frames of it in use
    uint32_t maxCapacity_;
    uint32_t kept_;
    uint32_t capacity_ = 0;
    uint32_t startFrames_ = 0;
    uint32_t readIndex_ = 0;
    uint32_t frames_ = 0;
    uint8_t partial_[8] = {};
    uint32_t partialBytes_ = 0;
    bool started_ = false;
};

} // namespace vdev
