#include "usb/Ring.h"
#include "core/Compare.h"

#include "core/Pool.h"

namespace {

constexpr ULONG RING_MAX_HALF = 0x7FFFFFFF; // 2 x n bytes must fit the ULONG size
// How far the reads may move into the storage before a short content is
// moved back to its start.
constexpr ULONG REWIND_BYTES = 65536;

} // namespace

RingResult Ring::Allocate(ULONG n) {
    if (n == 0 || n > RING_MAX_HALF)
        return RING_BAD_ARGUMENT;
    Free();
    const ULONG bytes = 2 * n;
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_DRIVER));
    if (!block)
        return RING_NO_MEMORY;
    storage = block;
    size = bytes;
    readPos = writePos = storage;
    fill = 0;
    return RING_SUCCESS;
}

void Ring::Free() {
    if (storage)
        ExFreePool(storage);
    storage = readPos = writePos = nullptr;
    size = fill = 0;
}

RingResult Ring::Reset() {
    readPos = writePos = storage;
    fill = 0;
    return RING_SUCCESS;
}

RingResult Ring::Write(const void* data, ULONG n) {
    if (!data || n == 0 || !storage)
        return RING_BAD_ARGUMENT;
    if (size - fill < n)
        return RING_NO_ROOM;
    auto* bytes = static_cast<const UCHAR*>(data);
    if (readPos <= writePos) {
        // Free space runs from writePos to the end, then from storage to readPos.
        const ULONG first = Smaller(n, ULONG(End() - writePos));
        const ULONG rest = n - first;
        if (rest > ULONG(readPos - storage))
            return RING_WRITE_INCONSISTENT;
        RtlCopyMemory(writePos, bytes, first);
        writePos += first;
        if (rest) {
            RtlCopyMemory(storage, bytes + first, rest);
            writePos = storage + rest;
        }
    } else {
        if (n > ULONG(readPos - writePos))
            return RING_WRITE_INCONSISTENT;
        RtlCopyMemory(writePos, bytes, n);
        writePos += n;
    }
    fill += n;
    return RING_SUCCESS;
}

RingResult Ring::Read(void* destination, ULONG n) {
    if (!destination || n == 0 || !storage)
        return RING_BAD_ARGUMENT;
    if (fill < n)
        return RING_NO_ROOM;
    auto* bytes = static_cast<PUCHAR>(destination);
    if (readPos < writePos) {
        if (n > ULONG(writePos - readPos))
            return RING_READ_INCONSISTENT;
        RtlCopyMemory(bytes, readPos, n);
        readPos += n;
    } else {
        // Content runs from readPos to the end, then from storage to writePos;
        // equal positions here mean a full ring.
        const ULONG first = Smaller(n, ULONG(End() - readPos));
        const ULONG rest = n - first;
        if (rest > ULONG(writePos - storage))
            return RING_READ_INCONSISTENT;
        RtlCopyMemory(bytes, readPos, first);
        readPos += first;
        if (rest) {
            RtlCopyMemory(bytes + first, storage, rest);
            readPos = storage + rest;
        }
    }
    fill -= n;
    Rewind();
    return RING_SUCCESS;
}

// A ring far larger than what it holds would otherwise walk through all of its
// storage, every write into memory long out of cache. The content keeps its
// order and the free space its size, so nothing else changes.
void Ring::Rewind() {
    if (fill == 0) {
        readPos = writePos = storage;
        return;
    }
    const ULONG passed = ULONG(readPos - storage);
    if (passed < REWIND_BYTES || readPos >= writePos || fill > passed)
        return;
    RtlCopyMemory(storage, readPos, fill);
    readPos = storage;
    writePos = storage + fill;
}

RingResult Ring::OverwritePending(const void* data, ULONG n) {
    if (n != fill)
        return RING_BAD_ARGUMENT;
    if (n == 0)
        return RING_SUCCESS; // nothing stored, nothing to replace
    if (!data)
        return RING_BAD_ARGUMENT;
    // Walk the content as Read would, without moving anything.
    auto* bytes = static_cast<const UCHAR*>(data);
    const ULONG first = Smaller(n, ULONG(End() - readPos));
    RtlCopyMemory(readPos, bytes, first);
    RtlCopyMemory(storage, bytes + first, n - first);
    return RING_SUCCESS;
}
