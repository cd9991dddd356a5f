// What the driver's view of the USB device keeps and its tests check: the
// configuration, the pipes, the clock source and the bulk transport. The
// class names this probe as its friend; the references read and write the
// device object itself.
#pragma once

#include "usb/UsbDevice.h"

struct UsbDeviceProbe {
    explicit UsbDeviceProbe(UsbDevice& device)
        : pipeTable(device.pipeTable), pipeCount(device.pipeCount),
          bulkInMaxPacket(device.bulkInMaxPacket), bulkInPipe(device.bulkInPipe),
          bulkOutMaxPacket(device.bulkOutMaxPacket), bulkOutPipe(device.bulkOutPipe),
          clockSource(device.clockSource), configDescriptor(device.configDescriptor),
          configHandle(device.configHandle), interfaces(device.interfaces), midiIn(device.midiIn),
          midiOut(device.midiOut) {}

    PUSBD_PIPE_INFORMATION (&pipeTable)[USB_MAX_PIPES];
    ULONG& pipeCount;
    ULONG& bulkInMaxPacket;
    USBD_PIPE_HANDLE& bulkInPipe;
    ULONG& bulkOutMaxPacket;
    USBD_PIPE_HANDLE& bulkOutPipe;
    PUCHAR& clockSource;
    PUSB_CONFIGURATION_DESCRIPTOR& configDescriptor;
    USBD_CONFIGURATION_HANDLE& configHandle;
    PUSBD_INTERFACE_INFORMATION*& interfaces;
    BulkPipe*& midiIn;
    BulkPipe*& midiOut;
};
