/*
 * Reads descriptors from the virtual device through control requests and checks that they match
 * what its DeviceConfig asked for, in normal and in update mode. ConfigurationDescriptor fetches
 * one flat run of bytes; Walk cuts it into single descriptors, and Interfaces and ClassSpecific
 * group those by the interface descriptor that precedes them. The tests then index into the bytes
 * at the offsets of the USB layouts, multi-byte fields being little-endian. Raw descriptors are
 * compared byte for byte instead, since some of them would not survive a walk.
 */
#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::VirtualUac2Device;

namespace {

using Bytes = std::vector<uint8_t>;

// Splits a configuration into descriptors, checking that each lies inside it.
std::vector<Bytes> Walk(const Bytes& config) {
    std::vector<Bytes> out;
    for (size_t pos = 0; pos < config.size();) {
        const uint8_t length = config[pos];
        EXPECT_GE(length, 2u) << "at " << pos;
        EXPECT_LE(pos + length, config.size()) << "at " << pos;
        // The expectations above only record a failure, so the loop must also stop: a length of 0
        // would never move on, and one past the end would read outside the buffer.
        if (length < 2 || pos + length > config.size())
            break;
        out.emplace_back(config.begin() + pos, config.begin() + pos + length);
        pos += length;
    }
    return out;
}

struct Endpoint {
    uint8_t attributes;
    uint16_t maxPacket;
    uint8_t interval;
};

struct Alternate {
    // endpointCount is what the interface descriptor claims; `endpoints`, keyed by address, holds
    // those that really follow, so the two can be compared.
    uint8_t cls, subclass, protocol, endpointCount;
    std::map<uint8_t, Endpoint> endpoints;
};

// (interface, alternate) -> what it declares.
std::map<std::pair<uint8_t, uint8_t>, Alternate> Interfaces(const Bytes& config) {
    std::map<std::pair<uint8_t, uint8_t>, Alternate> result;
    // An endpoint descriptor names no interface; it belongs to the last interface descriptor
    // before it, which this pointer tracks. Endpoints ahead of any interface are skipped.
    Alternate* current = nullptr;
    for (const Bytes& d : Walk(config)) {
        if (d[1] == 4) {
            // A repeated pair of interface and alternate replaces the earlier one, so the map then
            // holds fewer entries than the bytes declare.
            current = &result[{d[2], d[3]}];
            *current = {d[5], d[6], d[7], d[4], {}};
        } else if (d[1] == 5 && current != nullptr) {
            current->endpoints[d[2]] = {d[3], Le16(d, 4), d[6]};
        }
    }
    return result;
}

// Class-specific interface descriptors of one interface (all its alternates).
std::vector<Bytes> ClassSpecific(const Bytes& config, uint8_t interfaceNumber) {
    std::vector<Bytes> out;
    // An int starting at -1 equals no uint8_t interface number, so class-specific descriptors
    // ahead of the first interface are left out.
    int current = -1;
    for (const Bytes& d : Walk(config)) {
        if (d[1] == 4)
            current = d[2];
        else if (d[1] == 0x24 && current == interfaceNumber)
            out.push_back(d);
    }
    return out;
}

} // namespace

TEST(DeviceDescriptor, CarriesTheConfiguredIdentity) {
    DeviceConfig config;
    config.vendorId = 0x1234;
    config.productId = 0xABCD;
    config.bcdDevice = 0x0217;
    VirtualUac2Device device(config);
    const Bytes d = Descriptor(device, 1, 0, 64);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[0], 18);
    EXPECT_EQ(d[1], 1);
    EXPECT_EQ(Le16(d, 2), 0x0200); // USB 2.0
    EXPECT_EQ(d[7], 64);           // endpoint 0
    EXPECT_EQ(Le16(d, 8), 0x1234);
    EXPECT_EQ(Le16(d, 10), 0xABCD);
    EXPECT_EQ(Le16(d, 12), 0x0217);
    EXPECT_EQ(d[17], 1); // one configuration
    // A qualifier: the device is high speed.
    EXPECT_EQ(Descriptor(device, 6, 0, 10).size(), 10u);
}

