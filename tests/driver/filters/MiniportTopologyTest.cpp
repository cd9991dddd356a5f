// The topology filter on a started device, asked through the framework's
// property dispatch: the private set reaching the adapter, and the volume,
// mute, multiplexer and CPU-resources nodes with their basic support.
#include "TopologyFixture.h"

#include <cstring>
#include <vector>

namespace {

// The verb bits are flags that can be combined: get is 1, set is 2 and basic support is 0x200. The
// access flags checked further down are sums of them, so 0x203 means all three and 0x3 means get
// and set without basic support.
constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC = KSPROPERTY_TYPE_BASICSUPPORT;
// Passed as the channel of a node request to address all channels at once instead of channel 0 or
// 1.
constexpr LONG ALL = -1;
// Levels are in steps of 1/65536 dB, so -10 dB is -10 * 0x10000 = -655360, which is 0xFFF60000 as
// 32 bits.
constexpr LONG MINUS_10_DB = LONG(0xFFF60000);

// Compares every byte of the block, so a field added to MixerSettings is covered without a change
// here.
bool SameBlock(const MixerSettings& a, const MixerSettings& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// ---- The private set ----------------------------------------------------------

TEST_F(TopologyTest, AVerbAnItemDoesNotListIsAnsweredByTheFramework) {
    // The items come from the filter's own table, so the loop follows the table when items or
    // their flags change.
    const PCAUTOMATION_TABLE& table = *TopologyFilterDescriptor.AutomationTable;
    for (ULONG i = 0; i < table.PropertyCount; ++i) {
        const PCPROPERTY_ITEM& item = table.Properties[i];
        for (ULONG verb : {GET, SET}) {
            // A verb the item lists would reach its handler, so only the unlisted ones are sent.
            if (item.Flags & verb)
                continue;
            SCOPED_TRACE(testing::Message() << "id " << item.Id << " verb " << verb);
            // The handler would answer STATUS_INVALID_PARAMETER: it has no row.
            std::vector<UCHAR> value(sizeof(FirmwareRequest) + sizeof(MixerSettings), 0xA5);
            // The buffer holds the sizes of both large structures together, so a short value for
            // either cannot be the cause of the refusal. The 0xA5 fill shows below that nothing
            // was written back.
            const Reply reply = Control(item.Id, verb, value.data(), ULONG(value.size()));
            EXPECT_EQ(reply.status, STATUS_NOT_FOUND);
            EXPECT_EQ(reply.information, 0u);
            EXPECT_EQ(value[0], 0xA5);
        }
    }
    ControlValue value{};
    // An id without an item gets the same answer as an unlisted verb.
    EXPECT_EQ(Control(18, GET, &value, sizeof(value)).status, STATUS_NOT_FOUND);
}

TEST_F(TopologyTest, TheMixerBlockIsReadSetAndStoredThroughTheFilter) {
    MixerSettings block{};
    Reply reply = Control(DEVCTL_MIXER_GET, GET, &block, sizeof(block));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(MixerSettings));
    EXPECT_TRUE(SameBlock(block, DefaultMixerSettings()));

    // Starts from the defaults and changes three fields, so the block differs from the one just
    // read and a set that did nothing would fail the comparison.
    MixerSettings custom = DefaultMixerSettings();
    custom.unit10Attenuation1 = 12;
    custom.unit11Mute2 = 1;
    custom.panelOnTop = 1;
    ASSERT_EQ(Control(DEVCTL_MIXER_SET, SET, &custom, sizeof(custom)).status, STATUS_SUCCESS);
    MixerSettings current{};
    // Reads the block from the adapter directly, so the check on the set does not depend on the
    // filter's get path.
    Common().CopyMixer(&current);
    EXPECT_TRUE(SameBlock(current, custom));

    // The value sent is all zeros and names no settings: what gets stored is the block that the
    // earlier set left in the adapter. The set must therefore come first.
    ControlValue store{};
    ASSERT_EQ(Control(DEVCTL_MIXER_STORE, SET, &store, sizeof(store)).status, STATUS_SUCCESS);
    MixerSettings stored{};
    ULONG length = 0;
    // The registry value is read back through the adapter, and it must hold the whole custom
    // block, not the defaults.
    ASSERT_EQ(Common().ReadRegistryValue(u"Mixer0", &stored, sizeof(stored), &length),
              STATUS_SUCCESS);
    EXPECT_TRUE(SameBlock(stored, custom));
}

TEST_F(TopologyTest, TheStatusIsReadThroughTheFilterAndResetsThePeaks) {
    // The peaks are planted through the probe. Indexes count from 0 while the status fields count
    // from 1, so capture index 0 comes back as capturePeak1 and output index 1 as playbackPeak2.
    AdapterVdaProbe::CapturePeak(Adapter(), 0) = 1000;
    AdapterVdaProbe::OutputPeak(Adapter(), 1) = 2000;
    DeviceStatus status{};
    const Reply reply = Control(DEVCTL_STATUS, GET, &status, sizeof(status));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(DeviceStatus));
    // Nothing in this test sets the rate or the latency, so these are the values the started
    // device has.
    EXPECT_EQ(status.sampleRate, 44100u);
    EXPECT_EQ(status.latency, 6u);
    EXPECT_EQ(status.capturePeak1, 1000u);
    EXPECT_EQ(status.playbackPeak2, 2000u);
    // Reading the status clears the peak, so a second reader would see only what came after this
    // request.
    EXPECT_EQ(AdapterVdaProbe::CapturePeak(Adapter(), 0), 0);
}

