// The tests' own pool blocks, under one tag, so that the leak check names
// them: test objects of COM shape are built in pool as drivers build theirs.
#pragma once

#include <wdm.h>

#include <new>
#include <utility>

constexpr ULONG kTestTag = 0x74736554; // "Test"

template <class T, class... Args> T* NewInPool(Args&&... args) {
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(T), kTestTag);
    return memory ? new (memory) T(std::forward<Args>(args)...) : nullptr;
}

template <class T> void DeleteFromPool(T* object) {
    object->~T();
    ExFreePoolWithTag(object, kTestTag);
}

// The reference count of a test object of COM shape built with NewInPool: it
// starts at one, and the last Release destroys the object.
template <class Self> class PoolRefCount {
protected:
    ULONG AddReference() { return ULONG(++refs_); }
    ULONG ReleaseReference() {
        const LONG left = --refs_;
        if (left == 0)
            DeleteFromPool(static_cast<Self*>(this));
        return ULONG(left);
    }

private:
    LONG refs_ = 1;
};

// The AddRef and Release of a class over PoolRefCount.
#define DECLARE_TEST_REFERENCES()                                                                  \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return AddReference();                                                                     \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return ReleaseReference();                                                                 \
    }