TEST(ConfigurationDescriptor, DeclaresTheAudioInterfacesAndTheirEndpoints) {
    VirtualUac2Device device;
    const Bytes config = ConfigurationDescriptor(device);
    ASSERT_GE(config.size(), 9u);
    // ConfigurationDescriptor asks for exactly the declared total, so this catches a total that is
    // too large; one that cuts a descriptor short shows up in Walk.
    EXPECT_EQ(Le16(config, 2), config.size());
    EXPECT_EQ(config[4], 5); // audio control, two streams, MIDI, firmware update
    EXPECT_EQ(config[5], 1); // bConfigurationValue

    const auto interfaces = Interfaces(config);
    struct Expected {
        uint8_t number, alternate, cls, subclass, protocol, endpoints;
    };
    // Alternate 0 of each stream has no endpoint and so reserves no bus time; the isochronous
    // endpoint is in alternate 1 only.
    const Expected table[] = {
        {0, 0, 0x01, 0x01, 0x20, 0},                              // audio control
        {1, 0, 0x01, 0x02, 0x20, 0}, {1, 1, 0x01, 0x02, 0x20, 1}, // playback
        {2, 0, 0x01, 0x02, 0x20, 0}, {2, 1, 0x01, 0x02, 0x20, 1}, // capture
        {3, 0, 0x01, 0x03, 0x00, 2},                              // MIDI streaming
        {4, 0, 0xFE, 0x01, 0x01, 0},                              // firmware update, run-time
    };
    // Seven pairs for five interfaces, since each stream has two alternates. The size check finds
    // extra pairs, the loop missing or wrong ones.
    EXPECT_EQ(interfaces.size(), std::size(table));
    for (const Expected& e : table) {
        SCOPED_TRACE(testing::Message()
                     << "interface " << int{e.number} << " alt " << int{e.alternate});
        ASSERT_TRUE(interfaces.count({e.number, e.alternate}));
        const Alternate& a = interfaces.at({e.number, e.alternate});
        EXPECT_EQ(std::tie(a.cls, a.subclass, a.protocol, a.endpointCount),
                  std::tie(e.cls, e.subclass, e.protocol, e.endpoints));
        EXPECT_EQ(a.endpoints.size(), e.endpoints);
    }

    // Isochronous streams, one packet per microframe, room for 192 kHz plus drift.
    const Endpoint out = interfaces.at({1, 1}).endpoints.at(0x01);
    const Endpoint in = interfaces.at({2, 1}).endpoints.at(0x82);
    for (const Endpoint& e : {out, in}) {
        // The low two bits of bmAttributes are the transfer type: 1 is isochronous, 2 is bulk.
        EXPECT_EQ(e.attributes & 0x03, 0x01);
        EXPECT_EQ(e.interval, 1);
        // 192 kHz is 24 frames per microframe; one more for drift makes 25 frames of 8 bytes, 200
        // in all.
        EXPECT_GE(e.maxPacket, 25 * 8);
    }
    // Bulk MIDI endpoints of 512 bytes.
    for (uint8_t address : {0x03, 0x83}) {
        const Endpoint e = interfaces.at({3, 0}).endpoints.at(address);
        EXPECT_EQ(e.attributes & 0x03, 0x02);
        EXPECT_EQ(e.maxPacket, 512);
    }
    // Two channels of 4-byte subslots with 32 valid bits, on both streams.
    for (uint8_t number : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "interface " << int{number});
        const auto cs = ClassSpecific(config, number);
        ASSERT_EQ(cs.size(), 2u);
        EXPECT_EQ(cs[0][2], 0x01); // general
        EXPECT_EQ(cs[0][10], 2);   // channels
        EXPECT_EQ(cs[1][2], 0x02); // format type
        EXPECT_EQ(cs[1][4], 4);
        EXPECT_EQ(cs[1][5], 32);
    }

    // The firmware-update functional descriptor: 64-byte transfers.
    bool functional = false;
    for (const Bytes& d : Walk(config))
        if (d[1] == 0x21) {
            functional = true;
            EXPECT_EQ(Le16(d, 5), 64);
        }
    EXPECT_TRUE(functional);
}

