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
    // Room for the largest capacity any rate asks for.
    explicit PlaybackFifo(uint32_t storageFrames);

    // Capacity and start threshold, in frames (at most the storage).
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
    // Takes up to `count` frames (two samples each) once started; returns
    // the frames taken. Inline: the DAC takes every microframe's frames here.
    uint32_t Read(int32_t* samples, uint32_t count) {
        if (!started_)
            return 0;
        const uint32_t n = std::min(count, frames_);
        // At most two runs: up to the end of the storage, then from its start.
        const uint32_t first = std::min(n, storage_ - readIndex_);
        std::memcpy(samples, &samples_[size_t{readIndex_} * kChannels],
                    size_t{first} * kFrameBytes);
        if (n > first)
            std::memcpy(samples + size_t{first} * kChannels, samples_.data(),
                        size_t{n - first} * kFrameBytes);
        readIndex_ += n;
        if (readIndex_ >= storage_)
            readIndex_ -= storage_;
        frames_ -= n;
        return n;
    }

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
    uint32_t storage_;
    uint32_t capacity_ = 0;
    uint32_t startFrames_ = 0;
    uint32_t readIndex_ = 0;
    uint32_t frames_ = 0;
    uint8_t partial_[8] = {};
    uint32_t partialBytes_ = 0;
    bool started_ = false;
};

} // namespace vdev
