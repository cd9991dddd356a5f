#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::VirtualUac2Device;

namespace {

DeviceConfig WithRate(uint32_t rate, double driftPpm = 0.0) {
    DeviceConfig config;
    config.initialSampleRate = rate;
    config.clockDriftPpm = driftPpm;
    return config;
}

// Frames that tell their position: left = n + 1, right = -(n + 1).
std::vector<int32_t> NumberedFrames(size_t first, size_t count) {
    std::vector<int32_t> samples;
    for (size_t n = first; n < first + count; ++n) {
        samples.push_back(static_cast<int32_t>(n + 1));
        samples.push_back(-static_cast<int32_t>(n + 1));
    }
    return samples;
}

void Play(VirtualUac2Device& device, uint64_t microframe, const std::vector<uint8_t>& bytes) {
    device.IsoOut(0x01, microframe, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// Sends a constant frame in packets of the nominal size for `count` microframes.
void PlayConstant(VirtualUac2Device& device, uint64_t first, uint64_t count, int32_t left,
                  int32_t right, uint32_t framesPerPacket) {
    std::vector<int32_t> samples;
    for (uint32_t i = 0; i < framesPerPacket; ++i) {
        samples.push_back(left);
        samples.push_back(right);
    }
    const auto bytes = ToBytes(samples);
    for (uint64_t m = first; m < first + count; ++m)
        Play(device, m, bytes);
}

} // namespace

TEST(SampleClock, CapturePacketsCarryTheFramesOfEachMicroframe) {
    struct Case {
        uint32_t rate;
        double ppm;
        uint64_t microframes;
        uint32_t smallBytes;   // every packet is this or 8 bytes more
        uint64_t largePackets; // how many are the larger
    };
    const Case cases[] = {
        {48000, 0, 8000, 48, 0},
        {48000, 100, 33340, 48, 20}, // one 56-byte packet about every 1667 microframes
        {48000, -100, 33340, 40, 33320},
        {44100, 0, 80000, 40, 41000},   // 5.5125 frames per microframe
        {44100, 100, 80000, 40, 41044}, // 5.51305125
        {96000, 0, 8000, 96, 0},
        {176400, 0, 8000, 176, 400}, // 22.05
        {192000, 0, 8000, 192, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.ppm << " ppm");
        VirtualUac2Device device(WithRate(c.rate, c.ppm));
        StartStreams(device);
        uint64_t large = 0, lastLarge = 0;
        std::vector<uint64_t> spacing;
        std::vector<uint8_t> packet(1024);
        for (uint64_t m = 1000; m < 1000 + c.microframes; ++m) {
            const uint32_t n = device.IsoIn(0x82, m, packet.data(), 1024);
            ASSERT_TRUE(n == c.smallBytes || n == c.smallBytes + 8)
                << "microframe " << m << ": " << n;
            if (n == c.smallBytes + 8) {
                if (large > 0)
                    spacing.push_back(m - lastLarge);
                ++large;
                lastLarge = m;
            }
        }
        // Exact up to where the window falls in the clock's cycle.
        EXPECT_NEAR(double(large), double(c.largePackets), 1.0);
        if (c.rate == 48000 && c.ppm == 100) {
            for (uint64_t s : spacing)
                EXPECT_TRUE(s == 1666 || s == 1667) << s;
        }
        EXPECT_EQ(device.Counters().droppedFrames, 0u);
        EXPECT_EQ(device.Counters().missedCaptureMicroframes, 0u);
    }
}

TEST(SampleClock, KeepsCountingADayIntoTheBus) {
    DeviceConfig config = WithRate(48000, 100);
    config.input.kind = vdev::InputKind::Loopback;
    VirtualUac2Device device(config);
    StartStreams(device);
    const uint64_t day = 8000ull * 3600 * 24;
    uint64_t large = 0;
    for (uint64_t m = day; m < day + 5001; ++m) {
        const size_t samples = Capture(device, m).size();
        ASSERT_TRUE(samples == 12 || samples == 14) << samples;
        large += samples == 14;
    }
    EXPECT_NEAR(double(large), 3.0, 1.0);
}

TEST(SampleClock, SettingTheRateMakesTheDeviceRunAtIt) {
    VirtualUac2Device device(WithRate(48000));
    StartStreams(device);
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0100, 0x0900, {0x00, 0xEE, 0x02, 0x00}));
    // Capture: 24 frames in every microframe; playback: 24 frames taken in each.
    PlayConstant(device, 0, 2000, 1000, 2000, 24);
    for (uint64_t m = 0; m < 2000; ++m) {
        EXPECT_EQ(Capture(device, m).size(), 48u);
        if (::testing::Test::HasFailure())
            break;
    }
    const auto& counters = device.Counters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overrunBytes, 0u);
    EXPECT_EQ(counters.playedFrames + device.PlaybackFifoFrames(), 2000u * 24);
    EXPECT_LE(device.PlaybackFifoFrames(), 192u + 24);
}

