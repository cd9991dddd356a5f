// Follows one frame around the round trip: the device model plugged in behind
// it, it sees every isochronous packet on the wire with the bus time, and the
// device's playback FIFO as the packet enters it. With the times at which the
// host handed the frame over and received it back, that gives where the frames
// of one round trip go, stage by stage.
#pragma once

#include "Report.h"

#include <sim/Scheduler.h>
#include <vdev/VirtualUac2Device.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace vdasim {

// The host's side of one round trip, in the machine's time: the period (the
// host's buffer switch, or the port's move) at which it handed the frame over,
// the two periods after it, and the period that handed the frame back; the
// frame's place in the half handed over and in the half handed back; and how
// many frames later it stands in the input stream than in the output one.
struct HostRoundTrip {
    sim::TimeNs handedOver = 0;
    sim::TimeNs nextPeriod = 0;
    sim::TimeNs periodAfter = 0;
    sim::TimeNs handedBack = 0;
    int64_t placeOut = 0;
    int64_t placeIn = 0;
    int64_t frames = 0;
};

class RoundTripProbe final : public vdev::UsbFunction {
public:
    RoundTripProbe(std::unique_ptr<vdev::VirtualUac2Device> device, const sim::Scheduler& clock);

    vdev::VirtualUac2Device& Device() { return *device_; }

    // Follows, from now on, the first frame whose first channel holds `sample`.
    void Follow(int32_t sample);

    // The stages from the host's handing over to its place in the input
    // stream; none when the frame was not seen both ways.
    std::optional<RunReport::RoundTrip> Account(const HostRoundTrip& host) const;

    void Attach(vdev::UsbPort* port) override { device_->Attach(port); }
    void Reset() override { device_->Reset(); }
    bool Control(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual) override {
        return device_->Control(setup, data, actual);
    }
    void IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                uint32_t length) override;
    uint32_t IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                   uint32_t maxLength) override;
    void BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                 uint32_t length) override {
        device_->BulkOut(endpointAddress, microframe, data, length);
    }
    uint32_t BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                    uint32_t maxLength) override {
        return device_->BulkIn(endpointAddress, microframe, data, maxLength);
    }

private:
    // Where the frame was in a packet: its index, or none.
    std::optional<uint32_t> Find(const uint8_t* data, uint32_t length) const;

    // The frame on its way out: its packet's microframe, and the frames the
    // FIFO held before it once the packet was in.
    struct Out {
        uint64_t microframe;
        uint32_t framesAhead;
    };
    // On its way in: its packet's microframe, its index there, and the time
    // the transfer carrying it completed.
    struct In {
        uint64_t microframe;
        uint32_t index;
        sim::TimeNs completed;
    };

    std::unique_ptr<vdev::VirtualUac2Device> device_;
    const sim::Scheduler& clock_;
    std::optional<int32_t> sample_;
    std::optional<Out> out_;
    std::optional<In> in_;
};

} // namespace vdasim
