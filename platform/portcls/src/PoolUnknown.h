// The framework's own COM objects live in non-paged pool under a tag of the
// framework: they start with one reference and the last Release destroys the
// object and frees its block.
#pragma once

#include <wdm.h>

#include <new>

template <class Self, ULONG Tag> class PoolUnknown {
public:
    // A block of sizeof(Self) + extraBytes with the object built at its start;
    // null when the pool is exhausted.
    template <class... Args> static Self* New(ULONG extraBytes, Args&&... args) {
        PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(Self) + extraBytes, Tag);
        if (!memory)
            return nullptr;
        return new (memory) Self(static_cast<Args&&>(args)...);
    }

protected:
    ULONG AddReference() { return ULONG(InterlockedIncrement(&refs_)); }
    ULONG ReleaseReference() {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            Self* self = static_cast<Self*>(this);
            self->~Self();
            ExFreePoolWithTag(self, Tag);
        }
        return ULONG(left);
    }

private:
    LONG refs_ = 1;
};

// The AddRef and Release of a class over PoolUnknown.
#define DECLARE_POOL_UNKNOWN_REFERENCES()                                                          \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return AddReference();                                                                     \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return ReleaseReference();                                                                 \
    }
