// What a wave pin shares with its stream client: the queue of frames between
// the client and the stream's cyclic buffer, the position the pin last read,
// the counts of bytes moved and missed, and the event signalled after each
// move. The client calls at PASSIVE_LEVEL and the pin moves data at
// DISPATCH_LEVEL; one spin lock covers the queue, the position and the counts.
#pragma once

#include <portcls.h>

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
    SIZE_T Queued() { return Locked(count_); }
    ULONG Capacity() const { return capacity_; }
    ULONGLONG BytesMoved() { return Locked(moved_); }
    ULONGLONG BytesMissed() { return Locked(missed_); }
    ULONG BufferBytes() const { return bufferBytes_; }
    ULONG Position() { return Locked(position_); }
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
    template <class T> T Locked(const T& field) {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        const T value = field;
        KeReleaseSpinLock(&lock_, irql);
        return value;
    }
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
    ULONG position_ = 0;
    PUCHAR storage_ = nullptr;
    ULONG capacity_ = 0;
    ULONG head_ = 0; // the oldest queued byte
    ULONG count_ = 0;
    ULONGLONG moved_ = 0;
    ULONGLONG missed_ = 0;
};

// The queue of a pin file object the framework created, for the pin's
// stream client (sim::WaveClient); null for any other file object.
WaveQueue* WaveQueueOfPin(PFILE_OBJECT pinFile);