TEST_F(TopologyTest, RequestsTheHandlerRefusesKeepItsStatus) {
    // The reserved ids and the mixer block that is one byte short are refused as bad parameters. A
    // rate of 32000 has the right form but is turned down with STATUS_UNSUCCESSFUL, which must
    // come through the framework unchanged.
    const struct {
        ULONG id;
        ULONG verb;
        ULONG valueSize;
        ULONG rate; // +12 of a ControlValue
        NTSTATUS status;
    } cases[] = {
        {DEVCTL_RESERVED_17, GET, sizeof(ControlValue), 0, STATUS_INVALID_PARAMETER},
        {DEVCTL_RESERVED_30, SET, sizeof(ControlValue), 0, STATUS_INVALID_PARAMETER},
        {DEVCTL_MIXER_GET, GET, sizeof(MixerSettings) - 1, 0, STATUS_INVALID_PARAMETER},
        {DEVCTL_RATE, SET, sizeof(ControlValue), 32000, STATUS_UNSUCCESSFUL},
        {DEVCTL_RATE, SET, sizeof(ControlValue), 48000, STATUS_SUCCESS},
    };
    // The cases share one device and run in order. The accepted rate comes last, and the check
    // after the loop finds it in the adapter.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "id " << c.id << " rate " << c.rate);
        // The buffer has the full block size whatever size the row declares, so the short case is
        // short only in what the request says. MixerSettings must be at least as large as
        // ControlValue for the other rows to fit.
        std::vector<UCHAR> value(sizeof(MixerSettings), 0);
        reinterpret_cast<ControlValue*>(value.data())->Rate.Rate = c.rate;
        EXPECT_EQ(Control(c.id, c.verb, value.data(), c.valueSize).status, c.status);
    }
    EXPECT_EQ(Common().GetSampleRate(), 48000u);
}

TEST_F(TopologyTest, BothVerbBitsOnAGetAndSetItemAreServedAsGet) {
    ControlValue value{};
    value.Latency.Setting = 2; // would be a latency change if served as SET
    const Reply reply = Control(DEVCTL_LATENCY, GET | SET, &value, sizeof(value));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(ControlValue));
    // The 2 that was sent is overwritten with the current setting, 6, and the adapter still has 6
    // as well. Served as a set, the request would have left 2.
    EXPECT_EQ(value.Latency.Setting, 6u);
    EXPECT_EQ(Common().GetLatencySetting(), 6u);
}

