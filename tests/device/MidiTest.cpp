#include "DeviceWire.h"

#include <gtest/gtest.h>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::MidiPacket;
using vdev::VirtualUac2Device;

namespace {

class RecordingPort : public vdev::UsbPort {
public:
    void BulkInReady(uint8_t endpointAddress) override { ready.push_back(endpointAddress); }
    std::vector<uint8_t> ready;
};

std::vector<uint8_t> BulkIn(VirtualUac2Device& device, uint32_t room = 512) {
    std::vector<uint8_t> data(room);
    data.resize(device.BulkIn(0x83, data.data(), room));
    return data;
}

} // namespace

TEST(Midi, BulkOutRecordsWholeEventPackets) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    const uint8_t transfer[10] = {0x09, 0x90, 60, 100, 0x18, 0x80, 60, 0, 0xAA, 0xBB};
    device.BulkOut(0x03, transfer, sizeof(transfer));
    const std::vector<MidiPacket> expected = {{0x09, 0x90, 60, 100}, {0x18, 0x80, 60, 0}};
    EXPECT_EQ(device.MidiReceived(), expected) << "the trailing two bytes are no packet";
    EXPECT_EQ(device.MidiInPending(), 0u) << "no loopback unless configured";
}

TEST(Midi, InjectedPacketsWaitForTheHost) {
    RecordingPort port;
    VirtualUac2Device device;
    device.Attach(&port);
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_TRUE(BulkIn(device).empty()) << "nothing yet: NAK";
    device.InjectMidiIn({0x0B, 0xB0, 7, 127});
    device.InjectMidiIn({0x1C, 0xC0, 5, 0});
    EXPECT_EQ(port.ready, (std::vector<uint8_t>{0x83, 0x83}));
    EXPECT_EQ(BulkIn(device, 6), (std::vector<uint8_t>{0x0B, 0xB0, 7, 127})) << "whole packets";
    EXPECT_EQ(BulkIn(device), (std::vector<uint8_t>{0x1C, 0xC0, 5, 0}));
    EXPECT_TRUE(BulkIn(device).empty());
}

TEST(Midi, LoopbackReturnsWhatWasSent) {
    RecordingPort port;
    DeviceConfig config;
    config.midiLoopback = true;
    VirtualUac2Device device(config);
    device.Attach(&port);
    ASSERT_TRUE(SetConfiguration(device, 1));
    const std::vector<uint8_t> sent = {0x09, 0x90, 64, 1, 0x08, 0x80, 64, 0};
    device.BulkOut(0x03, sent.data(), static_cast<uint32_t>(sent.size()));
    EXPECT_EQ(port.ready, std::vector<uint8_t>{0x83});
    EXPECT_EQ(BulkIn(device), sent);
}

TEST(Midi, AbsentOrUnconfiguredEndpointsCarryNothing) {
    RecordingPort port;
    DeviceConfig config;
    config.withMidi = false;
    config.midiLoopback = true;
    VirtualUac2Device without(config);
    without.Attach(&port);
    ASSERT_TRUE(SetConfiguration(without, 1));
    const uint8_t packet[4] = {0x09, 0x90, 60, 1};
    without.BulkOut(0x03, packet, 4);
    without.InjectMidiIn({0x09, 0x90, 60, 1});
    EXPECT_TRUE(without.MidiReceived().empty());
    EXPECT_TRUE(BulkIn(without).empty());
    EXPECT_TRUE(port.ready.empty());

    VirtualUac2Device unconfigured;
    unconfigured.BulkOut(0x03, packet, 4);
    EXPECT_TRUE(unconfigured.MidiReceived().empty());
}
