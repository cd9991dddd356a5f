// The kernel driver's view of the USB device: descriptors, configuration,
// pipes, alternate settings and every synchronous request sent down the
// USB stack. Base class of the streaming engine.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdlib.h>

#include "core/Pool.h"
#include "usb/UsbQueue.h"

struct IAdapterCommon;
class UsbDevice;

// USB-MIDI bulk transport: transfers per direction, the OUT slice of each
// (one event packet), and the polling interval of MIDI OUT.
constexpr ULONG MIDI_TRANSFERS = 4;
constexpr ULONG MIDI_OUT_TRANSFER_BYTES = 4;
constexpr LONGLONG MIDI_OUT_FIRST_POLL = -10000; // 1 ms, relative
constexpr LONGLONG MIDI_OUT_POLL = -2000;        // 200 us, relative
// An IN transfer that fails this often in a row retires instead of
// resubmitting at once for ever.
constexpr ULONG MIDI_IN_FAILURE_LIMIT = 8;

enum BulkPipeKind : ULONG {
    BulkPipeOut = 0,
    BulkPipeIn = 1,
};

struct BulkPipe;

// One bulk transfer of a pipe: its IRP and URB are built once and reused.
struct BulkTransfer : public PoolObject {
    BulkPipe* owner;
    volatile LONG busy; // OUT: claimed for sending until its completion
    ULONG index;
    PIRP irp;
    PURB urb;
    PUCHAR buffer; // slice of the pipe's buffer
    ULONG length;
    ULONG failures; // IN: failed completions in a row
};

struct BulkPipe : public PoolObject {
    ULONG kind;
    volatile LONG pending;  // handed to the USB stack and not yet completed
    volatile LONG stopping; // its transfers are being taken back
    KEVENT drained;         // pending reached 0
    PUCHAR buffer;          // one block for the transfers' slices
    ULONG bufferSize;
    UsbDevice* owner;
    USBD_PIPE_HANDLE pipe;
    BulkTransfer* transfers[MIDI_TRANSFERS];
};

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
    // Whether the hub still sees the device on its port.
    bool IsConnected();
    // `urb` on the driver's own `irp`, reused from a clean state, with
    // `completion` (context `context`) called on success, error and cancel.
    NTSTATUS SubmitUrbAsync(PIRP irp, PURB urb, PIO_COMPLETION_ROUTINE completion, PVOID context);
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
    bool HasClockSource() const { return clockSource != nullptr; }
    // Whether the interface's alternate setting has an isochronous endpoint.
    bool HasStreamingEndpoint(UCHAR interfaceNumber, UCHAR alternateSetting) const;
    ULONG GetFirmwareInterface() const { return firmwareInterface; }

    // Outgoing USB-MIDI event packets wait here for the bulk OUT pipe.
    BOOLEAN QueueMidiOutEvent(ULONG packet);
    BOOLEAN IsMidiOutQueueEmpty();

    // The USB-MIDI bulk transport (UsbDeviceMidi.cpp), at PASSIVE_LEVEL
    // under the adapter's mutex: created and started IN first, then OUT;
    // stopped and freed OUT first.
    NTSTATUS CreateMidiIn();
    NTSTATUS StartMidiIn();
    NTSTATUS CreateMidiOut();
    NTSTATUS StartMidiOut();
    NTSTATUS StopMidiOut();
    void FreeMidiOut();
    NTSTATUS StopMidiIn();
    void FreeMidiIn();

protected:
    // What the streaming engine built on this class works with.
    PDEVICE_OBJECT lowerDeviceObject;
    PUSB_DEVICE_DESCRIPTOR deviceDescriptor;
    PUSBD_PIPE_INFORMATION pipeTable[USB_MAX_PIPES];
    ULONG pipeCount;
    IAdapterCommon* adapter;

private:
    // The driver's tests check the descriptors, pipes and bulk transport kept here.
    friend struct UsbDeviceProbe;

    // An internal USB request down the stack, waited for.
    NTSTATUS SendInternalRequest(ULONG ioControlCode, PVOID argument);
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

    BulkPipe* CreateBulkPipe(ULONG kind, USBD_PIPE_HANDLE pipe, ULONG sliceBytes);
    static void FreeBulkPipe(BulkPipe* pipe);
    NTSTATUS SubmitBulk(BulkTransfer* transfer, ULONG bytes, PIO_COMPLETION_ROUTINE completion);
    NTSTATUS SubmitMidiIn(BulkTransfer* transfer);
    void SendNextMidiOutEvent();
    void DispatchMidiInEvents(const UCHAR* buffer, ULONG length);
    static NTSTATUS StopBulkPipe(BulkPipe* pipe);
    static KDEFERRED_ROUTINE OnMidiOutTimer;
    static IO_COMPLETION_ROUTINE OnMidiOutComplete;
    static IO_COMPLETION_ROUTINE OnMidiInComplete;

    PDEVICE_OBJECT deviceObject;
    PDEVICE_OBJECT physicalDeviceObject;
    PUSB_CONFIGURATION_DESCRIPTOR configDescriptor;
    USBD_CONFIGURATION_HANDLE configHandle;
    PUSBD_INTERFACE_INFORMATION* interfaces;
    PUCHAR clockSource;
    USBD_PIPE_HANDLE bulkInPipe;
    USBD_PIPE_HANDLE bulkOutPipe;
    ULONG bulkInMaxPacket;
    ULONG bulkOutMaxPacket;
    UsbQueue midiOutQueue;
    BulkPipe* midiOut;
    BulkPipe* midiIn;
    KDPC midiOutDpc;
    KTIMER midiOutTimer;
    volatile LONG midiOutRunning;
    ULONG firmwareUpdateMode;
    ULONG firmwareInterface;
};