TEST(ConfigurationDescriptor, ClockSourceAndFeatureUnitsSitOnTheirPaths) {
    VirtualUac2Device device;
    const Bytes config = ConfigurationDescriptor(device);
    std::map<uint8_t, Bytes> entities; // id -> descriptor
    std::vector<Bytes> clocks;
    for (const Bytes& d : ClassSpecific(config, 0)) {
        // 0x0A here is the descriptor subtype of a clock source; in the lookups below it is the id
        // of a unit.
        if (d[2] == 0x0A)
            clocks.push_back(d);
        if (d[2] != 0x01) // everything but the header is an entity
            entities[d[3]] = d;
    }
    ASSERT_EQ(clocks.size(), 1u);
    const uint8_t clockId = clocks[0][3];
    // Byte 4 of a feature unit is its source id, so the terminal upstream is looked up directly
    // from the unit.
    ASSERT_TRUE(entities.count(0x0A) && entities.count(0x0B));
    // The playback unit takes the USB stream and feeds a physical output; the
    // capture unit takes a physical input and feeds the USB stream.
    const Bytes& playbackSource = entities.at(entities.at(0x0A)[4]);
    EXPECT_EQ(playbackSource[2], 0x02);         // input terminal
    EXPECT_EQ(Le16(playbackSource, 4), 0x0101); // USB streaming
    EXPECT_EQ(playbackSource[7], clockId);
    const Bytes& captureSource = entities.at(entities.at(0x0B)[4]);
    EXPECT_EQ(captureSource[2], 0x02);
    EXPECT_NE(Le16(captureSource, 4) & 0xFF00, 0x0100); // not a USB terminal
    // The way downstream has to be searched for: a unit does not name what it feeds, but an output
    // terminal names its source in byte 7.
    std::map<uint8_t, uint16_t> fedTerminalType;        // source id -> output terminal type
    for (const auto& [id, d] : entities)
        if (d[2] == 0x03)
            fedTerminalType[d[7]] = Le16(d, 4);
    ASSERT_TRUE(fedTerminalType.count(0x0A) && fedTerminalType.count(0x0B));
    EXPECT_NE(fedTerminalType[0x0A] & 0xFF00, 0x0100) << "unit 0x0A feeds a physical output";
    EXPECT_EQ(fedTerminalType[0x0B], 0x0101) << "unit 0x0B feeds the USB stream";
    // Mute and volume per channel on both units.
    for (uint8_t unit : {0x0A, 0x0B}) {
        const Bytes& fu = entities.at(unit);
        // 5 header bytes, 4 bytes of controls each for the master and two channels, and a string
        // index: 5 + 3 * 4 + 1 = 18. Channel 1 is therefore at 9 and channel 2 at 13. Of the low
        // four bits, two are for mute and two for volume, both set when the host may read and
        // write the control.
        ASSERT_EQ(fu.size(), 18u);
        EXPECT_EQ(Le32({fu.begin() + 9, fu.end()}, 0) & 0x0F, 0x0F);
        EXPECT_EQ(Le32({fu.begin() + 13, fu.end()}, 0) & 0x0F, 0x0F);
    }
}

TEST(ConfigurationDescriptor, OptionalInterfacesFollowTheConfiguration) {
    struct Case {
        bool midi, firmware;
        uint8_t interfaces;
        uint8_t midiInterface, firmwareInterface;
    };
    // Interface numbers are packed: without MIDI, firmware update moves from 4 to 3. 0xFF stands
    // for an interface that is not there.
    const Case cases[] = {
        {true, true, 5, 3, 4},
        {true, false, 4, 3, 0xFF},
        {false, true, 4, 0xFF, 3},
        {false, false, 3, 0xFF, 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "midi " << c.midi << " firmware " << c.firmware);
        DeviceConfig config;
        config.withMidi = c.midi;
        config.withFirmwareUpdate = c.firmware;
        VirtualUac2Device device(config);
        const Bytes bytes = ConfigurationDescriptor(device);
        EXPECT_EQ(bytes[4], c.interfaces);
        const auto interfaces = Interfaces(bytes);
        EXPECT_EQ(device.MidiInterface(), c.midiInterface);
        EXPECT_EQ(device.FirmwareInterface(), c.firmwareInterface);
        if (c.midi) {
            EXPECT_EQ(interfaces.at({c.midiInterface, 0}).subclass, 0x03);
        }
        if (c.firmware) {
            EXPECT_EQ(interfaces.at({c.firmwareInterface, 0}).cls, 0xFE);
        }
        for (const auto& [key, alt] : interfaces) {
            EXPECT_LT(key.first, c.interfaces);
            EXPECT_FALSE(!c.midi && alt.subclass == 0x03);
            EXPECT_FALSE(!c.firmware && alt.cls == 0xFE);
        }
    }
}

