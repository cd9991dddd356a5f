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
