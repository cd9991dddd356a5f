// UsbDevice: the Audio Class side of the device, reached through class
// requests: the clock source found in the configuration, its sampling
// frequency, and the volume and mute controls of the two feature units.
#include "usb/UsbDevice.h"

namespace {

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

} // namespace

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

// An isochronous endpoint of the setting's own, before the next interface
// descriptor.
bool UsbDevice::HasStreamingEndpoint(UCHAR interfaceNumber, UCHAR alternateSetting) const {
    PUSB_INTERFACE_DESCRIPTOR setting = USBD_ParseConfigurationDescriptorEx(
        configDescriptor, configDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    if (!setting || setting->bNumEndpoints == 0)
        return false;
    PUCHAR end = reinterpret_cast<PUCHAR>(configDescriptor) + configDescriptor->wTotalLength;
    PUCHAR after = reinterpret_cast<PUCHAR>(setting) + setting->bLength;
    PUSB_COMMON_DESCRIPTOR next = USBD_ParseDescriptors(
        configDescriptor, configDescriptor->wTotalLength, after, USB_INTERFACE_DESCRIPTOR_TYPE);
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(USBD_ParseDescriptors(
        configDescriptor, configDescriptor->wTotalLength, after, USB_ENDPOINT_DESCRIPTOR_TYPE));
    return endpoint && reinterpret_cast<PUCHAR>(endpoint) + sizeof(*endpoint) <= end &&
           (!next || reinterpret_cast<PUCHAR>(endpoint) < reinterpret_cast<PUCHAR>(next)) &&
           (endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) == USB_ENDPOINT_TYPE_ISOCHRONOUS;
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
        // Any nonzero value mutes; the control takes one byte.
        data[0] = value ? 1 : 0;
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
