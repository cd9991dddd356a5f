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
