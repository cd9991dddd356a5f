#include "UrbChecks.h"
#include "IsoSchedule.h"

namespace sim::usb {

USBD_STATUS CheckIsoTransfer(const _URB_ISOCH_TRANSFER& urb, const Endpoint& endpoint,
                             IsoPacketList& packets) {
    const ULONG count = urb.NumberOfPackets;
    if (count == 0 || count > MaxIsoPackets)
        return USBD_STATUS_INVALID_PARAMETER;
    if (urb.Hdr.Length <
        sizeof(_URB_ISOCH_TRANSFER) + (count - 1) * sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return USBD_STATUS_INVALID_PARAMETER;
    // A high-speed pipe is served a whole frame of microframes at a time.
    if (count % MicroframesPerFrame != 0)
        return USBD_STATUS_INVALID_PARAMETER;
    if (!DirectionMatches(urb.TransferFlags, endpoint))
        return USBD_STATUS_INVALID_PARAMETER;
    const USBD_ISO_PACKET_DESCRIPTOR* descriptors = urb.IsoPacket; // count of them
    // Read once: the stores below could otherwise alias the URB's fields.
    const ULONG bufferLength = urb.TransferBufferLength;
    const ULONG maxBytes = endpoint.MaxPacketBytes();
    IsoPacket* out = packets.Assign(count);
    // One pass without early exits: a URB that fails is refused as a whole,
    // so the packets written before the failure is known do not matter.
    bool backwards = false, oversized = false;
    ULONG offset = descriptors[0].Offset;
    const auto place = [&](IsoPacket& packet, ULONG end) {
        backwards |= end < offset;
        const ULONG length = end - offset;
        oversized |= length > maxBytes;
        // IN packets get at most the endpoint's room.
        packet = {offset, length < maxBytes ? length : maxBytes};
        offset = end;
    };
    for (ULONG i = 0; i + 1 < count; ++i)
        place(out[i], descriptors[i + 1].Offset);
    // The last packet ends at the buffer's end, so offsets that never go
    // back all lie within the buffer.
    place(out[count - 1], bufferLength);
    if (backwards || (oversized && !endpoint.IsIn()))
        return USBD_STATUS_INVALID_PARAMETER;
    return USBD_STATUS_SUCCESS;
}

} // namespace sim::usb