TEST(PlaybackFifo, ReassemblesHalfFramePacketsInOrder) {
    DeviceConfig config = WithRate(44100);
    config.tapOutputs = true;
    VirtualUac2Device device(config);
    StartStreams(device);
    // The host's nominal 44-byte packets: five and a half frames each.
    const auto bytes = ToBytes(NumberedFrames(0, 5500));
    for (uint64_t m = 0; m < 1000; ++m) {
        Play(device, m, {bytes.begin() + m * 44, bytes.begin() + (m + 1) * 44});
        Capture(device, m);
    }
    EXPECT_TRUE(device.PlaybackStarted());
    const auto& tap = device.Outputs().Tap();
    const uint64_t played = device.Counters().playedFrames;
    ASSERT_EQ(tap.size(), played * 2);
    EXPECT_EQ(played + device.PlaybackFifoFrames(), 5500u);
    EXPECT_EQ(tap, NumberedFrames(0, played)) << "bit-exact and in order";
    EXPECT_EQ(device.Counters().underruns, 0u);
    EXPECT_EQ(device.Counters().playbackBytes, 44000u);
}

TEST(PlaybackFifo, StartsAtOneMillisecondAndCountsUnderruns) {
    VirtualUac2Device device(WithRate(48000));
    StartStreams(device);
    PlayConstant(device, 0, 7, 1, 1, 6);
    EXPECT_FALSE(device.PlaybackStarted());
    PlayConstant(device, 7, 93, 1, 1, 6); // 48 frames reached at microframe 7
    EXPECT_TRUE(device.PlaybackStarted());
    EXPECT_EQ(device.Counters().underruns, 0u);
    // Ten microframes without a packet: the FIFO holds eight microframes'
    // worth, so three of the eleven microframes until the next packet starve.
    PlayConstant(device, 110, 50, 1, 1, 6);
    EXPECT_EQ(device.Counters().underruns, 3u);
    EXPECT_EQ(device.Counters().missedPlaybackMicroframes, 10u);
    // The host stops sending while bus time goes on: every microframe starves.
    device.AdvanceTo(200);
    EXPECT_EQ(device.Counters().underruns, 3u + 40u);
}

