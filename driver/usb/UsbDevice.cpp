// UsbDevice: the device's descriptors, its configuration, interfaces and
// pipes, and the URBs sent synchronously down the stack. The Audio Class
// requests (clock source, sampling frequency, feature units) are in
// UsbDeviceAudioControl.cpp.
#include "usb/UsbDevice.h"

#include <usbioctl.h>

namespace {

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE_ID = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE_ID = 2;
// This is the fixed part of a configuration descriptor. It already contains wTotalLength, so
// reading these bytes alone tells how long the full read must be.
constexpr ULONG CONFIGURATION_HEADER_BYTES = 9;

// Firmware-update interface (device firmware upgrade class).
constexpr UCHAR FIRMWARE_UPDATE_CLASS = 0xFE;
constexpr UCHAR FIRMWARE_UPDATE_SUBCLASS = 0x01;

// Bit 7 of an endpoint address gives the direction: 0x81 is IN endpoint 1, 0x01 is OUT endpoint 1.
constexpr UCHAR ENDPOINT_DIRECTION_IN = 0x80;

// Sizes of the requests whose form is shorter than the full structure.
constexpr USHORT UNCONFIGURE_REQUEST_BYTES = 40;
// The structure declares one element in Pipes, so its sizeof would count a pipe too many. The
// offset of Pipes is the size without any, to which the caller adds the real number.
constexpr ULONG INTERFACE_INFORMATION_HEADER_BYTES =
    FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);

// Class 0xFE is shared by several application-specific functions, so the subclass must match as
// well.
bool IsFirmwareUpdateInterface(const USBD_INTERFACE_INFORMATION* info) {
    return info->Class == FIRMWARE_UPDATE_CLASS && info->SubClass == FIRMWARE_UPDATE_SUBCLASS;
}

} // namespace

UsbDevice::UsbDevice(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
                     PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter)
    : lowerDeviceObject(lowerDeviceObject), deviceDescriptor(nullptr), pipeTable{}, pipeCount(0),
      adapter(adapter), deviceObject(deviceObject), physicalDeviceObject(physicalDeviceObject),
      configDescriptor(nullptr), configHandle(nullptr), interfaces(nullptr), clockSource(nullptr),
      bulkInPipe(nullptr), bulkOutPipe(nullptr), bulkInMaxPacket(0), bulkOutMaxPacket(0),
      midiOut(nullptr), midiIn(nullptr), midiOutRunning(0), firmwareUpdateMode(0),
      firmwareInterface(FIRMWARE_INTERFACE_NONE) {
    // The DPC gets this object as its context, so the object must stay at its address and outlive
    // the timer. Both are only initialised here; nothing is armed yet.
    KeInitializeDpc(&midiOutDpc, OnMidiOutTimer, this);
    KeInitializeTimer(&midiOutTimer);
}

UsbDevice::~UsbDevice() {
    // Nothing of the MIDI transport may still run: its timer and
    // completions point here.
    StopMidiOut();
    FreeMidiOut();
    StopMidiIn();
    FreeMidiIn();
    // Interface records are counted through configDescriptor, so this call and the next must come
    // before the descriptor is freed.
    Unconfigure();
    // Unconfigure returns early, keeping the interfaces, when it cannot allocate its URB. This
    // call covers that case and finds nothing left to free otherwise.
    FreeInterfaces();
    if (configDescriptor) {
        ExFreePool(configDescriptor);
        configDescriptor = nullptr;
        clockSource = nullptr;
    }
    if (deviceDescriptor) {
        ExFreePool(deviceDescriptor);
        deviceDescriptor = nullptr;
    }
}

// The order is fixed: selecting a configuration reads the descriptor that ReadDescriptors stores.
// A failure midway undoes nothing here; what was already stored stays with the object until the
// destructor releases it.
NTSTATUS UsbDevice::Init() {
    NTSTATUS status = ReadDescriptors();
    if (!NT_SUCCESS(status))
        return status;
    return SelectConfiguration();
}

NTSTATUS UsbDevice::SubmitUrbSync(PURB urb) {
    return SendInternalRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, urb);
}

// Asks the port below for its status. A request that fails counts as not connected, so false does
// not prove that the device was unplugged.
bool UsbDevice::IsConnected() {
    ULONG portStatus = 0;
    return NT_SUCCESS(SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &portStatus)) &&
           (portStatus & USBD_PORT_CONNECTED) != 0;
}

