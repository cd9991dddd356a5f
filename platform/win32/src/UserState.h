// What the user-mode libraries keep per thread and per process. Simulated
// processes share this address space, so the state is keyed by the ids the
// kernel gives; one lock guards it (a platform wait is never made under it).
#pragma once

#include <windows.h>

#include <map>
#include <mutex>

namespace sim::user {

std::mutex& StateLock();

// The calling thread's last-error value.
void SetThreadError(DWORD error);
DWORD ThreadError();

// Maps an NTSTATUS from a system call to the Win32 error a caller sees.
DWORD ErrorFromStatus(NTSTATUS status);
// Sets the last error from the status; returns whether the call succeeded.
bool Succeeded(NTSTATUS status);

// Relative time-out in 100 ns units for a wait of `milliseconds` (INFINITE: none).
LARGE_INTEGER* TimeoutFor(DWORD milliseconds, LARGE_INTEGER* storage);

// A handle being closed leaves the table of mutex names.
void ForgetMutexHandle(HANDLE handle);

} // namespace sim::user
