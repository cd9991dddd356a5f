// What the user-mode libraries keep per thread and per process. Simulated
// processes share this address space, so the state is keyed by the ids the
// kernel gives; one lock guards it (a platform wait is never made under it).
#pragma once

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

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

// The ANSI code page is Latin-1: each byte is the UTF-16 code unit of the
// same value; a unit beyond it becomes '?'.
inline std::u16string Widen(std::string_view text) {
    std::u16string wide;
    for (char c : text)
        wide.push_back(char16_t(static_cast<unsigned char>(c)));
    return wide;
}

inline std::string Narrow(std::u16string_view text) {
    std::string narrow;
    for (char16_t c : text)
        narrow.push_back(c > 0xFF ? '?' : char(c));
    return narrow;
}

} // namespace sim::user
