// The USB-MIDI bulk endpoints: packets the host sent, packets waiting for it.
#pragma once

#include "vdev/DeviceState.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace vdev {

class MidiPort {
public:
    explicit MidiPort(bool loopback) : loopback_(loopback) {}

    // A bulk OUT transfer: every whole 4-byte packet is recorded (a trailing
    // partial packet is not). Returns true when packets were queued for IN.
    bool Receive(const uint8_t* data, uint32_t length);
    void Queue(const MidiPacket& packet) { pending_.push_back(packet); }
    // A bulk IN transfer: as many whole waiting packets as fit.
    uint32_t Send(uint8_t* data, uint32_t maxLength);
    // The device rebooted: packets waiting for the host are lost.
    void DropPending() { pending_.clear(); }

    const std::vector<MidiPacket>& Received() const { return received_; }
    size_t Pending() const { return pending_.size(); }

private:
    bool loopback_;
    std::vector<MidiPacket> received_;
    std::deque<MidiPacket> pending_;
};

} // namespace vdev
