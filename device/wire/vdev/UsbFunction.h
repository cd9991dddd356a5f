// The USB wire as a device sees it. The host controller stand-in drives a
// device model only through this interface; the model knows nothing else of
// the host.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace vdev {

// The eight bytes of a control transfer's setup stage.
struct SetupPacket {
    uint8_t bmRequestType;
    uint8_t bRequest;
    uint16_t wValue;
    uint16_t wIndex;
    uint16_t wLength;
};

// What a host controller reports for one isochronous packet of a completed
// transfer, and a change to those reports (hostile-device tests).
struct PacketReport {
    uint32_t length;
    int32_t status; // USBD status as a signed 32-bit value, 0 for success
};
using CompletionMutation = std::function<void(std::vector<PacketReport>&)>;

// Where one isochronous packet lies in its transfer's buffer, and how many
// bytes it carries (OUT) or has room for (IN).
struct IsoPacket {
    uint32_t offset = 0;
    uint32_t length = 0;
};

// What the host controller offers the device it serves.
class UsbPort {
public:
    virtual ~UsbPort() = default;
    // The device has data for a bulk IN endpoint from microframe
    // `fromMicroframe` on (a past one means now); the host polls it again
    // then. Called for data that arrives later too, and from within BulkIn.
    virtual void BulkInReady(uint8_t endpointAddress, uint64_t fromMicroframe) = 0;
};

// A device on the bus. Microframes are absolute 125 us bus microframe numbers.
class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    virtual void Attach(UsbPort* port) = 0;

    // Bus reset: the device returns to the default (unconfigured) state.
    virtual void Reset() = 0;

    // A control transfer on endpoint 0, standard requests included.
    // IN (bit 7 of bmRequestType set): write at most setup.wLength bytes to
    // data and their count to *actual. OUT: data holds setup.wLength bytes.
    // Returns false to stall the request.
    virtual bool Control(const SetupPacket& setup, uint8_t* data, uint32_t* actual) = 0;

    // Isochronous OUT packet for one microframe. Delivered no later than the
    // start of that microframe, in increasing microframe order per endpoint.
    virtual void IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                        uint32_t length) = 0;

    // Isochronous IN packet the device sends in one microframe. Asked once
    // the microframe has passed, in increasing order per endpoint. Returns the
    // bytes written (at most maxLength).
    virtual uint32_t IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                           uint32_t maxLength) = 0;

    // The packets of one isochronous transfer at once, one per microframe
    // from `firstMicroframe` on, each lying in `buffer` where its IsoPacket
    // says: the same as IsoOut for each packet in turn. A device that keeps
    // its state in locals over the transfer overrides it.
    virtual void IsoOutTransfer(uint8_t endpointAddress, uint64_t firstMicroframe,
                                const uint8_t* buffer, std::span<const IsoPacket> packets) {
        for (size_t i = 0; i < packets.size(); ++i)
            IsoOut(endpointAddress, firstMicroframe + i, buffer + packets[i].offset,
                   packets[i].length);
    }

    // The same as IsoIn for each packet in turn, the bytes written of packet
    // i (at most its length) going to sent[i].
    virtual void IsoInTransfer(uint8_t endpointAddress, uint64_t firstMicroframe, uint8_t* buffer,
                               std::span<const IsoPacket> packets, uint32_t* sent) {
        for (size_t i = 0; i < packets.size(); ++i)
            sent[i] = IsoIn(endpointAddress, firstMicroframe + i, buffer + packets[i].offset,
                            packets[i].length);
    }

    // Bulk OUT: one transfer's bytes, carried in `microframe`.
    virtual void BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                         uint32_t length) = 0;

    // Bulk IN in `microframe`: bytes the device has for the host by the end of
    // it (at most maxLength); 0 means nothing yet (NAK). The device calls
    // UsbPort::BulkInReady when data arrives or will arrive.
    virtual uint32_t BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                            uint32_t maxLength) = 0;
};

} // namespace vdev