TEST(PlaybackFifo, OverrunDropsWholeFrames) {
    DeviceConfig config = WithRate(48000);
    config.tapOutputs = true;
    VirtualUac2Device device(config);
    StartStreams(device);
    // About twice what the clock takes, in packets of twelve and a half frames.
    const auto bytes = ToBytes(NumberedFrames(0, 10000));
    for (uint64_t m = 0; m < 800; ++m)
        Play(device, m, {bytes.begin() + m * 100, bytes.begin() + (m + 1) * 100});
    const auto& counters = device.Counters();
    EXPECT_GT(counters.overrunBytes, 0u);
    EXPECT_EQ(counters.overrunBytes % 8, 0u);
    EXPECT_EQ(device.PlaybackFifoFrames(), 48000u * 32 / 1000) << "32 ms of room";
    EXPECT_EQ(counters.playbackBytes,
              (counters.playedFrames + device.PlaybackFifoFrames()) * 8 + counters.overrunBytes);
    // Frame alignment survives: every frame played is still a left/right pair.
    const auto& tap = device.Outputs().Tap();
    ASSERT_FALSE(tap.empty());
    for (size_t i = 0; i < tap.size(); i += 2)
        ASSERT_EQ(tap[i + 1], -tap[i]) << "frame " << i / 2;
}

// The outputs take played frames in batches from where the FIFO holds them,
// while the host keeps it full: at 192 kHz the FIFO's whole room is in use.
// Every frame played must come out once and in order, across a stop and a
// restart of the stream with frames played but not yet taken by the outputs.
TEST(PlaybackFifo, AFullFifoPlaysEveryFrameInOrder) {
    DeviceConfig config = WithRate(192000);
    config.tapOutputs = true;
    VirtualUac2Device device(config);
    StartStreams(device);
    // Twice what the clock takes: most packets overrun.
    const auto bytes = ToBytes(NumberedFrames(0, 48 * 1500));
    uint64_t playedBeforeStop = 0;
    for (uint64_t m = 0; m < 1500; ++m) {
        if (m == 1000) {
            // The DAC plays ahead of the packets that come after the restart.
            device.AdvanceTo(1008);
            playedBeforeStop = device.Counters().playedFrames;
            ASSERT_TRUE(SetInterface(device, 1, 0));
            ASSERT_TRUE(SetInterface(device, 1, 1));
        }
        Play(device, m, {bytes.begin() + m * 384, bytes.begin() + (m + 1) * 384});
    }
    EXPECT_GT(device.Counters().overrunBytes, 0u);
    EXPECT_EQ(device.PlaybackFifoFrames(), 192000u * 32 / 1000);
    const auto& tap = device.Outputs().Tap();
    ASSERT_EQ(tap.size(), device.Counters().playedFrames * 2);
    ASSERT_GT(tap.size(), playedBeforeStop * 2);
    EXPECT_EQ(tap[playedBeforeStop * 2], 48 * 1000 + 1) << "the restart plays its first packet";
    for (size_t i = 0; i < tap.size(); i += 2) {
        ASSERT_EQ(tap[i + 1], -tap[i]) << "frame " << i / 2;
        if (i > 0) {
            ASSERT_GT(tap[i], tap[i - 2]) << "frame " << i / 2;
        }
    }
}

TEST(PlaybackFifo, VolumeAndMuteActOnTheOutputs) {
    DeviceConfig config = WithRate(48000);
    config.tapOutputs = true;
    VirtualUac2Device device(config);
    StartStreams(device);
    const int32_t level = 1 << 30;
    PlayConstant(device, 0, 100, level, level, 6);
    device.AdvanceTo(100);
    EXPECT_EQ(device.Outputs().Peak(0), static_cast<uint32_t>(level)) << "0 dB is bit-exact";

    // The driver's -20 dB on output 1, mute on output 2.
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0201, 0x0A00, {0x00, 0xEC}));
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0102, 0x0A00, {1}));
    device.Outputs().ResetLevels();
    PlayConstant(device, 100, 100, level, level, 6);
    device.AdvanceTo(200);
    const double gainDb = 20.0 * std::log10(device.Outputs().Peak(0) / double{level});
    EXPECT_NEAR(gainDb, -20.0, 0.001);
    EXPECT_NEAR(device.Outputs().Rms(0), level / 10.0, 2.0);
    EXPECT_EQ(device.Outputs().Peak(1), 0u);
    // The capture path is not touched by unit 0x0A.
    EXPECT_FALSE(device.FeatureUnitSettings(0x0B).muted[1]);
}