// The caller's handle is the ASIO client: one that never registered gets no region.
TEST_F(TopologyTest, ASharedRegionRequestFromAnUnregisteredHandleLeavesTheValueAsSent) {
    ControlValue value{};
    value.AsioShared.Size = 131072;
    const Reply reply = Control(DEVCTL_ASIO_SHARED, GET, &value, sizeof(value));
    // The request succeeds even though no region is given. The caller can tell from UserAddress,
    // which stays 0, while Size comes back as sent.
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(ControlValue));
    EXPECT_EQ(value.AsioShared.Size, 131072u);
    EXPECT_EQ(value.AsioShared.UserAddress, 0u);
}

// ---- Volume nodes -------------------------------------------------------------

TEST_F(TopologyTest, AVolumeNodeKeepsEachChannelAndReadsAllChannelsAsZero) {
    // A starting value that is no expected result, so the 0 read below must have been written by
    // the handler.
    LONG value = 0x7777;
    Reply reply = Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 1, &value, sizeof(value));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(LONG));
    EXPECT_EQ(value, 0);

    value = MINUS_10_DB;
    // One set for all channels writes the level to both, as the two reads that follow show.
    ASSERT_EQ(Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, ALL, &value, sizeof(value)).status,
              STATUS_SUCCESS);
    for (LONG channel : {0, 1}) {
        value = 0;
        ASSERT_EQ(Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, channel, &value, sizeof(value)).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(value, MINUS_10_DB) << "channel " << channel;
    }
    value = 0x7777;
    // Both channels now stand at -10 dB, so the 0 read here is a fixed answer for all channels and
    // not the level of either one.
    ASSERT_EQ(Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, ALL, &value, sizeof(value)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(value, 0);

    // One channel alone, and another node untouched.
    value = -3 * 0x10000;
    ASSERT_EQ(Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 1, &value, sizeof(value)).status,
              STATUS_SUCCESS);
    // The status is not checked on these three reads, but value still holds a different level
    // before each one: -3 dB, then -10 dB, then -3 dB again. A read that wrote nothing would fail
    // the comparison after it.
    Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, &value, sizeof(value));
    EXPECT_EQ(value, MINUS_10_DB);
    Node(0, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 1, &value, sizeof(value));
    EXPECT_EQ(value, -3 * 0x10000);
    Node(5, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, &value, sizeof(value));
    EXPECT_EQ(value, 0);
}

TEST_F(TopologyTest, AVolumeRequestWithoutAChannelOrValueIsRefusedAndChangesNothing) {
    // A known level is set first, so the final read can tell whether one of the refused sets got
    // through.
    LONG value = MINUS_10_DB;
    ASSERT_EQ(Node(2, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 0, &value, sizeof(value)).status,
              STATUS_SUCCESS);
    LONG other = 5;
    // Channels are 0 and 1, so 2 is the first number past the end.
    EXPECT_EQ(Node(2, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 2, &other, sizeof(other)).status,
              STATUS_INVALID_PARAMETER);
    // The channel is valid here, but two bytes are too few for a LONG level.
    EXPECT_EQ(Node(2, KSPROPERTY_AUDIO_VOLUMELEVEL, SET, 0, &other, 2).status,
              STATUS_INVALID_PARAMETER);
    // A node request without the channel.
    KSNODEPROPERTY bare{};
    // KSNODEPROPERTY ends at the node id, where the audio form goes on with the channel. The
    // request thus names a valid node and a full value but leaves the handler no channel to read.
    bare.Property = {KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
                     SET | KSPROPERTY_TYPE_TOPOLOGY};
    bare.NodeId = 2;
    EXPECT_EQ(Property(&bare, sizeof(bare), &other, sizeof(other)).status,
              STATUS_INVALID_PARAMETER);

    Node(2, KSPROPERTY_AUDIO_VOLUMELEVEL, GET, 0, &value, sizeof(value));
    EXPECT_EQ(value, MINUS_10_DB);
}

