/*
 * Exercises the MIDI endpoints of the virtual device: bulk OUT at 0x03, which records what the
 * host sends, and bulk IN at 0x83, which hands out queued event packets. Input reaches the queue
 * as injected packets, as raw bytes on the IN jack, from a script file, or looped back from the
 * OUT side. Raw bytes take time on the simulated wire, so a packet can be read only from the
 * microframe in which its last byte arrives. An attached port is told when a read is worthwhile.
 * The device must be configured before either endpoint carries data.
 */
#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::kMidiByteNs;
using vdev::MidiPacket;
using vdev::VirtualUac2Device;

namespace {

// A high-speed microframe lasts 125 us; dividing a time in nanoseconds by this gives the
// microframe it falls in.
constexpr uint64_t kMicroframeNs = 125'000;

// Stands in for the host side and keeps the announcements of the device in order, so that tests
// can check both the endpoint and the microframe.
class RecordingPort : public vdev::UsbPort {
public:
    void BulkInReady(uint8_t endpointAddress, uint64_t fromMicroframe) override {
        ready.push_back({endpointAddress, fromMicroframe});
    }
    std::vector<std::pair<uint8_t, uint64_t>> ready;
};

// Reads at most room bytes as the host would at the given microframe. The buffer is first made
// large enough and then cut to the count the device returns; an empty result means there was
// nothing to send.
std::vector<uint8_t> BulkIn(VirtualUac2Device& device, uint64_t microframe = 0,
                            uint32_t room = 512) {
    std::vector<uint8_t> data(room);
    data.resize(device.BulkIn(0x83, microframe, data.data(), room));
    return data;
}

std::vector<MidiPacket> Packets(const VirtualUac2Device& device) {
    std::vector<MidiPacket> packets;
    for (const auto& event : device.MidiReceived())
        packets.push_back(event.packet);
    return packets;
}

} // namespace

TEST(Midi, BulkOutRecordsWholeEventPacketsWithTimeAndBytes) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    // Two packets of four bytes and two bytes left over, which must be dropped.
    const uint8_t transfer[10] = {0x09, 0x90, 60, 100, 0x1C, 0xC0, 5, 0, 0xAA, 0xBB};
    device.BulkOut(0x03, 40, transfer, sizeof(transfer));
    const std::vector<MidiPacket> expected = {{0x09, 0x90, 60, 100}, {0x1C, 0xC0, 5, 0}};
    EXPECT_EQ(Packets(device), expected) << "the trailing two bytes are no packet";
    ASSERT_EQ(device.MidiReceived().size(), 2u);
    EXPECT_EQ(device.MidiReceived()[0].arrivalNs, 40 * kMicroframeNs);
    // The first byte of a packet holds cable and code index and does not go onto the wire; the
    // code index decides how many of the other three do.
    EXPECT_EQ(device.MidiReceived()[0].bytes, (std::vector<uint8_t>{0x90, 60, 100}));
    EXPECT_EQ(device.MidiReceived()[1].bytes, (std::vector<uint8_t>{0xC0, 5})) << "CIN C: 2 bytes";
    EXPECT_EQ(device.MidiInPending(), 0u) << "no cable unless configured";
}

TEST(Midi, InjectedPacketsWaitForTheHost) {
    RecordingPort port;
    VirtualUac2Device device;
    device.Attach(&port);
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_TRUE(BulkIn(device).empty()) << "nothing yet: NAK";
    device.InjectMidiIn({0x0B, 0xB0, 7, 127});
    device.InjectMidiIn({0x1C, 0xC0, 5, 0});
    ASSERT_EQ(port.ready.size(), 2u);
    EXPECT_EQ(port.ready[0], (std::pair<uint8_t, uint64_t>{0x83, 0}));
    // Six bytes of room hold one packet and a half, so only the first is handed over and the
    // second stays queued.
    EXPECT_EQ(BulkIn(device, 0, 6), (std::vector<uint8_t>{0x0B, 0xB0, 7, 127})) << "whole packets";
    EXPECT_EQ(BulkIn(device), (std::vector<uint8_t>{0x1C, 0xC0, 5, 0}));
    EXPECT_TRUE(BulkIn(device).empty());
}

// Loops the OUT data back to the IN jack and follows the timing. At 320 us a byte, the note-on
// sent at microframe 8 is complete at 1,960,000 ns, which lies in microframe 15, and the note-off
// at 2,920,000 ns, in microframe 23.
TEST(Midi, CableReturnsWhatWasSentAtTheWireRate) {
    RecordingPort port;
    DeviceConfig config;
    config.midiLoopback = true;
    VirtualUac2Device device(config);
    device.Attach(&port);
    ASSERT_TRUE(SetConfiguration(device, 1));
    // Running status on the way back is undone: each packet carries its status.
    const std::vector<uint8_t> sent = {0x09, 0x90, 64, 1, 0x08, 0x80, 64, 0};
    device.BulkOut(0x03, 8, sent.data(), static_cast<uint32_t>(sent.size()));
    // The note-on is in after its three bytes: 960 us after microframe 8.
    const uint64_t firstIn = 8 * kMicroframeNs + 3 * kMidiByteNs;
    ASSERT_FALSE(port.ready.empty());
    EXPECT_EQ(port.ready.back(), (std::pair<uint8_t, uint64_t>{0x83, firstIn / kMicroframeNs}));
    EXPECT_TRUE(BulkIn(device, firstIn / kMicroframeNs - 1).empty()) << "still on the wire";
    EXPECT_EQ(BulkIn(device, firstIn / kMicroframeNs), (std::vector<uint8_t>{0x09, 0x90, 64, 1}));
    // Reading the first packet makes the device announce the next one, so the host need not keep
    // polling.
    EXPECT_EQ(port.ready.back().second, (firstIn + 3 * kMidiByteNs) / kMicroframeNs)
        << "the rest is announced for when it is in";
    EXPECT_EQ(BulkIn(device, 1000), (std::vector<uint8_t>{0x08, 0x80, 64, 0}));
}