TEST(ConfigurationDescriptor, UpdateModeServesTheUpdateOnlyConfiguration) {
    DeviceConfig config;
    config.startInUpdateMode = true;
    VirtualUac2Device device(config);
    EXPECT_TRUE(device.IsUpdateMode());
    const Bytes d = Descriptor(device, 1, 0, 18);
    EXPECT_EQ(Le16(d, 8), config.vendorId);
    EXPECT_EQ(Le16(d, 10), config.productId);
    const Bytes bytes = ConfigurationDescriptor(device);
    EXPECT_EQ(bytes[4], 1);
    const auto interfaces = Interfaces(bytes);
    ASSERT_EQ(interfaces.size(), 1u);
    const Alternate& a = interfaces.begin()->second;
    EXPECT_EQ(interfaces.begin()->first, std::make_pair(uint8_t{0}, uint8_t{0}));
    // Protocol 0x02 is DFU mode, against 0x01 for the run-time interface of the normal
    // configuration.
    EXPECT_EQ(std::tie(a.cls, a.subclass, a.protocol), std::make_tuple(0xFE, 0x01, 0x02));
    // The configuration is accepted first, so the refusal of SetInterface comes from the absent
    // interface and not from an unconfigured device.
    EXPECT_TRUE(SetConfiguration(device, 1));
    EXPECT_FALSE(SetInterface(device, 1, 1)) << "no streaming interfaces in update mode";
}

TEST(ConfigurationDescriptor, HonoursTheRequestedLength) {
    VirtualUac2Device device;
    const size_t total = ConfigurationDescriptor(device).size();
    for (uint16_t length : {1, 9, 20, 255}) {
        const Bytes part = Descriptor(device, 2, 0, length);
        EXPECT_EQ(part.size(), std::min<size_t>(length, total));
    }
    EXPECT_EQ(Descriptor(device, 2, 0, 4096).size(), total);
    // Goes through ControlIn because Descriptor reports a stall as a test failure, and here the
    // stall is what is expected.
    EXPECT_FALSE(ControlIn(device, kStandardIn, 6, 0x0201, 0, 9)) << "only configuration 0";
}

TEST(StringDescriptors, LanguageListAndNames) {
    DeviceConfig config;
    config.product = "VA";
    VirtualUac2Device device(config);
    // String 0 lists language ids, here 0x0409 alone. The others hold UTF-16LE after a two-byte
    // header, so "VA" takes 2 + 2 * 2 = 6 bytes.
    EXPECT_EQ(Descriptor(device, 3, 0, 255), (Bytes{4, 3, 0x09, 0x04}));
    EXPECT_EQ(Descriptor(device, 3, 2, 255), (Bytes{6, 3, 'V', 0, 'A', 0}));
    EXPECT_FALSE(ControlIn(device, kStandardIn, 6, 0x0309, 0x0409, 255));
}

TEST(RawDescriptors, AreServedVerbatim) {
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"zero bLength", {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0}},
        {"descriptor past the end", {9, 2, 12, 0, 1, 1, 0, 0x80, 50, 9, 4, 0}},
        {"lying wTotalLength", {9, 2, 0x00, 0x10, 1, 1, 0, 0x80, 50}},
        {"no interfaces", {9, 2, 9, 0, 0, 1, 0, 0x80, 50}},
        {"odd endpoint address",
         {9, 2, 25, 0, 1, 2, 0, 0x80, 50, 9, 4, 0, 0, 1, 1, 2, 0x20, 0, 7, 5, 0x8F, 1, 0, 2, 1}},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        DeviceConfig config;
        config.rawDeviceDescriptor = {18, 1, 0, 2, 0, 0, 0, 0}; // short on purpose
        config.rawConfigurationDescriptor = bytes;
        VirtualUac2Device device(config);
        EXPECT_EQ(Descriptor(device, 1, 0, 18), config.rawDeviceDescriptor);
        // Asks for 0xFFFF bytes rather than calling ConfigurationDescriptor, which goes by
        // wTotalLength. The "lying wTotalLength" case declares 4096 but holds 9 bytes, and just
        // those 9 must come back.
        EXPECT_EQ(Descriptor(device, 2, 0, 0xFFFF), bytes);
        EXPECT_EQ(Descriptor(device, 2, 0, 4), Bytes(bytes.begin(), bytes.begin() + 4));
        // The configuration value the raw bytes declare is the one accepted.
        EXPECT_TRUE(SetConfiguration(device, bytes[5]));
    }
}
