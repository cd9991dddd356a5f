// The isochronous streaming engine: two transfers in flight each way,
// resubmitted from their completion routines; captured bytes go to the
// capture ring, and whenever the playback ring runs short the adapter runs
// one period. The device's clock paces everything through implicit feedback.
#pragma once

#include "usb/FeedbackQueue.h"
#include "usb/Ring.h"
#include "usb/UsbDevice.h"

class UsbVda : public UsbDevice {
public:
    UsbVda(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
           PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter);
    ~UsbVda() override;

    NTSTATUS Init() override;
    NTSTATUS Configure();
    NTSTATUS SelectStreamingInterfaces();
    NTSTATUS DeselectStreamingInterfaces();
    NTSTATUS StartStreams();
    NTSTATUS StopStreams();
    void UpdateOutputPeriod();

    // Outgoing USB-MIDI event packets wait here for the bulk OUT pipe.
    BOOLEAN QueueMidiOutEvent(ULONG packet);
    BOOLEAN IsMidiOutQueueEmpty();

    // The engine's private state follows (transfer queues, buffers, rings,
    // feedback queue, stop time-out).
};
