// The system calls of user mode: the only door from the user-mode platform into
// the kernel. They act on the calling thread's process (see ProcessScope) and
// take handles and plain values only, so that they can later travel over a
// connection to a machine daemon unchanged.
#pragma once

#include <wdm.h>

namespace sim {

// Thrown out of a platform wait (SysWaitFor..., SysDelayExecution) of a
// thread whose process was closed: its threads stop where they wait, as a
// killed process's do. Threads made by SysCreateThread end with it; a
// thread that entered a process itself catches it where it entered.
struct ProcessTerminated {};

NTSTATUS SysCreateEvent(PHANDLE handle, ACCESS_MASK access, EVENT_TYPE type, BOOLEAN initialState);
NTSTATUS SysSetEvent(HANDLE handle, PLONG previousState);
NTSTATUS SysResetEvent(HANDLE handle, PLONG previousState);
// Timeout as in KeWaitForSingleObject; the handle needs SYNCHRONIZE access.
NTSTATUS SysWaitForSingleObject(HANDLE handle, PLARGE_INTEGER timeout);
// Like SysWaitForSingleObject for up to MAXIMUM_WAIT_OBJECTS handles: STATUS_WAIT_0 + n
// (the first signalled one) for a wait on any, STATUS_SUCCESS when all are
// signalled for a wait on all, STATUS_TIMEOUT.
NTSTATUS SysWaitForMultipleObjects(ULONG count, const HANDLE* handles, BOOLEAN waitAll,
                                   PLARGE_INTEGER timeout);
NTSTATUS SysClose(HANDLE handle);

// The pseudo handles of the calling process and thread, as user mode knows them.
inline HANDLE SysCurrentProcess() {
    return reinterpret_cast<HANDLE>(LONG_PTR(-1));
}
inline HANDLE SysCurrentThread() {
    return reinterpret_cast<HANDLE>(LONG_PTR(-2));
}

// A user thread of the calling process: it runs `start(parameter)` in that
// process; its handle (SYNCHRONIZE) is signalled when it returns.
typedef ULONG (*SYS_THREAD_START)(PVOID parameter);
NTSTATUS SysCreateThread(PHANDLE handle, SYS_THREAD_START start, PVOID parameter, PULONG threadId);
// STATUS_PENDING while the thread runs, else what its start routine returned.
NTSTATUS SysGetExitCodeThread(HANDLE thread, PULONG exitCode);
ULONG SysGetCurrentThreadId();
ULONG SysGetCurrentProcessId();
// Scheduling priorities are recorded, not acted on: one thread runs at a time.
NTSTATUS SysSetThreadPriority(HANDLE thread, LONG priority);
NTSTATUS SysGetThreadPriority(HANDLE thread, PLONG priority);
NTSTATUS SysSetPriorityClass(HANDLE process, ULONG priorityClass);
NTSTATUS SysGetPriorityClass(HANDLE process, PULONG priorityClass);
NTSTATUS SysSetProcessPriorityBoost(HANDLE process, BOOLEAN disable);
NTSTATUS SysGetProcessPriorityBoost(HANDLE process, PBOOLEAN disabled);

// Sleeps that long (relative, 100 ns units as in KeDelayExecutionThread).
NTSTATUS SysDelayExecution(PLARGE_INTEGER interval);
// The machine's performance counter (100 ns ticks since boot) and its frequency.
NTSTATUS SysQueryPerformanceCounter(PLARGE_INTEGER counter, PLARGE_INTEGER frequency);

// Opens a device through a user-mode path, \\?\<link>\<rest> or \\.\<link>\<rest>
// (see Kernel::CreateSymbolicLink): a file object whose FileName is \<rest> (empty
// without one) goes to the top of the device's stack with IRP_MJ_CREATE; the
// handle exists only when the driver accepts it. Closing the last handle sends
// IRP_MJ_CLEANUP, and the file object's last reference IRP_MJ_CLOSE.
NTSTATUS SysCreateFile(PHANDLE handle, PCWSTR path, ACCESS_MASK access);
// IRP_MJ_DEVICE_CONTROL with the file object, to the top of its device's stack,
// with the buffers as the code's transfer method asks (METHOD_NEITHER: the
// caller's buffers as Type3InputBuffer and UserBuffer). Returns the request's
// status; bytesReturned receives IoStatus.Information.
NTSTATUS SysDeviceIoControl(HANDLE file, ULONG ioControlCode, PVOID inputBuffer,
                            ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                            PULONG bytesReturned);

} // namespace sim
