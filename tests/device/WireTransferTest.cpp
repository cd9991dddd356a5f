// A whole isochronous transfer handed over in one call gives the device what
// the same packets handed over one by one give it.
#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::IsoPacket;
using vdev::StreamCounters;
using vdev::VirtualUac2Device;

namespace {

constexpr uint8_t kPlayback = 0x01;
constexpr uint8_t kCapture = 0x82;

// One transfer each way: its first microframe and its packets' sizes (OUT
// bytes, IN room). The packets lie one after the other, `gap` bytes apart.
struct Transfer {
    uint64_t firstMicroframe;
    std::vector<uint32_t> out;
    std::vector<uint32_t> in;
    uint32_t gap = 0;
};

std::vector<IsoPacket> Layout(const std::vector<uint32_t>& lengths, uint32_t gap) {
    std::vector<IsoPacket> packets;
    uint32_t offset = gap;
    for (uint32_t length : lengths) {
        packets.push_back({offset, length});
        offset += length + gap;
    }
    return packets;
}

size_t BufferBytes(const std::vector<IsoPacket>& packets) {
    return packets.empty() ? 0 : packets.back().offset + packets.back().length;
}

// What the device made of a run of transfers.
struct Heard {
    std::vector<uint8_t> captured; // each IN transfer's buffer
    std::vector<uint32_t> sent;
    StreamCounters counters;
    uint32_t fifoFrames = 0;
    std::vector<int32_t> played;
    uint32_t peak = 0;
    double rms = 0;
};

Heard Stream(const std::vector<Transfer>& transfers, bool wholeTransfers) {
    DeviceConfig config;
    config.clockDriftPpm = 250; // a packet of 56 bytes now and then
    config.input.kind = vdev::InputKind::Loopback;
    config.converterDelayFrames = 3;
    config.tapOutputs = true;
    VirtualUac2Device device(config);
    StartStreams(device);
    // The per-packet calls, one by one, as a device without its own form gets them.
    vdev::UsbFunction& perPacket = device;
    Heard heard;
    uint8_t next = 1;
    for (const Transfer& t : transfers) {
        const auto out = Layout(t.out, t.gap);
        std::vector<uint8_t> bytes(BufferBytes(out));
        for (uint8_t& b : bytes)
            b = next++;
        if (wholeTransfers)
            device.IsoOutTransfer(kPlayback, t.firstMicroframe, bytes.data(), out);
        else
            perPacket.UsbFunction::IsoOutTransfer(kPlayback, t.firstMicroframe, bytes.data(), out);

        const auto in = Layout(t.in, t.gap);
        std::vector<uint8_t> buffer(BufferBytes(in), 0xEE);
        std::vector<uint32_t> sent(in.size(), 0xDEAD);
        // Capture asks for the microframes the OUT transfer before played.
        const uint64_t captureFirst = t.firstMicroframe - 8;
        if (wholeTransfers)
            device.IsoInTransfer(kCapture, captureFirst, buffer.data(), in, sent.data());
        else
            perPacket.UsbFunction::IsoInTransfer(kCapture, captureFirst, buffer.data(), in,
                                                 sent.data());
        heard.captured.insert(heard.captured.end(), buffer.begin(), buffer.end());
        heard.sent.insert(heard.sent.end(), sent.begin(), sent.end());
    }
    device.AdvanceTo(transfers.back().firstMicroframe + 16);
    heard.counters = device.Counters();
    heard.fifoFrames = device.PlaybackFifoFrames();
    heard.played = device.Outputs().Tap();
    heard.peak = device.Outputs().Peak(0);
    heard.rms = device.Outputs().Rms(1);
    return heard;
}

std::vector<uint32_t> Eight(uint32_t length) {
    return std::vector<uint32_t>(8, length);
}

} // namespace

TEST(WireTransfer, OneCallPerTransferGivesTheDeviceWhatOneCallPerPacketGives) {
    // Nominal at 48 kHz: 48 bytes out, 1024 of room in.
    const std::vector<uint32_t> nominal = Eight(48), room = Eight(1024);
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
    };
    const Case cases[] = {
        {"nominal", {{1000, nominal, room}, {1008, nominal, room}, {1016, nominal, room}}},
        {"zero-length packets",
         {{1000, nominal, room},
          {1008, {48, 0, 48, 0, 0, 48, 48, 48}, {1024, 0, 1024, 0, 1024, 1024, 0, 1024}},
          {1016, Eight(0), Eight(0)},
          {1024, nominal, room}}},
        {"odd sizes and unaligned packets",
         {{1000, {47, 49, 1, 55, 48, 13, 392, 3}, {45, 1024, 7, 49, 48, 1, 56, 1023}, 1},
          {1008, nominal, room, 3},
          {1016, {56, 40, 56, 40, 48, 48, 57, 39}, room, 5}}},
        {"packets larger than the FIFO takes",
         {{1000, Eight(392), room}, {1008, Eight(392), room}, {1016, Eight(392), room}}},
        {"starved, then fed again",
         {{1000, nominal, room},
          {1008, {48, 8, 0, 0, 0, 0, 0, 0}, room},
          {1016, Eight(0), room},
          {1024, Eight(96), room}}},
        // A transfer whose first packets the bus dropped: the device is handed
        // the rest, from a later microframe on.
        {"the first packets dropped",
         {{1000, nominal, room},
          {1011, {48, 48, 48, 48, 48}, {1024, 1024, 1024, 1024, 1024}},
          {1016, nominal, room}}},
        {"a whole transfer missed",
         {{1000, nominal, room}, {1016, nominal, room}, {1024, nominal, room}}},
        {"capture asked twice", {{1000, nominal, room}, {1004, nominal, room}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Heard whole = Stream(c.transfers, true);
        const Heard each = Stream(c.transfers, false);
        EXPECT_EQ(whole.captured, each.captured);
        EXPECT_EQ(whole.sent, each.sent);
        EXPECT_EQ(whole.fifoFrames, each.fifoFrames);
        EXPECT_EQ(whole.played, each.played);
        EXPECT_EQ(whole.peak, each.peak);
        EXPECT_EQ(whole.rms, each.rms);
        EXPECT_TRUE(whole.counters == each.counters);
        EXPECT_GT(whole.counters.playbackPackets, 0u);
    }
}

TEST(WireTransfer, PacketsForAnotherEndpointOrAnUnconfiguredDeviceSendNothing) {
    VirtualUac2Device device;
    const std::vector<IsoPacket> packets = Layout(Eight(1024), 0);
    std::vector<uint8_t> buffer(BufferBytes(packets));
    std::vector<uint32_t> sent(packets.size(), 0xDEAD);
    device.IsoInTransfer(kCapture, 1000, buffer.data(), packets, sent.data());
    EXPECT_EQ(sent, std::vector<uint32_t>(8, 0)) << "unconfigured";
    StartStreams(device);
    sent.assign(packets.size(), 0xDEAD);
    device.IsoInTransfer(0x81, 1000, buffer.data(), packets, sent.data());
    EXPECT_EQ(sent, std::vector<uint32_t>(8, 0)) << "wrong endpoint";
    device.IsoOutTransfer(0x02, 1000, buffer.data(), packets);
    EXPECT_EQ(device.Counters().playbackPackets, 0u);
}
