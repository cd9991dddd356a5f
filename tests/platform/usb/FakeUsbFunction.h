// A small device model for the bus tests: it answers the standard requests
// from its descriptors, answers class requests from a table, and records
// everything it sees on the wire.
#pragma once

#include "platform/usb/DescriptorBuilder.h"

#include <vdev/UsbFunction.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

namespace usbtest {

// Endpoints of the default layout.
constexpr uint8_t IsoOutEndpoint = 0x01;
constexpr uint8_t IsoInEndpoint = 0x82;
constexpr uint8_t BulkOutEndpoint = 0x03;
constexpr uint8_t BulkInEndpoint = 0x84;
constexpr uint16_t IsoOutMaxPacket = 392;
constexpr uint16_t IsoInMaxPacket = 1024;
constexpr uint16_t BulkMaxPacket = 512;

// Audio-interface shaped: interface 0 control, 1 streaming OUT and 2
// streaming IN (alternate setting 0 without endpoints, 1 with the
// isochronous endpoint), 3 MIDI with two bulk endpoints.
std::vector<uint8_t> DefaultConfiguration(uint8_t configurationValue = 1);

struct ControlRecord {
    vdev::SetupPacket setup;
    std::vector<uint8_t> data; // OUT: the data stage
};

struct IsoRecord {
    uint8_t endpoint;
    uint64_t microframe;
    std::vector<uint8_t> data;
};

// One isochronous transfer as the bus handed it over.
struct IsoTransferRecord {
    uint8_t endpoint;
    uint64_t firstMicroframe;
    size_t packets;
};

class FakeUsbFunction : public vdev::UsbFunction {
public:
    FakeUsbFunction();

    // --- what the test sets up
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    std::vector<std::vector<uint8_t>> configurations;
    // Replies to IN requests other than the standard ones, by (bRequest, wValue, wIndex).
    std::map<std::tuple<uint8_t, uint16_t, uint16_t>, std::vector<uint8_t>> classReplies;
    bool stallClass = false; // stall every class or vendor request
    // Bytes the device puts in each IN packet; the packet's content is
    // derived from its microframe (see IsoInByte).
    uint32_t isoInPacketBytes = 48;
    static uint8_t IsoInByte(uint64_t microframe, uint32_t i) {
        return uint8_t(microframe * 7 + i);
    }

    void QueueBulkIn(uint8_t endpoint, std::vector<uint8_t> data);

    // --- what the device saw
    vdev::UsbPort* port = nullptr;
    uint32_t resets = 0;
    uint8_t address = 0;
    uint8_t configuration = 0;
    std::map<uint8_t, uint8_t> alternateSettings;
    std::vector<ControlRecord> controls; // every control transfer after enumeration began
    std::vector<IsoRecord> isoOut;
    std::vector<IsoRecord> isoIn;
    std::vector<IsoTransferRecord> isoTransfers; // each then seen packet by packet above
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> bulkOut;

    std::vector<ControlRecord> ControlsWithRequest(uint8_t bmRequestType, uint8_t bRequest) const;
    std::vector<uint64_t> IsoOutMicroframes() const;
    std::vector<uint64_t> IsoInMicroframes() const;

    // vdev::UsbFunction
    void Attach(vdev::UsbPort* usbPort) override { port = usbPort; }
    void Reset() override;
    bool Control(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual) override;
    void IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                uint32_t length) override;
    uint32_t IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                   uint32_t maxLength) override;
    void IsoOutTransfer(uint8_t endpointAddress, uint64_t firstMicroframe, const uint8_t* buffer,
                        std::span<const vdev::IsoPacket> packets) override {
        isoTransfers.push_back({endpointAddress, firstMicroframe, packets.size()});
        UsbFunction::IsoOutTransfer(endpointAddress, firstMicroframe, buffer, packets);
    }
    void IsoInTransfer(uint8_t endpointAddress, uint64_t firstMicroframe, uint8_t* buffer,
                       std::span<const vdev::IsoPacket> packets, uint32_t* sent) override {
        isoTransfers.push_back({endpointAddress, firstMicroframe, packets.size()});
        UsbFunction::IsoInTransfer(endpointAddress, firstMicroframe, buffer, packets, sent);
    }
    void BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                 uint32_t length) override;
    uint32_t BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                    uint32_t maxLength) override;

private:
    bool Standard(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual);
    std::map<uint8_t, std::deque<std::vector<uint8_t>>> bulkIn_;
};

} // namespace usbtest
