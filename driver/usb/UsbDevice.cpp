#include "usb/UsbDevice.h"

#include <usbioctl.h>

namespace {

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE_ID = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE_ID = 2;
constexpr ULONG CONFIGURATION_HEADER_BYTES = 9;

// Audio Class 2.0: class-specific interface descriptor, clock source subtype.
constexpr UCHAR CS_INTERFACE = 0x24;
constexpr UCHAR AC_CLOCK_SOURCE = 0x0A;
constexpr ULONG CLOCK_ID_OFFSET = 3;

// Audio Class 2.0 requests and the sampling-frequency control of a clock.
constexpr UCHAR AUDIO_REQUEST_CUR = 0x01;
constexpr UCHAR AUDIO_REQUEST_RANGE = 0x02;
constexpr USHORT CLOCK_SAMPLING_FREQUENCY_CONTROL = 0x0100;
constexpr USHORT RANGE_ANSWER_BYTES = 256;

constexpr UCHAR CLASS_REQUEST_OUT = 0x21;
constexpr UCHAR CLASS_REQUEST_IN = 0xA1;

// Firmware-update interface (device firmware upgrade class).
constexpr UCHAR FIRMWARE_UPDATE_CLASS = 0xFE;
constexpr UCHAR FIRMWARE_UPDATE_SUBCLASS = 0x01;

constexpr UCHAR ENDPOINT_DIRECTION_IN = 0x80;

// Sizes of the requests whose form is shorter than the full structure.
constexpr USHORT UNCONFIGURE_REQUEST_BYTES = 40;
constexpr ULONG INTERFACE_INFORMATION_HEADER_BYTES =
    FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes);

bool IsFirmwareUpdateInterface(const USBD_INTERFACE_INFORMATION* info) {
    return info->Class == FIRMWARE_UPDATE_CLASS && info->SubClass == FIRMWARE_UPDATE_SUBCLASS;
}

template <typename T> T* AllocateZeroed(SIZE_T bytes) {
    void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, POOL_TAG_DRIVER);
    if (p)
        RtlZeroMemory(p, bytes);
    return static_cast<T*>(p);
}

} // namespace

UsbDevice::UsbDevice(PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT physicalDeviceObject,
                     PDEVICE_OBJECT lowerDeviceObject, IAdapterCommon* adapter)
    : deviceObject(deviceObject), physicalDeviceObject(physicalDeviceObject),
      lowerDeviceObject(lowerDeviceObject), deviceDescriptor(nullptr), configDescriptor(nullptr),
      configHandle(nullptr), interfaces(nullptr), pipeTable{}, pipeCount(0), adapter(adapter),
      clockSource(nullptr), bulkInPipe(nullptr), bulkOutPipe(nullptr), bulkInMaxPacket(0),
      bulkOutMaxPacket(0), firmwareUpdateMode(0), firmwareInterface(FIRMWARE_INTERFACE_NONE) {}

UsbDevice::~UsbDevice() {
    Unconfigure();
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

NTSTATUS UsbDevice::Init() {
    NTSTATUS status = ReadDescriptors();
    if (!NT_SUCCESS(status))
        return status;
    return SelectConfiguration();
}

NTSTATUS UsbDevice::SubmitUrbSync(PURB urb) {
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    KeInitializeEvent(&event, NotificationEvent, FALSE);

    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lowerDeviceObject,
                                             nullptr, 0, nullptr, 0, TRUE, &event, &ioStatus);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;

    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;

    NTSTATUS status = IoCallDriver(lowerDeviceObject, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    return status;
}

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
    if (totalLength < CONFIGURATION_HEADER_BYTES)
        return STATUS_DEVICE_DATA_ERROR;

    status = GetDescriptor(DescriptorFromDevice, USB_CONFIGURATION_DESCRIPTOR_TYPE_ID, 0, 0,
                           totalLength, DESCRIPTOR_READ_RETRIES, &buffer);
    if (!NT_SUCCESS(status))
        return status;
    configDescriptor = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(buffer);

    FindClockSource();
    return STATUS_SUCCESS;
}

void UsbDevice::FindClockSource() {
    // The copy holds exactly wTotalLength bytes; never look past them.
    PUCHAR position = reinterpret_cast<PUCHAR>(configDescriptor);
    PUCHAR end = position + configDescriptor->wTotalLength;
    while (position + 2 < end) {
        UCHAR length = position[0];
        if (length == 0 || position + length > end)
            return;
        // A clock source too short to hold its id is not taken.
        if (length > CLOCK_ID_OFFSET && position[1] == CS_INTERFACE &&
            position[2] == AC_CLOCK_SOURCE) {
            clockSource = position;
            return;
        }
        position += length;
    }
}

NTSTATUS UsbDevice::BuildInterfaceList(PUSBD_INTERFACE_LIST_ENTRY* list) {
    *list = nullptr;
    ULONG count = configDescriptor->bNumInterfaces;
    if (count == 0)
        return STATUS_INSUFFICIENT_RESOURCES;

    auto* entries =
        AllocateZeroed<USBD_INTERFACE_LIST_ENTRY>((count + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY));
    if (!entries)
        return STATUS_INSUFFICIENT_RESOURCES;

    ULONG filled = 0;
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

    auto* entry = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (ULONG i = 0; i < count; ++i) {
        auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
        auto* copy = AllocateZeroed<USBD_INTERFACE_INFORMATION>(info->Length);
        if (!copy) {
            FreeInterfaces();
            ExFreePool(urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        RtlCopyMemory(copy, info, info->Length);
        interfaces[i] = copy;

        if (IsFirmwareUpdateInterface(copy))
            firmwareInterface = i;
        for (ULONG j = 0; j < copy->NumberOfPipes && pipeCount < USB_MAX_PIPES; ++j)
            AddPipe(&copy->Pipes[j]);

        entry += info->Length;
    }

    if (count == 1 && IsFirmwareUpdateInterface(interfaces[0]))
        firmwareUpdateMode = 1;

    ExFreePool(urb);
    return status;
}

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
        for (ULONG i = 0; i < configDescriptor->bNumInterfaces && pipeCount < USB_MAX_PIPES; ++i) {
            if (interfaces[i] && interfaces[i]->NumberOfPipes > 0)
                pipeTable[pipeCount++] = &interfaces[i]->Pipes[0];
        }
    }

    ExFreePool(urb);
    return status;
}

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

