// The IRP status the USB stack completes a request with, for its USB status.
#pragma once

#include <usb.h>
#include <wdm.h>

namespace sim::usb {

// Several USB statuses share one IRP status, so the USB status cannot be recovered from the
// result.
constexpr NTSTATUS IrpStatusFor(USBD_STATUS status) {
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case USBD_STATUS_CANCELED:
        return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
        return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
        return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_NOT_SUPPORTED:
        return STATUS_NOT_SUPPORTED;
    case USBD_STATUS_ERROR_BUSY:
        return STATUS_DEVICE_BUSY;
    // Requests refused as malformed all look the same to the IRP's owner; the URB status tells
    // them apart.
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_START_FRAME:
        return STATUS_INVALID_PARAMETER;
    default:
        // `USBD_SUCCESS` tests the sign: a stall, whose top bits are set, is negative and becomes
        // `STATUS_UNSUCCESSFUL`.
        return USBD_SUCCESS(status) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    }
}

} // namespace sim::usb