TEST(Streams, DroppedCaptureFramesAndMissedMicroframes) {
    VirtualUac2Device device(WithRate(48000));
    StartStreams(device);
    for (uint64_t m = 0; m < 100; ++m)
        Capture(device, m);
    for (uint64_t m = 105; m < 200; ++m)
        Capture(device, m);
    EXPECT_EQ(device.Counters().missedCaptureMicroframes, 5u);
    EXPECT_EQ(device.Counters().droppedFrames, 30u);
    // A packet with room for five frames loses the sixth.
    EXPECT_EQ(Capture(device, 200, 40).size(), 10u);
    EXPECT_EQ(device.Counters().droppedFrames, 31u);
    EXPECT_EQ(device.Counters().capturedFrames, 195u * 6 + 5);
    // The same microframe asked again has nothing left.
    EXPECT_TRUE(Capture(device, 200).empty());
}

TEST(Streams, TheEndOfAStreamIsNoGap) {
    struct Case {
        std::string name;
        std::function<bool(VirtualUac2Device&)> restart;
    };
    const Case cases[] = {
        {"alternate setting change",
         [](VirtualUac2Device& d) {
             return SetInterface(d, 1, 0) && SetInterface(d, 2, 0) && SetInterface(d, 1, 1) &&
                    SetInterface(d, 2, 1);
         }},
        {"alternate setting 1 again",
         [](VirtualUac2Device& d) { return SetInterface(d, 1, 1) && SetInterface(d, 2, 1); }},
        {"pipe reset",
         [](VirtualUac2Device& d) {
             return ControlOut(d, kEndpointOut, 1, 0, 0x01) &&
                    ControlOut(d, kEndpointOut, 1, 0, 0x82);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualUac2Device device(WithRate(48000));
        StartStreams(device);
        PlayConstant(device, 0, 100, 5, 5, 6);
        for (uint64_t m = 0; m < 100; ++m)
            Capture(device, m);
        ASSERT_TRUE(c.restart(device));
        EXPECT_FALSE(device.PlaybackStarted()) << "a restarted stream fills its FIFO again";
        PlayConstant(device, 300, 100, 5, 5, 6);
        for (uint64_t m = 300; m < 400; ++m)
            Capture(device, m);
        const auto& counters = device.Counters();
        EXPECT_EQ(counters.missedPlaybackMicroframes, 0u);
        EXPECT_EQ(counters.missedCaptureMicroframes, 0u);
        EXPECT_EQ(counters.droppedFrames, 0u);
        EXPECT_EQ(counters.underruns, 0u);
    }
}

TEST(Streams, NothingFlowsOutsideAlternateSettingOne) {
    VirtualUac2Device device(WithRate(48000));
    ASSERT_TRUE(SetConfiguration(device, 1));
    PlayConstant(device, 0, 100, 5, 5, 6);
    EXPECT_TRUE(Capture(device, 100).empty());
    EXPECT_EQ(device.Counters().playbackPackets, 0u);
    EXPECT_EQ(device.Counters().capturePackets, 0u);
    ASSERT_TRUE(SetInterface(device, 2, 1));
    EXPECT_EQ(Capture(device, 101).size(), 12u);
    EXPECT_TRUE(Capture(device, 102, 1024).size() == 12u);
    uint8_t packet[64];
    EXPECT_EQ(device.IsoIn(0x81, 103, packet, 64), 0u) << "wrong endpoint";
}

TEST(Streams, VendorRequestClearsTheCounters) {
    VirtualUac2Device device(WithRate(48000));
    StartStreams(device);
    Capture(device, 0);
    Capture(device, 10);
    ASSERT_GT(device.Counters().missedCaptureMicroframes, 0u);
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF1, 0, 0));
    EXPECT_EQ(device.Counters().missedCaptureMicroframes, 0u);
    EXPECT_EQ(device.Counters().capturePackets, 0u);
}
