/*
 * Serialises one USB event into a byte vector as a fixed header, one descriptor per isochronous
 * packet and as much data as the size limit leaves, and separately maps USBD status codes to
 * negative errno values. AppendUsbmonRecord settles the sizes first, grows the vector once, then
 * writes the fields at fixed offsets through Put. It stores e.status unchanged, so the caller must
 * have converted it already, for which UsbmonStatus serves.
 */
#include "UsbmonRecord.h"

#include <algorithm>
#include <cstring>

namespace sim::usb {

namespace {

// T, spelled out at the calls, fixes how many bytes are written. Copying bytes also allows for a
// record that starts at an unaligned place in the vector.
template <typename T> void Put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// The header's flag bytes: zero when the part follows, else a tag saying why
// it does not.
constexpr char NoSetup = '-';
constexpr char NoDataIn = '<';  // an IN transfer's submission
constexpr char NoDataOut = '>'; // an OUT transfer's completion

} // namespace

size_t AppendUsbmonRecord(const UsbmonEvent& e, size_t maxBytes, std::vector<uint8_t>& out) {
    const bool in = (e.endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
    const size_t descriptorBytes = e.iso.size() * UsbmonIsoDescriptorBytes;
    // Comparing before subtracting keeps the unsigned difference from wrapping. Only data is cut:
    // with maxBytes 100 and two descriptors, 64 + 32 leaves room for 4 data bytes.
    const size_t room = maxBytes > UsbmonHeaderBytes + descriptorBytes
                            ? maxBytes - UsbmonHeaderBytes - descriptorBytes
                            : 0;
    const size_t dataBytes = std::min(e.data.size(), room);

    const size_t start = out.size();
    out.resize(start + UsbmonHeaderBytes + descriptorBytes + dataBytes);
    // Taken after the resize, which may move the buffer; for the same reason e.data must not point
    // into out.
    uint8_t* h = out.data() + start;
    std::memset(h, 0, UsbmonHeaderBytes);
    Put<uint64_t>(h + 0, e.id);
    Put<char>(h + 8, static_cast<char>(e.type));
    Put<uint8_t>(h + 9, static_cast<uint8_t>(e.transferType));
    Put<uint8_t>(h + 10, e.endpoint);
    Put<uint8_t>(h + 11, e.device);
    Put<uint16_t>(h + 12, e.bus);
    Put<char>(h + 14, e.setup ? 0 : NoSetup);
    char dataFlag = 0;
    // An IN submission has nothing to show yet, while an IN completion that moved zero bytes keeps
    // flag 0.
    if (e.data.empty() && in && e.type != UsbmonEventType::Completion)
        dataFlag = NoDataIn;
    else if (e.data.empty() && !in && e.type == UsbmonEventType::Completion)
        dataFlag = NoDataOut;
    Put<char>(h + 15, dataFlag);
    Put<int64_t>(h + 16, e.seconds);
    Put<int32_t>(h + 24, e.microseconds);
    Put<int32_t>(h + 28, e.status);
    Put<uint32_t>(h + 32, e.urbLength);
    // Counts descriptors plus the data kept, so 36 in the example above; urbLength is unaffected
    // by the cut.
    Put<uint32_t>(h + 36, uint32_t(descriptorBytes + dataBytes));
    // Bytes 40 to 47 hold either the setup packet or the isochronous counts, and stay zero for
    // other transfers.
    if (e.setup) {
        Put<uint8_t>(h + 40, e.setup->bmRequestType);
        Put<uint8_t>(h + 41, e.setup->bRequest);
        Put<uint16_t>(h + 42, e.setup->wValue);
        Put<uint16_t>(h + 44, e.setup->wIndex);
        Put<uint16_t>(h + 46, e.setup->wLength);
    } else if (e.transferType == UsbmonTransferType::Isochronous) {
        Put<int32_t>(h + 40, e.errorCount);
        Put<int32_t>(h + 44, int32_t(e.iso.size()));
    }
    Put<int32_t>(h + 48, e.interval);
    Put<int32_t>(h + 52, e.startFrame);
    Put<uint32_t>(h + 56, e.flags);
    Put<uint32_t>(h + 60, uint32_t(e.iso.size()));

    uint8_t* d = h + UsbmonHeaderBytes;
    for (const UsbmonIsoDescriptor& packet : e.iso) {
        Put<int32_t>(d + 0, packet.status);
        Put<uint32_t>(d + 4, packet.offset);
        Put<uint32_t>(d + 8, packet.length);
        Put<uint32_t>(d + 12, 0);
        d += UsbmonIsoDescriptorBytes;
    }
    if (dataBytes > 0)
        std::memcpy(d, e.data.data(), dataBytes);
    // Uses the full data size, so a result larger than the bytes appended reveals a cut: 10 data
    // bytes in the example give 106 against 100.
    return UsbmonHeaderBytes + descriptorBytes + e.data.size();
}

int32_t UsbmonStatus(USBD_STATUS status) {
    // The errno values of Linux's USB core for the same outcomes.
    constexpr int32_t NoEntry = -2, Io = -5, CrossDevice = -18, Invalid = -22, BrokenPipe = -32,
                      Protocol = -71, Overflow = -75, Shutdown = -108, TimedOut = -110;
    switch (status) {
    case USBD_STATUS_SUCCESS:
        return 0;
    // Needs its own case, since USBD_SUCCESS accepts the pending code and the default would return
    // 0.
    case USBD_STATUS_PENDING:
        return UsbmonInProgress;
    case USBD_STATUS_CANCELED:
        return NoEntry;
    case USBD_STATUS_DEVICE_GONE:
        return Shutdown;
    case USBD_STATUS_STALL_PID:
    case USBD_STATUS_ENDPOINT_HALTED:
        return BrokenPipe;
    case USBD_STATUS_CRC:
    case USBD_STATUS_XACT_ERROR:
    case USBD_STATUS_DEV_NOT_RESPONDING:
        return Protocol;
    case USBD_STATUS_DATA_OVERRUN:
    case USBD_STATUS_BUFFER_TOO_SMALL:
        return Overflow;
    case USBD_STATUS_TIMEOUT:
        return TimedOut;
    case USBD_STATUS_ISOCH_REQUEST_FAILED:
    case USBD_STATUS_BAD_START_FRAME:
        return CrossDevice;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
        return Invalid;
    default:
        return USBD_SUCCESS(status) ? 0 : Io;
    }
}

} // namespace sim::usb
