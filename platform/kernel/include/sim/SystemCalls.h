// The system calls of user mode: the only door from the user-mode platform into
// the kernel. They act on the calling thread's process (see ProcessScope) and
// take handles and plain values only, so that they can later travel over a
// connection to a machine daemon unchanged.
#pragma once

#include <wdm.h>

namespace sim {

NTSTATUS SysCreateEvent(PHANDLE handle, ACCESS_MASK access, EVENT_TYPE type, BOOLEAN initialState);
NTSTATUS SysSetEvent(HANDLE handle, PLONG previousState);
NTSTATUS SysResetEvent(HANDLE handle, PLONG previousState);
// Timeout as in KeWaitForSingleObject; the handle needs SYNCHRONIZE access.
NTSTATUS SysWaitForSingleObject(HANDLE handle, PLARGE_INTEGER timeout);
NTSTATUS SysClose(HANDLE handle);

} // namespace sim
