// MIDI 1.0 bytes to USB-MIDI event packets, with running status, and one
// received packet back to its MIDI bytes. One packetizer serves all render
// streams of a MIDI miniport; its state carries a message across writes.
#pragma once

#include <wdm.h>

struct IAdapterCommon;

// Code index numbers (low nibble of a packet's byte 0).
constexpr UCHAR MIDI_CIN_TWO_BYTE_COMMON = 0x2;
constexpr UCHAR MIDI_CIN_THREE_BYTE_COMMON = 0x3;
constexpr UCHAR MIDI_CIN_SYSEX = 0x4;
constexpr UCHAR MIDI_CIN_ONE_BYTE_COMMON = 0x5; // also a SysEx end with 1 byte
constexpr UCHAR MIDI_CIN_SINGLE_BYTE = 0xF;

// Most MIDI bytes one packet carries.
constexpr ULONG MIDI_PACKET_DATA_BYTES = 3;

struct UsbMidiPacketizer {
    UCHAR channelPacket[4]; // header, status, data 1, data 2
    UCHAR systemPacket[4];
    UCHAR channelReady;
    UCHAR systemReady;
    UCHAR inSystem;
    UCHAR inSysEx;
    ULONG channelIndex;
    ULONG systemIndex;
    ULONG channelLength;
    ULONG systemLength;

    void Reset();
    // Encodes `bytes` for cable `cable` and queues each finished packet on
    // the adapter. While the adapter's output queue is not idle nothing is
    // taken; `*count` becomes the number of bytes taken (the caller offers
    // the rest again). STATUS_SUCCESS either way.
    NTSTATUS Write(IAdapterCommon* adapter, ULONG cable, const UCHAR* bytes, PULONG count);
    // The MIDI bytes of one received packet (bytes in wire order in
    // `packet`), at most MIDI_PACKET_DATA_BYTES; returns their count.
    static ULONG Decode(ULONG packet, UCHAR* bytes);

private:
    void EncodeSystem(ULONG cable, UCHAR byte);
    void EncodeData(UCHAR byte);
};
