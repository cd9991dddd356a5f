/*
 * Checks how the virtual audio device answers standard and class control requests: configuration,
 * alternate settings, endpoint status, sampling rate, mute and volume. Requests are built from raw
 * codes, with the entity in the high byte of wIndex and the interface in the low byte. For class
 * requests the high byte of wValue selects the control and the low byte the channel, while request
 * 1 means the current value and 2 the range. A refused request must stall and leave the settings
 * alone, and class requests need a configured device. The last test shows that unusable
 * configuration values are rejected at construction.
 */
#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::VirtualUac2Device;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kClock = 0x09 << 8; // wIndex of the clock source on interface 0
// Entities 10 and 11, the two feature units, both addressed through interface 0.
constexpr uint16_t kUnit10 = 0x0A00;
constexpr uint16_t kUnit11 = 0x0B00;

// Returns nothing when the request stalls or the answer is not four bytes long, so a test can
// compare the result directly with a rate or check for refusal.
std::optional<uint32_t> GetRate(VirtualUac2Device& device) {
    const auto bytes = ControlIn(device, kClassIn, 1, 0x0100, kClock, 4);
    if (!bytes || bytes->size() != 4)
        return std::nullopt;
    return Le32(*bytes, 0);
}

} // namespace

TEST(StandardRequests, ConfigurationAndAlternateSettings) {
    VirtualUac2Device device;
    // Request 8 is GET_CONFIGURATION; the device answers it with 0 before it is configured.
    EXPECT_EQ(ControlIn(device, kStandardIn, 8, 0, 0, 1), Bytes{0});
    EXPECT_FALSE(SetInterface(device, 1, 1)) << "not configured yet";
    EXPECT_TRUE(ControlOut(device, kStandardOut, 5, 7, 0)); // SET_ADDRESS
    EXPECT_EQ(device.Address(), 7);

    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(ControlIn(device, kStandardIn, 8, 0, 0, 1), Bytes{1});
    EXPECT_TRUE(SetInterface(device, 1, 1));
    EXPECT_TRUE(SetInterface(device, 2, 1));
    // Request 10 is GET_INTERFACE, with the interface number in wIndex.
    EXPECT_EQ(ControlIn(device, kInterfaceIn, 10, 0, 1, 1), Bytes{1});
    EXPECT_EQ(device.AlternateSetting(2), 1);
    EXPECT_TRUE(SetInterface(device, 2, 0));
    EXPECT_EQ(ControlIn(device, kInterfaceIn, 10, 0, 2, 1), Bytes{0});
    for (uint8_t number : {0, 3, 4})
        EXPECT_TRUE(SetInterface(device, number, 0));

    // A new configuration, and a bus reset, put every interface back to 0.
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(device.AlternateSetting(1), 0);
    ASSERT_TRUE(SetInterface(device, 1, 1));
    device.Reset();
    // A bus reset takes the device back to its unaddressed and unconfigured state, which goes
    // further than a new SET_CONFIGURATION.
    EXPECT_EQ(device.Configuration(), 0);
    EXPECT_EQ(device.Address(), 0);
    EXPECT_EQ(device.AlternateSetting(1), 0);
}

TEST(StandardRequests, GetStatusAndClearHalt) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(ControlIn(device, kStandardIn, 0, 0, 0, 2), (Bytes{0, 0}));
    EXPECT_EQ(ControlIn(device, kInterfaceIn, 0, 0, 2, 2), (Bytes{0, 0}));
    EXPECT_EQ(ControlIn(device, 0x82, 0, 0, 0x82, 2), (Bytes{0, 0}));
    // Request 1 with value 0 is CLEAR_FEATURE for ENDPOINT_HALT. The index is the endpoint
    // address, where bit 0x80 marks the IN direction, so 0x03 and 0x83 are two endpoints.
    for (uint16_t endpoint : {0x01, 0x82, 0x03, 0x83})
        EXPECT_TRUE(ControlOut(device, kEndpointOut, 1, 0, endpoint)) << endpoint;
    EXPECT_FALSE(ControlOut(device, kEndpointOut, 1, 0, 0x05)) << "no such endpoint";
}