// Sends one internal control request down the stack and blocks until it completes, which requires
// PASSIVE_LEVEL. The I/O manager frees the IRP on completion, so no path here does.
NTSTATUS UsbDevice::SendInternalRequest(ULONG ioControlCode, PVOID argument) {
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, lowerDeviceObject, nullptr, 0, nullptr,
                                             0, TRUE, &event, &ioStatus);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;

    // Internal USB requests take their argument from the stack location of the driver below, not
    // from the IRP's buffers: the URB for a submit, the address of the result for a port status.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;

    NTSTATUS status = IoCallDriver(lowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        // The event and ioStatus live on this stack and are written at completion. The wait
        // therefore has no timeout and is not alertable; returning early would let the completion
        // write into a dead frame.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

// Reads one descriptor of exactly length bytes, trying up to retries + 1 times, so 0 still makes
// one attempt. On success the caller owns *buffer and frees it with ExFreePool. On failure *buffer
// is null, except for an unknown recipient, where it is left untouched.
NTSTATUS UsbDevice::GetDescriptor(ULONG recipient, UCHAR type, UCHAR index, USHORT languageId,
                                  ULONG length, ULONG retries, PVOID* buffer) {
    USHORT function;
    switch (recipient) {
    case DescriptorFromDevice:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        break;
    case DescriptorFromInterface:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE;
        break;
    case DescriptorFromEndpoint:
        function = URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT;
        break;
    default:
        return STATUS_INVALID_PARAMETER;
    }

    *buffer = nullptr;
    PUCHAR result = AllocateZeroed<UCHAR>(length);
    if (!result)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* urb =
        AllocateZeroed<_URB_CONTROL_DESCRIPTOR_REQUEST>(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    if (!urb) {
        ExFreePool(result);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = STATUS_DEVICE_DATA_ERROR;
    for (ULONG attempt = 0; attempt <= retries; ++attempt) {
        // The URB is rebuilt for each attempt because the stack writes into it:
        // TransferBufferLength comes back as the number of bytes transferred, and reusing that
        // would shorten the next request.
        RtlZeroMemory(urb, sizeof(*urb));
        urb->Hdr.Length = sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
        urb->Hdr.Function = function;
        urb->TransferBuffer = result;
        urb->TransferBufferLength = length;
        urb->Index = index;
        urb->DescriptorType = type;
        urb->LanguageId = languageId;

        status = SubmitUrbSync(reinterpret_cast<PURB>(urb));
        if (NT_SUCCESS(status)) {
            // A short answer or one of another type is as bad as a failed request.
            if (urb->TransferBufferLength == length && length >= 2 && result[1] == type)
                break;
            status = STATUS_DEVICE_DATA_ERROR;
        }
    }

    ExFreePool(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(result);
        return status;
    }
    *buffer = result;
    return status;
}

// Reads the device descriptor, then the configuration descriptor in two steps, since its length is
// known only from its own header. With a wTotalLength of 200, the first read takes 9 bytes and the
// second all 200.
NTSTATUS UsbDevice::ReadDescriptors() {
    PVOID buffer = nullptr;
    NTSTATUS status =
        GetDescriptor(DescriptorFromDevice, USB_DEVICE_DESCRIPTOR_TYPE_ID, 0, 0,
                      sizeof(USB_DEVICE_DESCRIPTOR), DESCRIPTOR_READ_RETRIES, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    deviceDescriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(buffer);

    status = GetDescriptor(DescriptorFromDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE_ID, 0, 0,
                           CONFIGURATION_HEADER_BYTES, DESCRIPTOR_READ_RETRIES, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    ULONG totalLength = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength;
    ExFreePool(buffer);
    // A total shorter than the header itself is malformed, and a read of that size could not hold
    // the fields used later.
    if (totalLength < CONFIGURATION_HEADER_BYTES)
        return STATUS_DEVICE_DATA_ERROR;

    status = GetDescriptor(DescriptorFromDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE_ID, 0, 0,
                           totalLength, DESCRIPTOR_READ_RETRIES, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    // Every walk of the copy trusts its wTotalLength: it must be the length
    // read, not another answer the device gave the second time.
    if (static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer)->wTotalLength != totalLength) {
        ExFreePool(buffer);
        return STATUS_DEVICE_DATA_ERROR;
    }
    configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);

    FindClockSource();
    return STATUS_SUCCESS;
}

// Builds the list for the select-configuration request, with alternate setting 0 of each
// interface. On success the caller frees it.
NTSTATUS UsbDevice::BuildInterfaceList(PUSBD_INTERFACE_LIST_ENTRY* list) {
    *list = nullptr;
    ULONG count = configDescriptor->bNumInterfaces;
    if (count == 0)
        return STATUS_INSUFFICIENT_RESOURCES;

    // The extra entry stays zeroed: its null InterfaceDescriptor marks the end of the list.
    auto* entries =
        AllocateZeroed<USBD_INTERFACE_LIST_ENTRY>((count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    if (!entries)
        return STATUS_INSUFFICIENT_RESOURCES;

    ULONG filled = 0;
    // Interface numbers may have gaps, so every possible number is tried until enough are found.
    // With two interfaces numbered 0 and 2, number 1 finds nothing and the loop ends after 2. The
    // -1 arguments match any class, subclass and protocol.
    for (ULONG number = 0; number <= 255 && filled < count; ++number) {
        PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptorEx(
            configDescriptor, configDescriptor, static_cast<LONG>(number), 0, -1, -1, -1);
        if (found)
            entries[filled++].InterfaceDescriptor = found;
    }
    if (filled < count) {
        ExFreePool(entries);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *list = entries;
    return STATUS_SUCCESS;
}

// The caller must have checked that pipeCount is below USB_MAX_PIPES. The table keeps the pointer
// itself, so the interface record holding the pipe must outlive the entry. Of several bulk pipes
// in one direction, the last one added is kept.
void UsbDevice::AddPipe(PUSBD_PIPE_INFORMATION pipe) {
    pipeTable[pipeCount++] = pipe;
    if (pipe->PipeType != UsbdPipeTypeBulk)
        return;
    // 0x80 itself is no valid IN endpoint; it is never taken as the MIDI IN pipe.
    if (pipe->EndpointAddress < ENDPOINT_DIRECTION_IN) {
        bulkOutPipe = pipe->PipeHandle;
        bulkOutMaxPacket = pipe->MaximumPacketSize;
    } else if (pipe->EndpointAddress > ENDPOINT_DIRECTION_IN) {
        bulkInPipe = pipe->PipeHandle;
        bulkInMaxPacket = pipe->MaximumPacketSize;
    }
}

// Selects the configuration, then keeps its own copy of each interface record the stack returned,
// because the records lie inside the URB, which is freed at the end. Pipes are collected from the
// copies for the same reason.
NTSTATUS UsbDevice::SelectConfiguration() {
    PUSBD_INTERFACE_LIST_ENTRY list;
    NTSTATUS status = BuildInterfaceList(&list);
    if (!NT_SUCCESS(status))
        return status;
    PURB urb = USBD_CreateConfigurationRequestEx(configDescriptor, list);
    ExFreePool(list);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;

    status = SubmitUrbSync(urb);
    if (!NT_SUCCESS(status)) {
        ExFreePool(urb);
        return status;
    }

    configHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
    ULONG count = configDescriptor->bNumInterfaces;
    interfaces =
        AllocateZeroed<PUSBD_INTERFACE_INFORMATION>(count * sizeof(PUSBD_INTERFACE_INFORMATION));
    if (!interfaces) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // The returned records lie end to end and vary in size with their number of pipes, so they
    // cannot be indexed as an array; each one's Length leads to the next.
    auto* entry = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (ULONG i = 0; i < count; ++i) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
        auto* copy = AllocateZeroed<USBD_INTERFACE_INFORMATION>(info->Length);
        if (!copy) {
            // The array was zeroed, so the entries not reached yet are null and are skipped when
            // it is freed.
            FreeInterfaces();
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(copy, info, info->Length);
        interfaces[i] = copy;

        // The value kept is the position in interfaces, not the interface number: with interfaces
        // numbered 0 and 2, a match on the second gives 1.
        if (IsFirmwareUpdateInterface(copy))
            firmwareInterface = i;
        for (ULONG j = 0; j < copy->NumberOfPipes && pipeCount < USB_MAX_PIPES; ++j)
            AddPipe(&copy->Pipes[j]);

        entry += info->Length;
    }

    // A device that offers nothing but the firmware-update interface is running in update mode.
    // Index 0 exists, since BuildInterfaceList fails for a count of 0.
    if (count == 1 && IsFirmwareUpdateInterface(interfaces[0]))
        firmwareUpdateMode = 1;

    ExFreePool(urb);
    return status;
}

// Can be called repeatedly. The pipe table is cleared along with the records because its entries
// point into them.
void UsbDevice::FreeInterfaces() {
    if (interfaces) {
        for (ULONG i = 0; i < configDescriptor->bNumInterfaces; ++i) {
            if (interfaces[i])
                ExFreePool(interfaces[i]);
        }
        ExFreePool(interfaces);
        interfaces = nullptr;
    }
    RtlZeroMemory(pipeTable, sizeof(pipeTable));
    pipeCount = 0;
}

// Switches one interface to another alternate setting, replaces its stored record and rebuilds the
// pipe table. The record is replaced even when the device refuses the request, and the request's
// status is returned.
NTSTATUS UsbDevice::SelectAlternateSetting(UCHAR interfaceNumber, UCHAR alternateSetting) {
    if (!configDescriptor)
        return STATUS_INVALID_PARAMETER;
    PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
        configDescriptor, configDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    if (!descriptor)
        return STATUS_INVALID_PARAMETER;

    ULONG pipes = descriptor->bNumEndpoints;
    ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(pipes);
    ULONG infoBytes = INTERFACE_INFORMATION_HEADER_BYTES + pipes * sizeof(USBD_PIPE_INFORMATION);

    PURB urb = AllocateZeroed<URB>(urbBytes);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* result = AllocateZeroed<USBD_INTERFACE_INFORMATION>(infoBytes);
    if (!result) {
        ExFreePool(urb);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    urb->UrbSelectInterface.Hdr.Length = static_cast<USHORT>(urbBytes);
    urb->UrbSelectInterface.Hdr.Function = URB_FUNCTION_SELECT_INTERFACE;
    urb->UrbSelectInterface.ConfigurationHandle = configHandle;
    urb->UrbSelectInterface.Interface.Length = static_cast<USHORT>(infoBytes);
    urb->UrbSelectInterface.Interface.InterfaceNumber = interfaceNumber;
    urb->UrbSelectInterface.Interface.AlternateSetting = alternateSetting;

    NTSTATUS status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
        // The stack has filled in the pipe handles inside the URB; they must be copied out before
        // it is freed.
        RtlCopyMemory(result, &urb->UrbSelectInterface.Interface, infoBytes);
    } else {
        // The interface is left without pipes, so streaming cannot start on it.
        result->Length = static_cast<USHORT>(infoBytes);
        result->InterfaceNumber = interfaceNumber;
        result->AlternateSetting = alternateSetting;
    }

    bool replaced = false;
    if (interfaces) {
        for (ULONG i = 0; i < configDescriptor->bNumInterfaces; ++i) {
            if (interfaces[i] && interfaces[i]->InterfaceNumber == interfaceNumber) {
                // Entries of pipeTable may point into the record freed here, which is why the
                // whole table is rebuilt below, whether or not the request succeeded.
                ExFreePool(interfaces[i]);
                interfaces[i] = result;
                replaced = true;
                break;
            }
        }
    }
    if (!replaced)
        ExFreePool(result);

    // One pipe per interface: the first of each.
    RtlZeroMemory(pipeTable, sizeof(pipeTable));
    pipeCount = 0;
    if (interfaces) {
        // Interfaces without pipes take no slot, so a table index is not an interface index: with
        // 0, 1 and 2 pipes on three interfaces, the table gets two entries.
        for (ULONG i = 0; i < configDescriptor->bNumInterfaces && pipeCount < USB_MAX_PIPES; ++i) {
            if (interfaces[i] && interfaces[i]->NumberOfPipes > 0)
                pipeTable[pipeCount++] = &interfaces[i]->Pipes[0];
        }
    }

    ExFreePool(urb);
    return status;
}

// A select-configuration request with a null descriptor puts the device in its unconfigured state.
// Once the request has been sent, the handle and interface records are dropped even if it failed.
NTSTATUS UsbDevice::Unconfigure() {
    PURB urb = AllocateZeroed<URB>(UNCONFIGURE_REQUEST_BYTES);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbSelectConfiguration.Hdr.Length = UNCONFIGURE_REQUEST_BYTES;
    urb->UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;
    NTSTATUS status = SubmitUrbSync(urb);
    ExFreePool(urb);

    configHandle = nullptr;
    FreeInterfaces();
    return status;
}

// Clears a stall on the endpoint and resets the host's side of the pipe, waiting for the result.
// Any success code is reported as plain STATUS_SUCCESS.
NTSTATUS UsbDevice::ResetPipe(USBD_PIPE_HANDLE pipe) {
    if (!pipe)
        return STATUS_INVALID_PARAMETER;
    auto* urb = AllocateZeroed<_URB_PIPE_REQUEST>(sizeof(_URB_PIPE_REQUEST));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    urb->Hdr.Length = sizeof(_URB_PIPE_REQUEST);
    urb->Hdr.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL;
    urb->PipeHandle = pipe;
    NTSTATUS status = SubmitUrbSync(reinterpret_cast<PURB>(urb));
    ExFreePool(urb);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

// Returns false, leaving the outputs untouched, until the device descriptor has been read. The
// release is in binary-coded decimal: 0x0123 means 1.23.
bool UsbDevice::GetDeviceIds(LONG* vendorId, LONG* productId, LONG* release) const {
    if (!deviceDescriptor || !vendorId || !productId || !release)
        return false;
    *vendorId = deviceDescriptor->idVendor;
    *productId = deviceDescriptor->idProduct;
    *release = deviceDescriptor->bcdDevice;
    return true;
}

// Only queues the packet and passes on whether Enqueue accepted it; this method itself neither
// submits a URB nor arms the timer.
BOOLEAN UsbDevice::QueueMidiOutEvent(ULONG packet) {
    return midiOutQueue.Enqueue(&packet) ? TRUE : FALSE;
}

BOOLEAN UsbDevice::IsMidiOutQueueEmpty() {
    return midiOutQueue.IsEmpty() ? TRUE : FALSE;
}
