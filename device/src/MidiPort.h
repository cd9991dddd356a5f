// The USB-MIDI function: the bulk endpoints and the two jacks behind them.
// Packets that arrive on bulk OUT are recorded with their arrival time and
// their bytes go out of the MIDI OUT jack one after the other at the wire
// rate. Bytes that reach the MIDI IN jack (from a script, or through a cable
// from MIDI OUT) are parsed into event packets as the firmware of a MIDI
// interface does, each one ready for bulk IN once its last byte is in.
#pragma once

#include "vdev/DeviceState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vdev {

// MIDI bytes to event packets (cable 0), with running status, system
// common messages, system exclusive in three-byte pieces and real-time
// bytes passed at once wherever they come.
class MidiInParser {
public:
    // Appends the packet `byte` completes, if any.
    void Byte(uint8_t byte, std::vector<MidiPacket>* packets);
    void Reset() { *this = MidiInParser(); }

private:
    uint8_t status_ = 0; // running status, or the system common message being built
    uint8_t data_[2] = {};
    uint8_t count_ = 0; // data bytes of the current message so far
    bool inSysEx_ = false;
    uint8_t sysEx_[3] = {};
    uint8_t sysExCount_ = 0;
};

class MidiPort {
public:
    explicit MidiPort(bool cable) : cable_(cable) {}

    // A bulk OUT transfer in bus time `nowNs`: every whole 4-byte packet is
    // recorded (a trailing partial packet is not) and played out.
    void Receive(uint64_t nowNs, const uint8_t* data, uint32_t length);
    // Bytes reaching the MIDI IN jack from `timeNs` on, at the wire rate
    // (after any bytes still arriving).
    void Feed(const TimedMidiBytes& bytes);
    // A packet ready for the host from `timeNs` on.
    void Queue(uint64_t timeNs, const MidiPacket& packet) { pending_.push_back({timeNs, packet}); }
    // A bulk IN transfer that ends at `endNs`: as many whole ready packets as fit.
    uint32_t Send(uint64_t endNs, uint8_t* data, uint32_t maxLength);
    // When the oldest waiting packet is ready; none when nothing waits.
    std::optional<uint64_t> NextReady() const;
    // The device rebooted: packets waiting for the host and bytes on the way are lost.
    void DropPending();

    const std::vector<MidiOutEvent>& Received() const { return received_; }
    size_t Pending() const { return pending_.size(); }

private:
    struct Ready {
        uint64_t timeNs;
        MidiPacket packet;
    };
    // One byte fully in at the MIDI IN jack at `timeNs`.
    void ArriveIn(uint64_t timeNs, uint8_t byte);

    bool cable_;
    std::vector<MidiOutEvent> received_;
    uint64_t outFreeNs_ = 0; // the MIDI OUT line is busy until then
    uint64_t inFreeNs_ = 0;  // the last byte on its way to MIDI IN is in then
    MidiInParser parser_;
    std::vector<MidiPacket> parsed_;
    std::deque<Ready> pending_;
};

} // namespace vdev