TEST(StandardRequests, UnknownOrMalformedRequestsStall) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    struct Case {
        std::string name;
        // The fields are bmRequestType, bRequest, wValue, wIndex and wLength, in wire order. Raw
        // packets allow combinations for which there is no helper.
        vdev::SetupPacket setup;
    };
    const Case cases[] = {
        {"SET_FEATURE remote wake-up", {kStandardOut, 3, 1, 0, 0}},
        {"SET_DESCRIPTOR", {kStandardOut, 7, 0x0100, 0, 0}},
        {"SYNCH_FRAME", {0x82, 12, 0, 0x82, 2}},
        {"other-speed configuration", {kStandardIn, 6, 0x0700, 0, 9}},
        {"endpoint descriptor", {kStandardIn, 6, 0x0500, 0, 7}},
        {"configuration 2", {kStandardOut, 9, 2, 0, 0}},
        {"alternate setting 2", {kInterfaceOut, 11, 2, 1, 0}},
        {"alternate setting 1 of audio control", {kInterfaceOut, 11, 1, 0, 0}},
        {"interface 5", {kInterfaceOut, 11, 0, 5, 0}},
        {"GET_INTERFACE of interface 5", {kInterfaceIn, 10, 0, 5, 1}},
        {"vendor request to the device", {0x40, 0xF0, 0, 0, 0}},
        {"class request to the device", {0x20, 1, 0, 0, 0}},
        {"class request to an endpoint", {0x22, 1, 0x0100, 0x01, 4}},
        {"unknown entity", {kClassIn, 1, 0x0100, 0x3300, 4}},
        {"clock channel 1", {kClassIn, 1, 0x0101, kClock, 4}},
        {"unknown clock control", {kClassIn, 1, 0x0300, kClock, 4}},
        {"set the clock's range", {kClassOut, 2, 0x0100, kClock, 0}},
        {"feature unit master channel", {kClassIn, 1, 0x0200, kUnit10, 2}},
        {"feature unit channel 3", {kClassIn, 1, 0x0203, kUnit10, 2}},
        {"range of mute", {kClassIn, 2, 0x0101, kUnit10, 8}},
        {"unknown feature control", {kClassIn, 1, 0x0401, kUnit10, 2}},
        {"vendor request 0xF4", {kClassOut, 0xF4, 0, 0, 0}},
        {"audio request to the playback interface", {kClassIn, 1, 0x0100, kClock | 1, 4}},
    };
    for (const Case& c : cases) {
        // Larger than the wLength of the cases above, so a request accepted by mistake still has
        // room for its data.
        Bytes data(64);
        uint32_t actual = 0;
        EXPECT_FALSE(device.Control(c.setup, data.data(), &actual)) << c.name;
    }
    // OUT requests whose data has the wrong size.
    EXPECT_FALSE(ControlOut(device, kClassOut, 1, 0x0100, kClock, {0x80, 0xBB, 0x00}));
    // A volume takes two bytes and a mute one; a value of another size is refused, not padded or
    // cut.
    EXPECT_FALSE(ControlOut(device, kClassOut, 1, 0x0201, kUnit10, {0x00}));
    EXPECT_FALSE(ControlOut(device, kClassOut, 1, 0x0101, kUnit10, {1, 0}));

    // Class requests need a configured device.
    VirtualUac2Device fresh;
    // An unconfigured device stalls the class request, which GetRate turns into an empty optional.
    EXPECT_FALSE(GetRate(fresh));
}

TEST(ClockSource, CurrentRateAndRange) {
    DeviceConfig config;
    config.initialSampleRate = 44100;
    VirtualUac2Device device(config);
    ASSERT_TRUE(SetConfiguration(device, 1));
    // 44100 is 0xAC44, sent with the low byte first.
    EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0100, kClock, 4), (Bytes{0x44, 0xAC, 0, 0}));

    // 192000 Hz in the driver's byte order.
    EXPECT_TRUE(ControlOut(device, kClassOut, 1, 0x0100, kClock, {0x00, 0xEE, 0x02, 0x00}));
    EXPECT_EQ(GetRate(device), 192000u);
    EXPECT_EQ(device.SampleRate(), 192000u);
    // Rates must match a supported one exactly; 48001 is not rounded to 48000. After a refusal the
    // previous rate still applies.
    for (uint32_t bad : {0u, 32000u, 48001u, 384000u}) {
        EXPECT_FALSE(ControlOut(device, kClassOut, 1, 0x0100, kClock, Le32Bytes(bad))) << bad;
        EXPECT_EQ(device.SampleRate(), 192000u);
    }

    const auto range = ControlIn(device, kClassIn, 2, 0x0100, kClock, 256);
    ASSERT_TRUE(range);
    // A two-byte count, then twelve bytes for each of the six rates: 74 bytes, although 256 were
    // asked for.
    ASSERT_EQ(range->size(), 2u + 6 * 12);
    EXPECT_EQ(Le16(*range, 0), 6);
    const uint32_t rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    // Each rate is a sub-range of its own with equal ends. The second one, for example, has its
    // minimum at offset 14, its maximum at 18 and its resolution at 22.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Le32(*range, 2 + i * 12), rates[i]); // min
        EXPECT_EQ(Le32(*range, 6 + i * 12), rates[i]); // max
        EXPECT_EQ(Le32(*range, 10 + i * 12), 0u);      // resolution
    }
    // A short read gets the start of the block.
    EXPECT_EQ(ControlIn(device, kClassIn, 2, 0x0100, kClock, 2), (Bytes{6, 0}));
    // The clock is always valid.
    EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0200, kClock, 1), Bytes{1});

    // A bus reset keeps the rate.
    device.Reset();
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(GetRate(device), 192000u);
}

