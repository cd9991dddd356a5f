/*
 * Turns bus requests into usbmon events and hands them to the attached capture. Submitted,
 * Completed and Refused each start from Event, which fills in the identity, time, endpoint and
 * direction, then add the lengths, data and packet lists that fit their stage. They use the
 * capture pointer without testing it, so a capture must be attached before they are called.
 * Isochronous packet lists are built in the shared iso_, which is cleared for each transfer.
 */
#include "BusTap.h"

#include "IsoSchedule.h"

#include <wdm.h>

#include <algorithm>

namespace sim::usb {

namespace {

// System time counts 100 ns units from 1601; the capture's, microseconds
// from 1970.
constexpr int64_t UnixEpochInSystemTime = 116444736000000000LL;
constexpr int64_t SystemTimeUnitsPerMicrosecond = 10;
constexpr int64_t MicrosecondsPerSecond = 1'000'000;

// Bit 7 of bmRequestType gives a control transfer's direction just as it does in an endpoint
// address, so one mask serves both. A control request without a setup packet counts as OUT.
bool IsIn(const UsbRequest& request) {
    if (request.urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER ||
        request.urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
        return request.wire.IsIn();
    return request.setup && (request.setup->bmRequestType & USB_ENDPOINT_DIRECTION_MASK);
}

// Abort-pipe requests put nothing on the wire, and usbmon has no event for them.
bool OnWire(const UsbRequest& request) {
    return request.urb->UrbHeader.Function != URB_FUNCTION_ABORT_PIPE;
}

// The count is capped at the request's length, so a larger one cannot reach past it; without a
// buffer the span is empty.
std::span<const uint8_t> Bytes(const UsbRequest& request, ULONG count) {
    if (!request.buffer)
        return {};
    return {request.buffer, std::min(count, request.length)};
}

} // namespace

UsbmonEvent BusTap::Event(const UsbRequest& request, UCHAR device, UsbmonEventType type,
                          int32_t status) const {
    UsbmonEvent e;
    // The device sits above bit 48 and the sequence below it, so a request's submission and
    // completion share one id: device 2, sequence 5 gives 0x0002000000000005.
    e.id = uint64_t(device) << 48 | request.sequence;
    e.type = type;
    e.status = status;
    e.device = device;
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // A system time of 116444736015000000 is 15,000,000 units past 1970, or 1,500,000
    // microseconds, which splits into 1 second and 500,000 microseconds.
    const int64_t microseconds =
        (now.QuadPart - UnixEpochInSystemTime) / SystemTimeUnitsPerMicrosecond;
    e.seconds = microseconds / MicrosecondsPerSecond;
    e.microseconds = int32_t(microseconds % MicrosecondsPerSecond);
    const bool in = IsIn(request);
    switch (request.urb->UrbHeader.Function) {
    case URB_FUNCTION_ISOCH_TRANSFER:
        e.transferType = UsbmonTransferType::Isochronous;
        e.endpoint = request.wire.address;
        e.interval = 1; // every microframe at high speed
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        e.endpoint = request.wire.address;
        if (request.wire.PipeType() == UsbdPipeTypeInterrupt) {
            e.transferType = UsbmonTransferType::Interrupt;
            // The descriptor's interval is an exponent: 4 becomes 1 << 3, or 8 microframes. The
            // clamp keeps the shift between 0 and 15, so an interval of 0 gives 1.
            e.interval = 1 << std::clamp(request.wire.interval - 1, 0, 15);
        } else {
            e.transferType = UsbmonTransferType::Bulk;
        }
        break;
    default:
        e.transferType = UsbmonTransferType::Control;
        e.endpoint = in ? USB_ENDPOINT_DIRECTION_MASK : 0;
        break;
    }
    if (in)
        e.flags |= UsbmonFlagDirectionIn;
    return e;
}

void BusTap::Submitted(const UsbRequest& request, UCHAR device, uint64_t startMicroframe) {
    if (!OnWire(request))
        return;
    UsbmonEvent e = Event(request, device, UsbmonEventType::Submission, UsbmonInProgress);
    e.urbLength = request.length;
    // usbmon shows OUT data as it stands at submission.
    if (!IsIn(request))
        e.data = Bytes(request, request.length);
    if (e.transferType == UsbmonTransferType::Control) {
        // A control request must have its setup packet by now, since it is dereferenced untested;
        // Refused never touches it.
        e.setup = &*request.setup;
    } else if (e.transferType == UsbmonTransferType::Isochronous) {
        const auto& transfer = request.urb->UrbIsochronousTransfer;
        if (transfer.TransferFlags & USBD_START_ISO_TRANSFER_ASAP)
            e.flags |= UsbmonFlagIsoAsap;
        e.startFrame = int32_t(startMicroframe / MicroframesPerFrame);
        iso_.clear();
        for (const IsoPacket& packet : request.packets)
            iso_.push_back({0, packet.offset, packet.length});
        e.iso = iso_;
    }
    capture_->Record(e);
}

void BusTap::Completed(const UsbRequest& request, UCHAR device, USBD_STATUS status) {
    if (!OnWire(request))
        return;
    UsbmonEvent e = Event(request, device, UsbmonEventType::Completion, UsbmonStatus(status));
    const bool in = IsIn(request);
    if (e.transferType != UsbmonTransferType::Isochronous) {
        if (USBD_SUCCESS(status)) {
            // An IN transfer may end short, so its length comes from the URB's length field,
            // capped at what was asked for. OUT transfers report the full request.
            e.urbLength = in && request.lengthField ? std::min(*request.lengthField, request.length)
                                                    : request.length;
            if (in)
                e.data = Bytes(request, e.urbLength);
        }
        capture_->Record(e);
        return;
    }

    const auto& transfer = request.urb->UrbIsochronousTransfer;
    const USBD_ISO_PACKET_DESCRIPTOR* descriptors = transfer.IsoPacket; // one per packet
    // A transfer failed on purpose or taken off the wire (cancelled, device
    // gone) moved nothing.
    const bool carriedOut =
        !request.failure && status != USBD_STATUS_CANCELED && status != USBD_STATUS_DEVICE_GONE;
    e.startFrame = int32_t(request.startMicroframe / MicroframesPerFrame);
    // When nothing was carried out the URB's own error count does not apply, and every packet
    // counts as an error.
    e.errorCount = carriedOut ? int32_t(transfer.ErrorCount) : int32_t(request.packets.size());
    iso_.clear();
    ULONG extent = 0;
    for (size_t i = 0; i < request.packets.size(); ++i) {
        const IsoPacket& packet = request.packets[i];
        UsbmonIsoDescriptor d{e.status, packet.offset, 0};
        if (carriedOut) {
            d.status = UsbmonStatus(descriptors[i].Status);
            // OUT packets carry what the bus took from the buffer; IN ones what arrived.
            d.length = in ? std::min(descriptors[i].Length, packet.length) : packet.length;
        }
        e.urbLength += d.length;
        // IN packets keep their places in the buffer, so the data must span the gaps. With offsets
        // 0, 1024 and 2048 and arrivals of 1024, 0 and 512 bytes, urbLength is 1536 but extent is
        // 2560.
        extent = std::max(extent, d.offset + d.length);
        iso_.push_back(d);
    }
    e.iso = iso_;
    if (in)
        e.data = Bytes(request, extent);
    capture_->Record(e);
}

void BusTap::Refused(const UsbRequest& request, UCHAR device, USBD_STATUS status) {
    if (!OnWire(request))
        return;
    UsbmonEvent e = Event(request, device, UsbmonEventType::Error, UsbmonStatus(status));
    e.urbLength = request.length;
    capture_->Record(e);
}

} // namespace sim::usb
