// The checks the bus makes on a URB before it accepts it, each giving the USB
// status the request is refused with (USBD_STATUS_SUCCESS when it passes).
#pragma once

#include "EnumeratedDevice.h"

#include <usb.h>

#include <vector>

namespace sim::usb {

constexpr ULONG MaxIsoPackets = 1024;

// Smallest header length the function's URB may have; 0 for functions the bus
// does not serve.
USHORT MinimumUrbLength(USHORT function);

// A packet as it goes on the wire: where it lies in the transfer buffer and
// how many bytes it carries (OUT) or has room for (IN).
struct IsoPacket {
    ULONG offset = 0;
    ULONG length = 0;
};

// Packet count, header length for the count, direction and offsets of
// an isochronous transfer on `endpoint`. The packets' lengths come from the
// offsets (the next packet's offset, or the buffer's end, bounds each one);
// OUT packets may not exceed the endpoint's bytes per microframe, IN packets
// get at most that much room.
USBD_STATUS CheckIsoTransfer(const _URB_ISOCH_TRANSFER& urb, const Endpoint& endpoint,
                             std::vector<IsoPacket>& packets);

// USBD_TRANSFER_DIRECTION_IN set exactly for an IN endpoint.
bool DirectionMatches(ULONG transferFlags, const Endpoint& endpoint);

} // namespace sim::usb