// Changes one control on one channel at a time and reads the neighbours back, which would reveal a
// value stored under the wrong channel, control or unit.
TEST(FeatureUnits, MuteAndVolumePerChannel) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    for (uint16_t unit : {kUnit10, kUnit11}) {
        SCOPED_TRACE(testing::Message() << "unit " << (unit >> 8));
        const uint8_t id = static_cast<uint8_t>(unit >> 8);
        // 0x0101 is mute on channel 1, and 0x0202 below is volume on channel 2. Both start at
        // zero, that is unmuted and at 0 dB.
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0101, unit, 1), Bytes{0});
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0202, unit, 2), (Bytes{0, 0}));

        EXPECT_TRUE(ControlOut(device, kClassOut, 1, 0x0102, unit, {1}));
        EXPECT_TRUE(ControlOut(device, kClassOut, 1, 0x0201, unit, {0x00, 0xEC})); // -20 dB
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0102, unit, 1), Bytes{1});
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0101, unit, 1), Bytes{0});
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0201, unit, 2), (Bytes{0x00, 0xEC}));
        EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0202, unit, 2), (Bytes{0, 0}));
        const vdev::FeatureUnitState state = device.FeatureUnitSettings(id);
        // Channels count from 1 on the wire but from 0 in these arrays, so channel 2, muted above,
        // is index 1.
        EXPECT_FALSE(state.muted[0]);
        EXPECT_TRUE(state.muted[1]);
        // Volumes are signed 16-bit values in steps of 1/256 dB: 0xEC00 is -5120, which is -20
        // times 256.
        EXPECT_EQ(state.volume[0], -20 * 256);
        EXPECT_EQ(state.volume[1], 0);

        // -127 dB to 0 dB: the range is one sub-range in 1/256 dB steps.
        EXPECT_EQ(ControlIn(device, kClassIn, 2, 0x0201, unit, 8),
                  (Bytes{1, 0, 0x00, 0x81, 0x00, 0x00, 0x01, 0x00}));
        struct Clamp {
            Bytes sent, kept;
        };
        // Values outside the range move to its nearest end, except 0x8000, which stands for
        // silence and is stored as it is. So 0x8001, one step above it, becomes 0x8100, which is
        // -127 dB.
        const Clamp clamps[] = {
            {{0x00, 0x0A}, {0x00, 0x00}}, // +10 dB is held at 0 dB
            {{0x00, 0x80}, {0x00, 0x80}}, // silence is kept
            {{0x01, 0x80}, {0x00, 0x81}}, // just above silence: -127 dB
            {{0x80, 0xFF}, {0x80, 0xFF}}, // -0.5 dB
        };
        for (const Clamp& c : clamps) {
            EXPECT_TRUE(ControlOut(device, kClassOut, 1, 0x0202, unit, c.sent));
            EXPECT_EQ(ControlIn(device, kClassIn, 1, 0x0202, unit, 2), c.kept);
        }
    }
}

// Each case spoils one field of an otherwise default configuration, so the exception can be traced
// to that field.
TEST(DeviceConfig, UnusableValuesFailTheConstruction) {
    struct Case {
        std::string name;
        std::function<void(DeviceConfig&)> spoil;
    };
    // Two of the values lie just past a limit: 1001 ppm of drift, and an image one byte larger
    // than the 64 KiB flash.
    const Case cases[] = {
        {"rate 32 kHz", [](DeviceConfig& c) { c.initialSampleRate = 32000; }},
        {"drift 1001 ppm", [](DeviceConfig& c) { c.clockDriftPpm = 1001; }},
        {"drift -5000 ppm", [](DeviceConfig& c) { c.clockDriftPpm = -5000; }},
        {"image larger than the flash",
         [](DeviceConfig& c) { c.firmwareImage.assign(64 * 1024 + 1, 0); }},
    };
    for (const Case& c : cases) {
        DeviceConfig config;
        c.spoil(config);
        EXPECT_THROW(VirtualUac2Device{config}, std::invalid_argument) << c.name;
    }
}
