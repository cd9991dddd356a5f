// Internal device-control codes a function driver sends to the USB bus driver
// beneath it (IRP_MJ_INTERNAL_DEVICE_CONTROL).
#pragma once

// CTL_CODE(FILE_DEVICE_USB, function, METHOD_NEITHER, FILE_ANY_ACCESS)
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013

// Bits of the ULONG that IOCTL_INTERNAL_USB_GET_PORT_STATUS writes to Argument1.
#define USBD_PORT_ENABLED 0x00000001
#define USBD_PORT_CONNECTED 0x00000002
