// One event in a URB's life laid out as the Linux usbmon memory-mapped
// interface reports it (pcap link type 220), the layout Wireshark's USB
// dissector reads: a 64-byte header, the isochronous packet descriptors, then
// the data. Integers are in host byte order, as the pcap file's own header.
#pragma once

#include <usb.h>

#include <vdev/UsbFunction.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sim::usb {

constexpr size_t UsbmonHeaderBytes = 64;
constexpr size_t UsbmonIsoDescriptorBytes = 16;

enum class UsbmonEventType : char {
    Submission = 'S',
    Completion = 'C',
    Error = 'E', // refused at submission
};

enum class UsbmonTransferType : uint8_t {
    Isochronous = 0,
    Interrupt = 1,
    Control = 2,
    Bulk = 3,
};

// The transfer flags the format copies from the Linux URB.
constexpr uint32_t UsbmonFlagIsoAsap = 0x0002;
constexpr uint32_t UsbmonFlagDirectionIn = 0x0200;

struct UsbmonIsoDescriptor {
    int32_t status = 0;  // negative errno
    uint32_t offset = 0; // in the transfer buffer
    uint32_t length = 0; // room or bytes sent (submission), bytes moved (completion)
};

struct UsbmonEvent {
    uint64_t id = 0; // the same for a URB's submission and its completion
    UsbmonEventType type = UsbmonEventType::Submission;
    UsbmonTransferType transferType = UsbmonTransferType::Control;
    uint8_t endpoint = 0; // address with the direction bit
    uint8_t device = 0;
    uint16_t bus = 1;
    int64_t seconds = 0; // Unix time
    int32_t microseconds = 0;
    int32_t status = 0;                       // negative errno; -EINPROGRESS for a submission
    uint32_t urbLength = 0;                   // bytes asked for (submission) or moved (completion)
    const vdev::SetupPacket* setup = nullptr; // control submissions only
    std::span<const uint8_t> data;            // the bytes that went over the wire
    int32_t interval = 0;                     // isochronous and interrupt, in microframes
    int32_t startFrame = 0;                   // isochronous
    uint32_t flags = 0;
    int32_t errorCount = 0; // isochronous completion
    std::span<const UsbmonIsoDescriptor> iso;
};

// Appends the event's record to `out`, its data cut short where the whole
// record would exceed `maxBytes`; returns the length of the record uncut.
size_t AppendUsbmonRecord(const UsbmonEvent& event, size_t maxBytes, std::vector<uint8_t>& out);

// The status a Linux host controller driver reports for what ended with `status`.
int32_t UsbmonStatus(USBD_STATUS status);
constexpr int32_t UsbmonInProgress = -115; // -EINPROGRESS

} // namespace sim::usb
