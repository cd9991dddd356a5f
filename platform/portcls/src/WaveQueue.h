// What a wave pin shares with its stream client: the queue of frames between
// the client and the stream's cyclic buffer, the position the pin last read,
// the counts of bytes moved and missed, and the event signalled after each
// move. The client calls at PASSIVE_LEVEL and the pin moves data at
// DISPATCH_LEVEL; one spin lock covers the queue, the position and the counts.
// The client's getters read the count of bytes queued, the position and the
// counts without it: each is one value the lock's holder published last.
#pragma once

#include <portcls.h>

#include <atomic>

class WaveQueue {
public:
    WaveQueue();
    ~WaveQueue();
    WaveQueue(const WaveQueue&) = delete;
    WaveQueue& operator=(const WaveQueue&) = delete;

    // The pin, at creation and after a format change (in STOP): its stream,
    // the stream's cyclic buffer and the format's frame size. The stream is the pin's; it outlives
    // every move.
    void Bind(PMINIPORTWAVECYCLICSTREAM stream, PUCHAR buffer, ULONG bufferBytes, ULONG frameBytes,
              bool capture);
    // The client, once before the stream runs: the queue's storage, so that
    // no move ever allocates.
    NTSTATUS Allocate(ULONG bytes);

    // The client's side, whole frames only.
    SIZE_T Write(const VOID* data, SIZE_T bytes);
    SIZE_T Read(VOID* data, SIZE_T bytes);
    SIZE_T Queued() const { return count_; }
    ULONG Capacity() const { return capacity_; }
    ULONGLONG BytesMoved() const { return moved_; }
    ULONGLONG BytesMissed() const { return missed_; }
    ULONG BufferBytes() const { return bufferBytes_; }
    ULONG Position() const { return position_; }
    ULONG FrameBytes() const { return frameBytes_; }
    PKEVENT DataMoved() { return &dataMoved_; }

    // The pin's side. The stream starts from `position`: a render buffer
    // holds silence again.
    void Restart(ULONG position);
    // The stream reports `position` in its cyclic buffer, which is now
    // `buffer`: when the buffer was replaced, the queue moves on it from its
    // start. The part of the buffer passed since the last report is filled
    // from the queue (render) or taken into it (capture); a position outside
    // the buffer moves nothing.
    void MoveTo(PUCHAR buffer, ULONG bufferBytes, ULONG position);

private:
    // Written under the lock, read with or without it.
    template <class T> class Published {
    public:
        operator T() const { return value_.load(std::memory_order_relaxed); }
        Published& operator=(T value) {
            value_.store(value, std::memory_order_relaxed);
            return *this;
        }
        Published& operator+=(T value) { return *this = *this + value; }
        Published& operator-=(T value) { return *this = *this - value; }

    private:
        std::atomic<T> value_{};
    };

    void MoveRegion(ULONG offset, ULONG length);
    void Push(const UCHAR* data, ULONG bytes);
    void Pop(UCHAR* data, ULONG bytes);

    KSPIN_LOCK lock_;
    KEVENT dataMoved_;
    PMINIPORTWAVECYCLICSTREAM stream_ = nullptr;
    PUCHAR buffer_ = nullptr;
    ULONG bufferBytes_ = 0;
    ULONG frameBytes_ = 1;
    bool capture_ = false;
    Published<ULONG> position_;
    PUCHAR storage_ = nullptr;
    ULONG capacity_ = 0;
    ULONG head_ = 0; // the oldest queued byte
    Published<ULONG> count_;
    Published<ULONGLONG> moved_;
    Published<ULONGLONG> missed_;
};

// The queue of a pin file object the framework created, for the pin's
// stream client (sim::WaveClient); null for any other file object.
WaveQueue* WaveQueueOfPin(PFILE_OBJECT pinFile);