TEST(Midi, InJackParsesBytesIntoEventPackets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::vector<MidiPacket> packets;
    };
    // The expected packets follow the USB MIDI code indexes. A sysex is cut into groups of three
    // under index 4, and its end uses 5, 6 or 7 for one, two or three remaining bytes: F0 1 2
    // becomes index 4, then 3 4 F7 becomes index 7.
    const Case cases[] = {
        {"running status", {0x90, 60, 1, 62, 2}, {{0x09, 0x90, 60, 1}, {0x09, 0x90, 62, 2}}},
        {"program change", {0xC3, 5, 6}, {{0x0C, 0xC3, 5, 0}, {0x0C, 0xC3, 6, 0}}},
        {"sysex of 4", {0xF0, 1, 2, 3, 4, 0xF7}, {{0x04, 0xF0, 1, 2}, {0x07, 3, 4, 0xF7}}},
        {"empty sysex", {0xF0, 0xF7}, {{0x06, 0xF0, 0xF7, 0}}},
        {"sysex of 2", {0xF0, 1, 0xF7}, {{0x07, 0xF0, 1, 0xF7}}},
        {"sysex end alone", {0xF0, 1, 2, 0xF7}, {{0x04, 0xF0, 1, 2}, {0x05, 0xF7, 0, 0}}},
        {"real time inside a note", {0x90, 60, 0xF8, 1}, {{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 60, 1}}},
        {"system common",
         {0xF2, 1, 2, 0xF1, 3, 0xF6},
         {{0x03, 0xF2, 1, 2}, {0x02, 0xF1, 3, 0}, {0x05, 0xF6, 0, 0}}},
        {"data without status", {5, 6, 0xF7}, {}},
        {"common cancels running status",
         {0x90, 1, 2, 0xF6, 3, 4},
         {{0x09, 0x90, 1, 2}, {0x05, 0xF6, 0, 0}}},
    };
    for (const Case& c : cases) {
        // A new device for each case, since running status or an open sysex would otherwise carry
        // over into the next.
        VirtualUac2Device device;
        ASSERT_TRUE(SetConfiguration(device, 1));
        device.FeedMidiIn({1000, c.bytes});
        // A microframe far beyond the arrival of the last byte, so everything parsed is available
        // in one read.
        const std::vector<uint8_t> data = BulkIn(device, 1'000'000);
        std::vector<MidiPacket> packets(data.size() / 4);
        if (!data.empty())
            std::memcpy(packets.data(), data.data(), data.size());
        EXPECT_EQ(packets, c.packets) << c.name;
    }
}

TEST(Midi, ScriptFileFeedsTheInJack) {
    const std::string path = ::testing::TempDir() + "midi_in_script.txt";
    {
        // The inner scope closes the file and so writes it out before the device opens it.
        std::ofstream file(path);
        file << "# a note and its release\n1000 90 3C 64\n\n5000 80 3c 00\n";
    }
    DeviceConfig config;
    config.midiInScript = path;
    VirtualUac2Device device(config);
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(device.MidiInPending(), 2u);
    // The script gives times in microseconds: 1000 us plus three bytes on the wire is 1,960,000
    // ns, microframe 15.
    const uint64_t noteIn = 1'000'000 + 3 * kMidiByteNs;
    EXPECT_EQ(BulkIn(device, noteIn / kMicroframeNs),
              (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x64}));
    EXPECT_EQ(BulkIn(device, 1000), (std::vector<uint8_t>{0x08, 0x80, 0x3C, 0x00}));

    {
        std::ofstream file(path);
        file << "100 90 3C\nsoon 80\n";
    }
    try {
        VirtualUac2Device broken(config);
        FAIL() << "a bad line must be refused";
    } catch (const std::runtime_error& error) {
        // The message must name the second line, the one whose time is not a number; the short
        // first line is accepted.
        EXPECT_NE(std::string(error.what()).find(":2:"), std::string::npos) << error.what();
    }
    std::remove(path.c_str());
}

TEST(Midi, AbsentOrUnconfiguredEndpointsCarryNothing) {
    RecordingPort port;
    DeviceConfig config;
    config.withMidi = false;
    // Loopback stays on to show that it has no effect without the MIDI function.
    config.midiLoopback = true;
    VirtualUac2Device without(config);
    without.Attach(&port);
    ASSERT_TRUE(SetConfiguration(without, 1));
    const uint8_t packet[4] = {0x09, 0x90, 60, 1};
    without.BulkOut(0x03, 0, packet, 4);
    without.InjectMidiIn({0x09, 0x90, 60, 1});
    EXPECT_TRUE(without.MidiReceived().empty());
    EXPECT_TRUE(BulkIn(without, 1000).empty());
    EXPECT_TRUE(port.ready.empty());

    VirtualUac2Device unconfigured;
    unconfigured.BulkOut(0x03, 0, packet, 4);
    EXPECT_TRUE(unconfigured.MidiReceived().empty());
}