NTSTATUS UsbDevice::SendClassRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index,
                                     PVOID data, USHORT length, PUSHORT outLength) {
    auto* urb = AllocateZeroed<_URB_CONTROL_VENDOR_OR_CLASS_REQUEST>(
        sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    urb->Hdr.Length = sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    urb->Hdr.Function = URB_FUNCTION_CLASS_INTERFACE;
    urb->TransferFlags = requestType == CLASS_REQUEST_IN ? USBD_TRANSFER_DIRECTION_IN : 0;
    urb->TransferBufferLength = length;
    urb->TransferBuffer = data;
    urb->Request = request;
    urb->Value = value;
    urb->Index = index;

    NTSTATUS status = SubmitUrbSync(reinterpret_cast<PURB>(urb));
    if (outLength)
        *outLength = static_cast<USHORT>(urb->TransferBufferLength);
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbDevice::SetFeatureControl(ULONG selector, LONG value) {
    // Selectors 1..8: volume and mute of channels 1 and 2 of feature units 0x0A and 0x0B.
    constexpr USHORT VOLUME_CONTROL = 0x0200;
    constexpr USHORT MUTE_CONTROL = 0x0100;
    constexpr USHORT OUTPUT_UNIT = 0x0A00;
    constexpr USHORT INPUT_UNIT = 0x0B00;
    if (selector < 1 || selector > 8)
        return STATUS_SUCCESS;

    ULONG slot = selector - 1;
    USHORT unit = slot < 4 ? OUTPUT_UNIT : INPUT_UNIT;
    bool isVolume = (slot % 4) < 2;
    USHORT channel = static_cast<USHORT>(slot % 2 + 1);

    UCHAR data[2];
    USHORT length;
    if (isVolume) {
        // Attenuation in whole decibels as a 1/256 dB Audio Class volume: -value dB.
        data[0] = 0x00;
        data[1] = static_cast<UCHAR>(0u - static_cast<ULONG>(value));
        length = 2;
    } else {
        data[0] = static_cast<UCHAR>(value);
        length = 1;
    }
    SendClassRequest(CLASS_REQUEST_OUT, AUDIO_REQUEST_CUR,
                     static_cast<USHORT>((isVolume ? VOLUME_CONTROL : MUTE_CONTROL) | channel),
                     unit, data, length);
    return STATUS_SUCCESS;
}

NTSTATUS UsbDevice::SendClockRequest(UCHAR requestType, UCHAR request, PVOID data, USHORT length) {
    if (!clockSource)
        return STATUS_INSUFFICIENT_RESOURCES;
    USHORT index = static_cast<USHORT>(clockSource[CLOCK_ID_OFFSET] << 8);
    NTSTATUS status = SendClassRequest(requestType, request, CLOCK_SAMPLING_FREQUENCY_CONTROL,
                                       index, data, length);
    return NT_SUCCESS(status) ? status : STATUS_DEVICE_DATA_ERROR;
}

NTSTATUS UsbDevice::GetSampleRateCur(ULONG* rate) {
    UCHAR data[4] = {};
    NTSTATUS status = SendClockRequest(CLASS_REQUEST_IN, AUDIO_REQUEST_CUR, data, sizeof(data));
    if (NT_SUCCESS(status))
        *rate = ULONG(data[0]) | ULONG(data[1]) << 8 | ULONG(data[2]) << 16 | ULONG(data[3]) << 24;
    return status;
}

NTSTATUS UsbDevice::SetSampleRateCur(ULONG rate) {
    UCHAR data[4] = {static_cast<UCHAR>(rate), static_cast<UCHAR>(rate >> 8),
                     static_cast<UCHAR>(rate >> 16), 0};
    return SendClockRequest(CLASS_REQUEST_OUT, AUDIO_REQUEST_CUR, data, sizeof(data));
}

NTSTATUS UsbDevice::GetSampleRateRange() {
    if (!clockSource)
        return STATUS_INSUFFICIENT_RESOURCES;
    PUCHAR data = AllocateZeroed<UCHAR>(RANGE_ANSWER_BYTES);
    if (!data)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status =
        SendClockRequest(CLASS_REQUEST_IN, AUDIO_REQUEST_RANGE, data, RANGE_ANSWER_BYTES);
    ExFreePool(data);
    return status;
}

bool UsbDevice::GetDeviceIds(LONG* vendorId, LONG* productId, LONG* release) const {
    if (!deviceDescriptor || !vendorId || !productId || !release)
        return false;
    *vendorId = deviceDescriptor->idVendor;
    *productId = deviceDescriptor->idProduct;
    *release = deviceDescriptor->bcdDevice;
    return true;
}

BOOLEAN UsbDevice::QueueMidiOutEvent(ULONG packet) {
    return midiOutQueue.Enqueue(&packet) ? TRUE : FALSE;
}

BOOLEAN UsbDevice::IsMidiOutQueueEmpty() {
    return midiOutQueue.IsEmpty() ? TRUE : FALSE;
}
