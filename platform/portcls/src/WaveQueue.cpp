/*
 * Keeps a byte ring between a client and a stream's cyclic buffer. Write and Read serve the
 * client's end, while MoveTo compares each reported position with the last one and hands the
 * stretch between them to MoveRegion, which pushes or pops ring bytes. Push, Pop and MoveRegion
 * take no lock and count on the caller holding lock_. Bind comes before Restart and MoveTo, which
 * use its stream and buffer.
 */
#include "WaveQueue.h"

#include "Subdevice.h"

#include <algorithm>

WaveQueue::WaveQueue() {
    KeInitializeSpinLock(&lock_);
    // Auto-reset: one wait consumes the signal, and several moves before that wait leave just one,
    // so a waiter cannot count moves by it.
    KeInitializeEvent(&dataMoved_, SynchronizationEvent, FALSE);
}

WaveQueue::~WaveQueue() {
    if (storage_)
        ExFreePoolWithTag(storage_, kPinTag);
}

// Queued bytes, counts and position_ stay as they were; Restart sets the position.
void WaveQueue::Bind(PMINIPORTWAVECYCLICSTREAM stream, PUCHAR buffer, ULONG bufferBytes,
                     ULONG frameBytes, bool capture) {
    stream_ = stream;
    buffer_ = buffer;
    bufferBytes_ = bufferBytes;
    frameBytes_ = frameBytes;
    capture_ = capture;
}

NTSTATUS WaveQueue::Allocate(ULONG bytes) {
    if (storage_ || bytes == 0)
        return STATUS_INVALID_PARAMETER;
    // Nonpaged, since MoveTo touches the storage under a spin lock, where a page fault cannot be
    // served.
    auto* storage = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, kPinTag));
    if (!storage)
        return STATUS_INSUFFICIENT_RESOURCES;
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    storage_ = storage;
    capacity_ = bytes;
    KeReleaseSpinLock(&lock_, irql);
    return STATUS_SUCCESS;
}

// The ring's storage in at most two pieces; a queue without storage moves nothing.
void WaveQueue::Push(const UCHAR* data, ULONG bytes) {
    if (bytes == 0)
        return;
    // With capacity_ 8, head_ 6 and count_ 1 the tail is 7: of 3 bytes, one goes to offset 7 and
    // two to offset 0. The zero check above also keeps a queue without storage from dividing by
    // zero.
    const ULONG tail = (head_ + count_) % capacity_;
    const ULONG first = std::min(bytes, capacity_ - tail);
    RtlCopyMemory(storage_ + tail, data, first);
    RtlCopyMemory(storage_, data + first, bytes - first);
    count_ += bytes;
}

void WaveQueue::Pop(UCHAR* data, ULONG bytes) {
    if (bytes == 0)
        return;
    const ULONG first = std::min(bytes, capacity_ - head_);
    RtlCopyMemory(data, storage_ + head_, first);
    RtlCopyMemory(data + first, storage_, bytes - first);
    count_ -= bytes;
    // An empty queue starts again at the start of its storage: one drained
    // as it fills (capture) keeps to its first bytes, which stay in cache.
    head_ = count_ == 0 ? 0 : (head_ + bytes) % capacity_;
}

SIZE_T WaveQueue::Write(const VOID* data, SIZE_T bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG taken = ULONG(std::min<SIZE_T>(bytes, capacity_ - count_));
    // With 4-byte frames and room for 10 bytes, 8 are taken; the caller learns this from the
    // returned count.
    taken -= taken % frameBytes_;
    Push(static_cast<const UCHAR*>(data), taken);
    KeReleaseSpinLock(&lock_, irql);
    return taken;
}

SIZE_T WaveQueue::Read(VOID* data, SIZE_T bytes) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    ULONG taken = ULONG(std::min<SIZE_T>(bytes, count_));
    taken -= taken % frameBytes_;
    Pop(static_cast<UCHAR*>(data), taken);
    KeReleaseSpinLock(&lock_, irql);
    return taken;
}

void WaveQueue::Restart(ULONG position) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (!capture_)
        stream_->Silence(buffer_, bufferBytes_);
    position_ = position < bufferBytes_ ? position : 0;
    KeReleaseSpinLock(&lock_, irql);
}

void WaveQueue::MoveTo(PUCHAR buffer, ULONG bufferBytes, ULONG position) {
    KIRQL irql;
    KeAcquireSpinLock(&lock_, &irql);
    if (buffer && bufferBytes && (buffer != buffer_ || bufferBytes != bufferBytes_)) {
        buffer_ = buffer;
        bufferBytes_ = bufferBytes;
        position_ = 0;
    }
    // A position outside the buffer is the stream's error: nothing to move.
    if (position >= bufferBytes_) {
        KeReleaseSpinLock(&lock_, irql);
        return;
    }
    // In a 100-byte buffer, going from 90 to 20 moves bytes 90 to 99, then 0 to 19. An equal
    // position counts as no progress.
    const ULONG last = position_;
    if (position > last) {
        MoveRegion(last, position - last);
    } else if (position < last) {
        // The position wrapped: the end of the buffer, then its start.
        MoveRegion(last, bufferBytes_ - last);
        MoveRegion(0, position);
    }
    position_ = position;
    KeReleaseSpinLock(&lock_, irql);
    if (position != last)
        KeSetEvent(&dataMoved_, IO_NO_INCREMENT, FALSE);
}

void WaveQueue::MoveRegion(ULONG offset, ULONG length) {
    PUCHAR region = buffer_ + offset;
    ULONG done;
    if (capture_) {
        done = std::min<ULONG>(length, capacity_ - count_);
        done -= done % frameBytes_;
        Push(region, done);
    } else {
        done = std::min<ULONG>(length, count_);
        Pop(region, done);
        // Silence covers what the queue could not fill, or the stream would replay the previous
        // lap's bytes.
        if (done < length)
            stream_->Silence(region + done, length - done);
    }
    moved_ += done;
    missed_ += length - done;
}
