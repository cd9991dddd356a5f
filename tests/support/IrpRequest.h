// Sends one request, in an IRP of its own, to the top of a device stack, as
// the system does, and reports how the stack completed it.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

struct Reply {
    NTSTATUS status;
    ULONG_PTR information; // the bytes returned
};

namespace irprequest {
inline NTSTATUS KeepIrp(PDEVICE_OBJECT, PIRP, PVOID) {
    return STATUS_MORE_PROCESSING_REQUIRED;
}
} // namespace irprequest

// `fill` sets up the IRP and its stack location. The stack completes the
// request before the call returns.
template <class Fill> Reply SendIrp(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, Fill fill) {
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    fill(irp, stack);
    IoSetCompletionRoutine(irp, irprequest::KeepIrp, nullptr, TRUE, TRUE, TRUE);
    const NTSTATUS returned = IoCallDriver(top, irp);
    const Reply reply{irp->IoStatus.Status, irp->IoStatus.Information};
    EXPECT_EQ(returned, reply.status);
    IoFreeIrp(irp);
    return reply;
}