TEST_F(TopologyTest, VolumeBasicSupportIsTheSteppedRangeWhenThereIsRoomForIt) {
    // The complete answer laid out in order: 40 bytes of description, 16 of members header and 16
    // of stepped range, 72 in all. These sums are the size limits in the table below.
    struct FullDescription {
        KSPROPERTY_DESCRIPTION description;
        KSPROPERTY_MEMBERSHEADER members;
        KSPROPERTY_STEPPING_LONG range;
    };
    // Each limit is tried from both sides. Under 4 bytes is refused, 4 to 39 gets only the access
    // flags, 40 to 71 the description alone, and 72 or more the full 72 bytes, never the larger
    // size that was offered.
    const struct {
        ULONG valueSize;
        NTSTATUS status;
        ULONG returned;
    } cases[] = {
        {0, STATUS_INVALID_DEVICE_REQUEST, 0},
        {3, STATUS_INVALID_DEVICE_REQUEST, 0},
        {4, STATUS_SUCCESS, 4},
        {39, STATUS_SUCCESS, 4},
        {40, STATUS_SUCCESS, 40},
        {71, STATUS_SUCCESS, 40},
        {72, STATUS_SUCCESS, 72},
        {100, STATUS_SUCCESS, 72},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "value size " << c.valueSize);
        // The buffer is larger than the largest declared size, and its fill makes bytes the
        // handler did not write recognisable.
        std::vector<UCHAR> buffer(128, 0xEE);
        const Reply reply =
            Node(8, KSPROPERTY_AUDIO_VOLUMELEVEL, BASIC, 0, buffer.data(), c.valueSize);
        ASSERT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.information, c.returned);
        if (c.returned == 4) {
            EXPECT_EQ(*reinterpret_cast<ULONG*>(buffer.data()), 0x203u);
        }
        if (c.returned < 40)
            continue;
        FullDescription full;
        // All 72 bytes are copied even when only 40 were returned. The members and range then hold
        // the fill, which is why the 40-byte case leaves the loop before they are checked.
        std::memcpy(&full, buffer.data(), sizeof(full));
        EXPECT_EQ(full.description.AccessFlags, 0x203u);
        // The size is that of the full answer even when only the description fitted, so a client
        // can learn from a 40-byte request that it needs 72.
        EXPECT_EQ(full.description.DescriptionSize, 72u);
        EXPECT_TRUE(IsEqualGUID(full.description.PropTypeSet.Set, KSPROPTYPESETID_General));
        EXPECT_EQ(full.description.PropTypeSet.Id, 3u); // VT_I4
        EXPECT_EQ(full.description.PropTypeSet.Flags, 0u);
        EXPECT_EQ(full.description.MembersListCount, 1u);
        EXPECT_EQ(full.description.Reserved, 0u);
        if (c.returned == 40) {
            EXPECT_EQ(buffer[40], 0xEE); // nothing written past the description
            continue;
        }
        EXPECT_EQ(full.members.MembersFlags, ULONG(KSPROPERTY_MEMBER_STEPPEDRANGES));
        // The size of one member, a KSPROPERTY_STEPPING_LONG, and there is a single one.
        EXPECT_EQ(full.members.MembersSize, 16u);
        EXPECT_EQ(full.members.MembersCount, 1u);
        EXPECT_EQ(full.members.Flags, 0u);
        // Steps of 0x10000 are 1 dB, so the range from -47 dB to 0 dB has 48 levels.
        EXPECT_EQ(full.range.SteppingDelta, 0x10000u);
        EXPECT_EQ(full.range.Reserved, 0u);
        EXPECT_EQ(full.range.Bounds.SignedMinimum, -47 * 0x10000);
        EXPECT_EQ(full.range.Bounds.SignedMaximum, 0);
    }
}

// ---- Mute and multiplexer nodes ---------------------------------------------------

