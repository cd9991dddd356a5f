/*
 * Sorts a MIDI byte stream into two half-built packets, one for channel messages and one for
 * system messages, and hands each to the adapter once it is full. Write drives this: channel
 * status bytes are handled in place, bytes from 0xF0 up go to EncodeSystem, and the rest go to
 * EncodeData, which picks the packet by inSystem. The ready flags mark a packet waiting to be
 * queued and must survive a refused queue call. Reset has to run before the first Write, while
 * Decode uses no state.
 */
#include "UsbMidiPacketizer.h"

#include "core/IAdapterCommon.h"

namespace {

// Copies instead of casting, as a byte array need not be ULONG aligned. Memory order is kept: on
// little-endian, 09 90 3C 40 becomes 0x403C9009.
ULONG PacketValue(const UCHAR* packet) {
    ULONG value;
    RtlCopyMemory(&value, packet, sizeof(value));
    return value;
}

} // namespace

void UsbMidiPacketizer::Reset() {
    // Clearing raw memory works only while the struct stays plain data, with no virtual methods or
    // owning members.
    RtlZeroMemory(this, sizeof(*this));
}

void UsbMidiPacketizer::EncodeSystem(ULONG cable, UCHAR byte) {
    const UCHAR header = UCHAR(cable << 4);
    inSystem = 1;
    inSysEx = 0;
    systemPacket[0] = header;
    if (byte >= 0xF8) { // real time
        systemPacket[0] = header + MIDI_CIN_SINGLE_BYTE;
        systemPacket[1] = byte;
        systemPacket[2] = 0;
        systemPacket[3] = 0;
        systemIndex = 2;
        systemLength = 2;
        inSystem = 0;
        systemReady = 1;
        return;
    }
    if (byte == 0xF7) {
        // An end of exclusive with no message open since the reset has no
        // bytes before it: it goes alone, as a one-byte end (CIN 5).
        if (systemIndex == 0)
            systemIndex = 1;
        systemPacket[systemIndex] = byte;
        systemIndex += 1;
        // The sum relies on byte 0 holding just the cable nibble, as set on entry. With two data
        // bytes pending, F7 lands at index 3, the index becomes 4 and the CIN is 7.
        systemPacket[0] += UCHAR(systemIndex + 3); // CIN 5, 6 or 7
        for (ULONG i = systemIndex; i < 4; ++i)
            systemPacket[i] = 0;
        inSystem = 0;
        inSysEx = 0;
        systemReady = 1;
        return;
    }
    UCHAR cin;
    switch (byte) {
    case 0xF0:
        cin = MIDI_CIN_SYSEX;
        systemLength = 4;
        inSysEx = 1;
        break;
    case 0xF1:
    case 0xF3:
        cin = MIDI_CIN_TWO_BYTE_COMMON;
        systemLength = 3;
        break;
    case 0xF2:
        cin = MIDI_CIN_THREE_BYTE_COMMON;
        systemLength = 4;
        break;
    default: // F4, F5, F6
        cin = MIDI_CIN_ONE_BYTE_COMMON;
        systemLength = 2;
        inSystem = 0;
        systemReady = 1;
        break;
    }
    systemPacket[0] = header + cin;
    systemPacket[1] = byte;
    systemPacket[2] = 0;
    systemPacket[3] = 0;
    systemIndex = 2;
}

void UsbMidiPacketizer::EncodeData(UCHAR byte) {
    if (inSystem) {
        // A byte offered again after a refused queue call is already in the packet, so it must not
        // be stored twice.
        if (systemReady || systemIndex >= systemLength)
            return;
        systemPacket[systemIndex++] = byte;
        if (systemIndex == systemLength) {
            systemReady = 1;
            // An open exclusive keeps inSystem set, so later data bytes continue it rather than
            // the channel message.
            if (!inSysEx)
                inSystem = 0;
        }
        return;
    }
    // Before any channel status since the reset there is no message for a
    // data byte: it is dropped.
    if (channelReady || channelLength == 0 || channelIndex >= channelLength)
        return;
    channelPacket[channelIndex++] = byte;
    if (channelIndex == channelLength)
        channelReady = 1;
}

NTSTATUS UsbMidiPacketizer::Write(IAdapterCommon* adapter, ULONG cable, const UCHAR* bytes,
                                  PULONG count) {
    if (!adapter->IsMidiOutIdle()) {
        *count = 0;
        return STATUS_SUCCESS;
    }
    const ULONG length = *count;
    for (ULONG i = 0; i < length; ++i) {
        const UCHAR byte = bytes[i];
        if (byte >= 0x80 && byte < 0xF0) { // channel status
            if (!channelReady) {
                channelPacket[0] = UCHAR((cable << 4) + (byte >> 4));
                channelPacket[1] = byte;
                channelPacket[2] = 0;
                channelPacket[3] = 0;
                inSystem = 0;
                inSysEx = 0;
                channelIndex = 2;
                // Lengths count the header byte: 0xC and 0xD messages carry one data byte, the
                // others two.
                channelLength = (byte >> 4) == 0xC || (byte >> 4) == 0xD ? 3 : 4;
            }
        } else if (byte >= 0xF0) {
            if (!systemReady)
                EncodeSystem(cable, byte);
        } else {
            EncodeData(byte);
        }

        if (channelReady) {
            if (!adapter->QueueMidiOut(PacketValue(channelPacket))) {
                *count = i; // offered again, and skipped while the packet is ready
                return STATUS_SUCCESS;
            }
            // Header and status stay in place for running status: after 90 3C 40, the bytes 3E 40
            // alone fill the next packet.
            channelIndex = 2;
            channelReady = 0;
        } else if (systemReady) {
            if (!adapter->QueueMidiOut(PacketValue(systemPacket))) {
                *count = i;
                return STATUS_SUCCESS;
            }
            // The next three bytes of an open exclusive message share a packet.
            if (inSysEx) {
                systemPacket[0] = UCHAR((cable << 4) + MIDI_CIN_SYSEX);
                systemIndex = 1;
            } else {
                systemIndex = 2;
            }
            systemReady = 0;
        }
    }
    *count = length;
    return STATUS_SUCCESS;
}

ULONG UsbMidiPacketizer::Decode(ULONG packet, UCHAR* bytes) {
    static constexpr UCHAR BYTES_OF_CIN[16] = {3, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    UCHAR wire[4];
    RtlCopyMemory(wire, &packet, sizeof(wire));
    // Only the low nibble selects the length; the cable number in the high nibble is dropped.
    const ULONG n = BYTES_OF_CIN[wire[0] & 0x0F];
    for (ULONG i = 0; i < n; ++i)
        bytes[i] = wire[1 + i];
    return n;
}
