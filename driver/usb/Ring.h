// Byte ring with an explicit fill count, which tells a full ring from an empty
// one when both positions meet. No lock: the engine calls it under its own.
#pragma once

#include <wdm.h>

// Results of the ring's operations.
enum RingResult : ULONG {
    RING_SUCCESS = 0,
    RING_NO_MEMORY = 1,
    // A null buffer, a zero length, no storage, or an overwrite of another length.
    RING_BAD_ARGUMENT = 2,
    // Write: not enough free space. Read: not enough bytes stored.
    RING_NO_ROOM = 3,
    // The positions disagree with the fill count; nothing was written or read.
    RING_WRITE_INCONSISTENT = 4,
    RING_READ_INCONSISTENT = 5,
};

class Ring {
public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    virtual ~Ring() { Free(); }

    // Replaces the storage with 2 x n bytes and empties the ring. No byte is
    // read before it is written, so the storage is never cleared.
    RingResult Allocate(ULONG n);
    void Free();
    // Empties the ring.
    RingResult Reset();

    RingResult Write(const void* data, ULONG n);
    RingResult Read(void* destination, ULONG n);
    // Replaces the stored bytes in place; n must be the fill count.
    RingResult OverwritePending(const void* data, ULONG n);

    ULONG GetFill() const { return fill; }

private:
    PUCHAR End() const { return storage + size; }
    // After a read: the content back at the start of the storage where that
    // is cheap (an empty ring, or a short content far along).
    void Rewind();

    PUCHAR storage = nullptr;
    ULONG size = 0;
    // Both lie within [storage, End()]; a position resting at End() wraps on
    // the next operation.
    PUCHAR readPos = nullptr;
    PUCHAR writePos = nullptr;
    ULONG fill = 0;
};