TEST_F(TopologyTest, AMuteNodeHasOneValueForEveryChannel) {
    LONG value = 7;
    ASSERT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, GET, 0, &value, sizeof(value)).status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0);
    // Any nonzero value mutes: 5 is sent and 1 is read back. It is set on channel 1 alone, yet
    // channels 0, 1 and all report it.
    value = 5;
    ASSERT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, SET, 1, &value, sizeof(value)).status, STATUS_SUCCESS);
    for (LONG channel : {0, 1, ALL}) {
        value = 0;
        ASSERT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, GET, channel, &value, sizeof(value)).status,
                  STATUS_SUCCESS);
        EXPECT_EQ(value, 1) << "channel " << channel;
    }
    value = 0;
    EXPECT_EQ(Node(6, KSPROPERTY_AUDIO_MUTE, GET, 0, &value, sizeof(value)).status, STATUS_SUCCESS);
    EXPECT_EQ(value, 0);

    // Refused: another channel, a short value, basic support the item lacks
    // (answered by the framework with the item's verbs).
    value = 0;
    // The refused sets carry 0, which would unmute the node if either were applied. The last read
    // of this test must still find 1.
    EXPECT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, SET, 2, &value, sizeof(value)).status,
              STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, SET, 0, &value, 3).status, STATUS_INVALID_PARAMETER);
    ULONG flags = 0;
    ASSERT_EQ(Node(1, KSPROPERTY_AUDIO_MUTE, BASIC, 0, &flags, sizeof(flags)).status,
              STATUS_SUCCESS);
    // Only the get and set bits: the bit for basic support is absent, unlike the 0x203 that the
    // volume and multiplexer handlers answer themselves.
    EXPECT_EQ(flags, 0x3u);
    Node(1, KSPROPERTY_AUDIO_MUTE, GET, 0, &value, sizeof(value));
    EXPECT_EQ(value, 1);
}

TEST_F(TopologyTest, TheMultiplexerStartsAtItsFirstInputAndKeepsTheChosenOne) {
    LONG value = 0;
    Reply reply = Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, GET, 0, &value, sizeof(value));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(LONG));
    // Inputs are counted from 1, so the first one is 1 and not 0.
    EXPECT_EQ(value, 1);
    value = 2;
    ASSERT_EQ(Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, SET, 0, &value, sizeof(value)).status,
              STATUS_SUCCESS);
    value = 0;
    Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, GET, 0, &value, sizeof(value));
    EXPECT_EQ(value, 2);
    // A short value is refused with a different status here than on the volume and mute nodes,
    // which answer STATUS_INVALID_PARAMETER.
    EXPECT_EQ(Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, GET, 0, &value, 2).status,
              STATUS_INVALID_DEVICE_REQUEST);

    KSPROPERTY_DESCRIPTION description{};
    reply = Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, BASIC, 0, &description, sizeof(description));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 40u);
    EXPECT_EQ(description.AccessFlags, 0x203u);
    // There is no range to follow, so the description is the whole answer: its size is its own 40
    // bytes and the member count is 0.
    EXPECT_EQ(description.DescriptionSize, 40u);
    EXPECT_TRUE(IsEqualGUID(description.PropTypeSet.Set, KSPROPTYPESETID_General));
    EXPECT_EQ(description.PropTypeSet.Id, 3u);
    EXPECT_EQ(description.MembersListCount, 0u);
    ULONG flags = 0;
    // With room for a single ULONG the answer shrinks to the access flags, as on a volume node.
    reply = Node(7, KSPROPERTY_AUDIO_MUX_SOURCE, BASIC, 0, &flags, sizeof(flags));
    ASSERT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, 4u);
    EXPECT_EQ(flags, 0x203u);
}

// ---- CPU resources --------------------------------------------------------------

TEST_F(TopologyTest, EveryControlNodeRunsOutsideTheHostProcessor) {
    // Node 4 is left out because it is the sum, which is asked separately below.
    for (ULONG node : {0u, 1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u}) {
        // The expected constant is 0, so a nonzero start shows that the handler wrote the value.
        ULONG value = 0xFFFF;
        const Reply reply =
            Node(node, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, 0, &value, sizeof(value));
        ASSERT_EQ(reply.status, STATUS_SUCCESS) << "node " << node;
        EXPECT_EQ(reply.information, 4u);
        EXPECT_EQ(value, ULONG(KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU));
    }
    ULONG value = 0;
    // The item lists no set, so the framework answers and the handler is not reached. Called
    // directly, the handler refuses a set with STATUS_INVALID_DEVICE_REQUEST, as the last test
    // shows.
    EXPECT_EQ(Node(0, KSPROPERTY_AUDIO_CPU_RESOURCES, SET, 0, &value, sizeof(value)).status,
              STATUS_NOT_FOUND);
    EXPECT_EQ(Node(4, KSPROPERTY_AUDIO_CPU_RESOURCES, GET, 0, &value, sizeof(value)).status,
              STATUS_NOT_FOUND); // the sum has no properties
}

