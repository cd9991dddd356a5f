// The checks the bus makes on a URB before it accepts it, each giving the USB
// status the request is refused with (USBD_STATUS_SUCCESS when it passes).
#pragma once

#include "EnumeratedDevice.h"
#include "vdev/UsbFunction.h"

#include <usb.h>

#include <cstddef>
#include <memory>

namespace sim::usb {

constexpr ULONG MaxIsoPackets = 1024;

// Smallest header length the function's URB may have; 0 for functions the bus
// does not serve.
constexpr USHORT MinimumUrbLength(USHORT function) {
    switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // The unconfigure form: header, descriptor pointer and handle.
        return offsetof(_URB_SELECT_CONFIGURATION, Interface);
    case URB_FUNCTION_SELECT_INTERFACE:
        // An alternate setting without endpoints carries no pipe entry.
        return sizeof(_URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        return sizeof(_URB_PIPE_REQUEST);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        return sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST);
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_CLASS_OTHER:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_OTHER:
        return sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        return sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER);
    case URB_FUNCTION_ISOCH_TRANSFER:
        return sizeof(_URB_ISOCH_TRANSFER);
    default:
        return 0;
    }
}

// A packet as it goes on the wire, as the device is handed it.
using vdev::IsoPacket;

// The packets of one transfer, in room kept from transfer to transfer: a
// stream of transfers of one size allocates and clears nothing.
class IsoPacketList {
public:
    // Makes the list `count` packets long, with values the caller writes.
    IsoPacket* Assign(size_t count) {
        if (count > capacity_) {
            room_ = std::make_unique_for_overwrite<IsoPacket[]>(count);
            capacity_ = count;
        }
        size_ = count;
        return room_.get();
    }
    void clear() { size_ = 0; }
    size_t size() const { return size_; }
    const IsoPacket& operator[](size_t i) const { return room_[i]; }
    const IsoPacket* begin() const { return room_.get(); }
    const IsoPacket* end() const { return room_.get() + size_; }

private:
    std::unique_ptr<IsoPacket[]> room_;
    size_t capacity_ = 0;
    size_t size_ = 0;
};

// Packet count, header length for the count, direction and offsets of
// an isochronous transfer on `endpoint`. The packets' lengths come from the
// offsets (the next packet's offset, or the buffer's end, bounds each one);
// OUT packets may not exceed the endpoint's bytes per microframe, IN packets
// get at most that much room.
USBD_STATUS CheckIsoTransfer(const _URB_ISOCH_TRANSFER& urb, const Endpoint& endpoint,
                             IsoPacketList& packets);

// USBD_TRANSFER_DIRECTION_IN set exactly for an IN endpoint.
inline bool DirectionMatches(ULONG transferFlags, const Endpoint& endpoint) {
    return (USBD_TRANSFER_DIRECTION(transferFlags) == USBD_TRANSFER_DIRECTION_IN) ==
           endpoint.IsIn();
}

} // namespace sim::usb
