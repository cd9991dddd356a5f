// Holds a kernel mutex for a scope.
#pragma once

#include <wdm.h>

class MutexHold {
public:
    explicit MutexHold(KMUTEX* mutex) : mutex_(mutex) {
        // Waits without a timeout, so the caller must run below DISPATCH_LEVEL. The owning thread
        // may nest holds.
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHold() { KeReleaseMutex(mutex_, FALSE); }
    // A copy would release the mutex twice.
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    KMUTEX* mutex_;
};