// Each node handler on its own, with node numbers the framework would not
// pass on: refused without touching the node values.
TEST_F(TopologyTest, NodeHandlersRefuseNodesTheFilterDoesNotHave) {
    // This miniport stands apart from the fixture's device and has no adapter behind it. The
    // static handlers find it through the request's MajorTarget.
    MiniportTopology miniport(nullptr);
    const struct {
        const char* name;
        NTSTATUS (*handler)(PPCPROPERTY_REQUEST);
        NTSTATUS refusal;
    } handlers[] = {
        {"volume", MiniportTopology::VolumeHandler, STATUS_INVALID_PARAMETER},
        {"mute", MiniportTopology::MuteHandler, STATUS_INVALID_PARAMETER},
        {"mux", MiniportTopology::MuxHandler, STATUS_INVALID_DEVICE_REQUEST},
    };
    for (const auto& h : handlers)
        for (ULONG node : {ULONG(TOPOLOGY_NODE_COUNT), ULONG(100000), ULONG(-2), ULONG(-1)})
            for (ULONG verb : {GET, SET}) {
                SCOPED_TRACE(testing::Message()
                             << h.name << ", node " << node << ", verb " << verb);
                // The channel, the sizes and the value are all valid, so the node number is the
                // only reason left to refuse. The numbers run from the first one past the end up
                // to ULONG(-1), which stands for the filter itself in a property request.
                LONG channel = 0;
                LONG value = 7;
                PCPROPERTY_REQUEST request{};
                // MajorTarget is a plain IUnknown pointer, so the cast fixes which interface of
                // the miniport is stored in it.
                request.MajorTarget = static_cast<IMiniportTopology*>(&miniport);
                request.Node = node;
                request.Verb = verb;
                request.Instance = &channel;
                request.InstanceSize = sizeof(channel);
                request.ValueSize = sizeof(value);
                request.Value = &value;
                EXPECT_EQ(h.handler(&request), h.refusal);
                EXPECT_EQ(value, 7);
            }
}

// The handler on its own, for requests the framework would not pass on.
TEST_F(TopologyTest, TheCpuResourcesHandlerRefusesNodesItDoesNotHave) {
    MiniportTopology miniport(nullptr);
    // Nodes run from 0 to 9: 10 is the first refused and 9 the last accepted. A value that is too
    // short has its own status, STATUS_BUFFER_TOO_SMALL, apart from the one for a wrong node or
    // verb.
    const struct {
        ULONG node;
        ULONG verb;
        ULONG valueSize;
        NTSTATUS status;
    } cases[] = {
        {10, GET, 4, STATUS_INVALID_DEVICE_REQUEST},
        {ULONG(-1), GET, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0, SET, 4, STATUS_INVALID_DEVICE_REQUEST},
        {0, GET, 3, STATUS_BUFFER_TOO_SMALL},
        {9, GET, 4, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        ULONG value = 0xFFFF;
        // No instance data is filled in, and the accepted case still succeeds: this property does
        // not depend on a channel.
        PCPROPERTY_REQUEST request{};
        request.MajorTarget = static_cast<IMiniportTopology*>(&miniport);
        request.Node = c.node;
        request.Verb = c.verb;
        request.ValueSize = c.valueSize;
        request.Value = &value;
        EXPECT_EQ(MiniportTopology::CpuResourcesHandler(&request), c.status) << "node " << c.node;
    }
}

} // namespace
