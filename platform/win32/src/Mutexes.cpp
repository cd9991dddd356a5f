// kernel32's mutexes, which the programs use by name to run once per machine. A name lives as
// long as a handle to it is open; a second CreateMutexA of a live name answers
// ERROR_ALREADY_EXISTS with a handle of its own.
#include "UserState.h"

#include <sim/SystemCalls.h>

#include <algorithm>
#include <string>
#include <vector>

namespace sim::user {

namespace {

struct NamedHandle {
    std::string name;
    ULONG process;
    HANDLE handle;
};

std::vector<NamedHandle>& Names() {
    static std::vector<NamedHandle> names;
    return names;
}

} // namespace

void ForgetMutexHandle(HANDLE handle) {
    const ULONG process = SysGetCurrentProcessId();
    std::lock_guard guard(StateLock());
    std::erase_if(Names(),
                  [&](const NamedHandle& n) { return n.handle == handle && n.process == process; });
}

} // namespace sim::user

using namespace sim;
using namespace sim::user;

// The object is an auto-reset event: signalled when free, taken by a wait, set again by
// ReleaseMutex. Ownership by thread and recursion are not offered.
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
    HANDLE handle = nullptr;
    if (!Succeeded(SysCreateEvent(&handle, EVENT_ALL_ACCESS, SynchronizationEvent,
                                  initialOwner ? FALSE : TRUE)))
        return nullptr;
    if (!name) {
        SetThreadError(ERROR_SUCCESS);
        return handle;
    }
    bool exists;
    {
        std::lock_guard guard(StateLock());
        exists = std::any_of(Names().begin(), Names().end(),
                             [&](const NamedHandle& n) { return n.name == name; });
        Names().push_back({name, SysGetCurrentProcessId(), handle});
    }
    SetThreadError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
    return Succeeded(SysSetEvent(mutex, nullptr));
}
