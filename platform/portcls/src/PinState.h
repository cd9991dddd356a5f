// What the pins of every port share of their connection state: the property
// of a pin's request, and the state walked one step at a time.
#pragma once

#include <ks.h>
#include <wdm.h>

// The KSPROPERTY at the start of a pin's IOCTL_KS_PROPERTY; false when the
// request carries none.
inline bool ReadPinProperty(PIRP irp, KSPROPERTY* property) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    irp->IoStatus.Information = 0;
    if (!input || stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(KSPROPERTY))
        return false;
    RtlCopyMemory(property, input, sizeof(*property));
    return true;
}

inline bool IsConnectionState(const KSPROPERTY& property) {
    return IsEqualGUID(property.Set, KSPROPSETID_Connection) &&
           property.Id == KSPROPERTY_CONNECTION_STATE;
}

// One state at a time, as a stream expects: STOP, ACQUIRE, PAUSE, RUN and
// back; `step(from, to)` makes each step. A refused step ends the walk in
// the last state reached, with its status.
template <class Step> NTSTATUS WalkPinState(KSSTATE* state, KSSTATE target, Step step) {
    while (*state != target) {
        const KSSTATE next = KSSTATE(*state < target ? *state + 1 : *state - 1);
        const NTSTATUS status = step(*state, next);
        if (!NT_SUCCESS(status))
            return status;
        *state = next;
    }
    return STATUS_SUCCESS;
}

// KSPROPERTY_CONNECTION_STATE (`property`) on a pin in `*state`: GET
// answers it, SET walks to the state asked for. Any other verb is
// STATUS_NOT_FOUND.
template <class Step>
NTSTATUS ServeConnectionState(PIRP irp, const KSPROPERTY& property, KSSTATE* state, Step step) {
    const ULONG valueSize =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    const PVOID value = irp->UserBuffer;
    const bool get = property.Flags == KSPROPERTY_TYPE_GET;
    if (!get && property.Flags != KSPROPERTY_TYPE_SET)
        return STATUS_NOT_FOUND;
    if (!value || valueSize < sizeof(KSSTATE))
        return STATUS_BUFFER_TOO_SMALL;
    if (get) {
        RtlCopyMemory(value, state, sizeof(*state));
        irp->IoStatus.Information = sizeof(*state);
        return STATUS_SUCCESS;
    }
    ULONG target;
    RtlCopyMemory(&target, value, sizeof(target));
    if (target > KSSTATE_RUN)
        return STATUS_INVALID_PARAMETER;
    return WalkPinState(state, KSSTATE(target), step);
}
