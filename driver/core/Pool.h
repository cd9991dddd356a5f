// Pool tags of the kernel driver and the base of its heap objects.
#pragma once

#include <wdm.h>

// Tags read as text in a pool dump: the first character is the lowest byte.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}

constexpr ULONG POOL_TAG_DRIVER = MakePoolTag('M', 't', 'd', 'r');      // the driver's own blocks
constexpr ULONG POOL_TAG_PORTCLASS = MakePoolTag('P', 'c', 'C', 'r');   // adapter and miniports
constexpr ULONG POOL_TAG_MIDI_STREAM = MakePoolTag('P', 'c', 'N', 'w'); // MIDI streams

// A zeroed block of non-paged pool under the driver's own tag, or null.
template <typename T> T* AllocateZeroed(SIZE_T bytes) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_DRIVER);
    if (p)
        RtlZeroMemory(p, bytes);
    return static_cast<T*>(p);
}

// Heap objects of the driver live in non-paged pool and are created with
// new (NonPagedPool, tag) T(...); delete returns them to the pool.
class PoolObject {
public:
    // noexcept: a failed allocation yields null and no constructor runs.
    static void* operator new(size_t size, POOL_TYPE poolType, ULONG tag) noexcept {
        void* p = ExAllocatePoolWithTag(poolType, size, tag);
        if (p)
            RtlZeroMemory(p, size);
        return p;
    }
    static void operator delete(void* p) noexcept {
        if (p)
            ExFreePool(p);
    }
    static void operator delete(void* p, POOL_TYPE, ULONG) noexcept {
        if (p)
            ExFreePool(p);
    }
};
