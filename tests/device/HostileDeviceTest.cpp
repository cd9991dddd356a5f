/*
 * Checks the tool that makes a well-behaved virtual device give wrong answers. A HostileDevice
 * wraps a device and applies mutations to the configuration descriptor it returns, while other
 * mutations rewrite lists of packet results or choose packet sizes. The tests apply the mutations
 * directly to byte vectors, or read through the wrapper with control requests, and confirm that
 * the damage is the intended one and nothing else.
 */
#include "DeviceWire.h"

#include <vdev/HostileDevice.h>
#include <vdev/VirtualUac2Device.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace vdevtest;

using vdev::DescriptorAt;
using vdev::HostileDevice;
using vdev::VirtualUac2Device;
using vdev::WalkDescriptors;

// Counts descriptors of one type. A subtype of 0 matches whatever subtype a descriptor has, which
// suits endpoints.
size_t Count(const std::vector<uint8_t>& bytes, uint8_t type, uint8_t subtype = 0) {
    const auto all = WalkDescriptors(bytes);
    return size_t(std::count_if(all.begin(), all.end(), [&](const DescriptorAt& d) {
        return d.type == type && (!subtype || d.subtype == subtype);
    }));
}

// Reads the little-endian length in bytes 2 and 3 of the configuration header: 0x2E, 0x01 gives
// 302. The caller must pass at least four bytes.
uint16_t TotalLength(const std::vector<uint8_t>& bytes) {
    return uint16_t(bytes[2] | bytes[3] << 8);
}

TEST(HostileDeviceTest, WithoutAMutationItAnswersAsTheDevice) {
    VirtualUac2Device device;
    HostileDevice hostile(device);
    EXPECT_EQ(ConfigurationDescriptor(hostile), ConfigurationDescriptor(device));
}

TEST(HostileDeviceTest, MissingUnitsAreRemovedWithWhatBelongsToThem) {
    VirtualUac2Device device;
    const std::vector<uint8_t> original = ConfigurationDescriptor(device);
    // Both kinds must exist beforehand, or the zero counts below would hold without anything
    // having been removed.
    ASSERT_EQ(Count(original, vdev::desc::kClassInterface, vdev::desc::kClockSource), 1u);
    ASSERT_GT(Count(original, vdev::desc::kEndpoint), 0u);

    const struct {
        vdev::DescriptorMutation mutation;
        uint8_t type;
        uint8_t subtype;
    } cases[] = {
        {vdev::mutate::WithoutClockSource(), vdev::desc::kClassInterface, vdev::desc::kClockSource},
        {vdev::mutate::WithoutEndpoints(), vdev::desc::kEndpoint, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mutation.name);
        std::vector<uint8_t> bytes = original;
        c.mutation.apply(bytes);
        EXPECT_EQ(Count(bytes, c.type, c.subtype), 0u);
        // A removal has to correct the header as well, so that the result is consistent apart from
        // the missing parts.
        EXPECT_EQ(TotalLength(bytes), bytes.size());
        // The last descriptor must end exactly where the data ends, which shows that no fragment
        // was left behind.
        EXPECT_EQ(WalkDescriptors(bytes).back().offset + WalkDescriptors(bytes).back().length,
                  bytes.size());
    }
    std::vector<uint8_t> bytes = original;
    vdev::mutate::WithoutStreamingInterfaces().apply(bytes);
    for (const DescriptorAt& d : WalkDescriptors(bytes))
        if (d.type == vdev::desc::kInterface) {
            // Byte 6 of an interface descriptor is its subclass.
            EXPECT_NE(bytes[d.offset + 6], vdev::desc::kAudioStreaming);
        }
    EXPECT_LT(bytes.size(), original.size());
}

TEST(HostileDeviceTest, AnAnswerCanChangeBetweenTheHeaderReadAndTheWhole) {
    VirtualUac2Device device;
    HostileDevice hostile(device);
    // The second argument lets one read pass unchanged, so the header read gives the true length
    // and the mutation begins with the full read.
    hostile.MutateConfiguration(vdev::mutate::TotalLength(0xFFFF), 1);
    const auto head = Descriptor(hostile, 2, 0, 9);
    const uint16_t first = TotalLength(head);
    const auto whole = Descriptor(hostile, 2, 0, first);
    EXPECT_EQ(whole.size(), first);
    EXPECT_EQ(TotalLength(whole), 0xFFFF);
    EXPECT_EQ(hostile.ConfigurationReads(), 2u);
}

// Whatever length a mutated descriptor claims, the transfer must not exceed what was asked: the
// header alone, the true length, or the largest 16-bit request.
TEST(HostileDeviceTest, EveryMutationOfTheTableKeepsTheAnswerWithinTheRequest) {
    VirtualUac2Device device;
    const size_t length = ConfigurationDescriptor(device).size();
    for (const auto& mutation : vdev::mutate::All(length)) {
        SCOPED_TRACE(mutation.name);
        VirtualUac2Device fresh;
        HostileDevice hostile(fresh);
        hostile.MutateConfiguration(mutation);
        for (uint16_t asked : {uint16_t(9), uint16_t(length), uint16_t(0xFFFF)}) {
            const auto bytes = Descriptor(hostile, 2, 0, asked);
            EXPECT_LE(bytes.size(), asked);
        }
    }
}

TEST(HostileDeviceTest, CompletionMutationsRewriteEveryPacket) {
    std::vector<vdev::PacketReport> reports = {{48, 0}, {56, 0}};
    // The mutations act in turn on the same reports, so each starts from the lengths the previous
    // one left. Here 48 and 56 grow by 4.
    vdev::completions::OddLengths(4)(reports);
    EXPECT_EQ(reports[0].length, 52u);
    EXPECT_EQ(reports[1].length, 60u);
    vdev::completions::ClaimLength(65535)(reports);
    EXPECT_EQ(reports[1].length, 65535u);
    vdev::completions::Status(-1)(reports);
    // A failed packet carries no data, so setting a status also clears the length.
    EXPECT_EQ(reports[0].length, 0u);
    EXPECT_EQ(reports[0].status, -1);
    EXPECT_EQ(vdev::packets::OddSize()(48, 200), 45u);
    EXPECT_EQ(vdev::packets::Full()(48, 200), 200u);
    EXPECT_EQ(vdev::packets::Nothing()(48, 200), 0u);
}

} // namespace
