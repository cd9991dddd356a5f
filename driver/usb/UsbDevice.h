// The kernel driver's view of the USB device: descriptors, configuration,
// pipes, alternate settings and every synchronous request sent down the
// USB stack. Base class of the streaming engine.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

#include "core/Pool.h"
#include "usb/UsbQueue.h"

class IAdapterCommon;

// Most pipes the driver keeps track of.
constexpr ULONG USB_MAX_PIPES = 30;

// Until a firmware-update interface is found its index reads as 3.
constexpr ULONG FIRMWARE_INTERFACE_NONE = 3;

// Descriptor reads: the first try and this many more.
constexpr ULONG DESCRIPTOR_READ_RETRIES = 2;

enum DescriptorRecipient : ULONG {
    DescriptorFromDevice = 0,
    DescriptorFromInterface = 1,
    DescriptorFromEndpoint = 2,
};

class UsbDevice : public PoolObject {
public:
    UsbDevice(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
              PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter);
    virtual ~UsbDevice();

    virtual NTSTATUS Init();

    NTSTATUS SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting);
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE pipe);
    NTSTATUS SubmitUrbSync(PURB urb);
    NTSTATUS SendClassRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                              PVOID data, USHORT length, PUSHORT outLength = nullptr);
    NTSTATUS SetFeatureControl(ULONG selector, LONG value);

    // Audio Class 2.0 clock source, sampling-frequency control.
    NTSTATUS GetSampleRateCur(ULONG* rate);
    NTSTATUS SetSampleRateCur(ULONG rate);
    NTSTATUS GetSampleRateRange();

    bool GetDeviceIds(LONG* vendorId, LONG* productId, LONG* release) const;
    bool HasMidiPipes() const { return bulkInPipe != nullptr || bulkOutPipe != nullptr; }
    bool IsFirmwareUpdateMode() const { return firmwareUpdateMode != 0; }
    ULONG GetFirmwareInterface() const { return firmwareInterface; }

    // Outgoing USB-MIDI event packets wait here for the bulk OUT pipe.
    BOOLEAN QueueMidiOutEvent(ULONG packet);
    BOOLEAN IsMidiOutQueueEmpty();

protected:
    NTSTATUS GetDescriptor(ULONG recipient, UCHAR type, UCHAR index, USHORT languageId,
                           ULONG length, ULONG retries, PVOID* buffer);
    NTSTATUS ReadDescriptors();
    void FindClockSource();
    NTSTATUS BuildInterfaceList(PUSBD_INTERFACE_LIST_ENTRY* list);
    NTSTATUS SelectConfiguration();
    NTSTATUS Unconfigure();
    void FreeInterfaces();
    void AddPipe(PUSBD_PIPE_INFORMATION pipe);
    NTSTATUS SendClockRequest(UCHAR requestType, UCHAR request, PVOID data, USHORT length);

    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT physicalDeviceObject;
    PDEVICE_OBJECT lowerDeviceObject;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;
    USBD_CONFIGURATION_HANDLE configHandle;
    PUSBD_INTERFACE_INFORMATION* interfaces;
    PUSBD_PIPE_INFORMATION pipeTable[USB_MAX_PIPES];
    ULONG pipeCount;
    IAdapterCommon* adapter;
    PUCHAR clockSource;
    USBD_PIPE_HANDLE bulkInPipe;
    USBD_PIPE_HANDLE bulkOutPipe;
    ULONG bulkInMaxPacket;
    ULONG bulkOutMaxPacket;
    UsbQueue midiOutQueue;
    ULONG firmwareUpdateMode;
    ULONG firmwareInterface;
};
