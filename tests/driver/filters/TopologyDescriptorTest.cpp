// The topology filter's description and the miniport's unknowns, as the
// port and the audio stack see them.
#include "filters/MiniportTopology.h"

#include "core/DeviceControlHandler.h"
#include "support/KernelTest.h"

#include <ksmedia.h>

#include <gtest/gtest.h>

namespace {

// {3E0B1C52-6A7F-4D18-9C2E-5F4A3B2D1E0C}
DEFINE_GUID(kUnknownInterface, 0x3E0B1C52, 0x6A7F, 0x4D18, 0x9C, 0x2E, 0x5F, 0x4A, 0x3B, 0x2D, 0x1E,
            0x0C);

// Each test gets a fresh miniport made without an outer object. The fixture holds two counted
// references, the creation function's unknown and the queried IMiniportTopology, and both must be
// released in TearDown.
class TopologyDescriptorTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_EQ(CreateMiniportTopology(&unknown_, GUID{}, nullptr, NonPagedPool), STATUS_SUCCESS);
        ASSERT_EQ(
            unknown_->QueryInterface(IID_IMiniportTopology, reinterpret_cast<PVOID*>(&miniport_)),
            STATUS_SUCCESS);
    }
    // Drops the reference from QueryInterface and then the one from the creation function, so the
    // miniport is gone before the base class tears down.
    void TearDown() override {
        miniport_->Release();
        unknown_->Release();
        KernelTest::TearDown();
    }

    // Fetches the description through the interface, as a port does. The status is checked with
    // EXPECT because a fatal ASSERT can only be used in a function that returns void.
    const PCFILTER_DESCRIPTOR& Description() {
        PPCFILTER_DESCRIPTOR description = nullptr;
        EXPECT_EQ(miniport_->GetDescription(&description), STATUS_SUCCESS);
        return *description;
    }

    PUNKNOWN unknown_ = nullptr;
    PMINIPORTTOPOLOGY miniport_ = nullptr;
};

TEST_F(TopologyDescriptorTest, TheFilterHasFivePinsTenNodesAndFourteenConnections) {
    const PCFILTER_DESCRIPTOR& d = Description();
    EXPECT_EQ(d.Version, 0u);
    // PinSize and NodeSize are the strides by which a reader steps through the descriptor arrays,
    // so they must equal the 64-bit structure sizes. A node descriptor, for example, is a ULONG
    // padded to 8 bytes plus three pointers: 8 + 3 * 8 = 32.
    EXPECT_EQ(d.PinSize, 112u);
    EXPECT_EQ(d.PinCount, 5u);
    EXPECT_EQ(d.NodeSize, 32u);
    EXPECT_EQ(d.NodeCount, 10u);
    EXPECT_EQ(d.ConnectionCount, 14u);
    EXPECT_EQ(d.CategoryCount, 0u);
    EXPECT_EQ(d.Categories, nullptr);
    ASSERT_NE(d.AutomationTable, nullptr);
    EXPECT_EQ(d.AutomationTable->PropertyItemSize, 24u);
    EXPECT_EQ(d.AutomationTable->PropertyCount, 34u);
    EXPECT_EQ(d.AutomationTable->MethodCount, 0u);
    EXPECT_EQ(d.AutomationTable->EventCount, 0u);
}

TEST_F(TopologyDescriptorTest, TheFilterPropertiesAreThePrivateSetInTableOrder) {
    // Verbs are the access flags: 1 is get, 2 is set and 3 is both, so {4, 3} can be read and
    // written while {2, 2} can only be set. Items are compared by index, so the unsorted order of
    // the ids is part of what is checked.
    const struct {
        ULONG id;
        ULONG verbs;
    } expected[] = {{1, 1},  {2, 2},  {5, 1},  {8, 2},  {6, 2},  {3, 2},  {4, 3},  {7, 2},  {11, 1},
                    {12, 2}, {13, 2}, {14, 2}, {15, 3}, {16, 2}, {17, 1}, {9, 2},  {10, 3}, {20, 3},
                    {30, 2}, {32, 1}, {31, 1}, {40, 2}, {41, 2}, {42, 2}, {43, 2}, {44, 2}, {45, 1},
                    {46, 1}, {47, 2}, {48, 2}, {49, 2}, {50, 2}, {51, 2}, {52, 1}};
    const PCAUTOMATION_TABLE& table = *Description().AutomationTable;
    // Fatal, so that the loop below cannot index past the end of the filter's table.
    ASSERT_EQ(table.PropertyCount, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const PCPROPERTY_ITEM& item = table.Properties[i];
        SCOPED_TRACE(testing::Message() << "item " << i);
        EXPECT_TRUE(IsEqualGUID(*item.Set, PROPSETID_DeviceControl));
        EXPECT_EQ(item.Id, expected[i].id);
        EXPECT_EQ(item.Flags, expected[i].verbs);
        // Every item shares one handler, which therefore has to tell the requests apart by
        // property id.
        EXPECT_EQ(item.Handler, &DeviceControlHandler);
    }
}

TEST_F(TopologyDescriptorTest, PinsAreAnalogWithTheirFlowsCategoriesAndNames) {
    // One row per pin, indexed by pin number. A pin added to the filter needs its row here, at the
    // same position.
    const struct {
        KSPIN_DATAFLOW flow;
        const GUID* category;
        const GUID* name; // null: none
    } expected[] = {
        {KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO, nullptr},
        {KSPIN_DATAFLOW_IN, &KSNODETYPE_LINE_CONNECTOR, nullptr},
        {KSPIN_DATAFLOW_IN, &KSNODETYPE_ANALOG_CONNECTOR, nullptr}, // own name, checked below
        {KSPIN_DATAFLOW_OUT, &KSNODETYPE_SPEAKER, &KSAUDFNAME_VOLUME_CONTROL},
        {KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO, nullptr},
    };
    const PCFILTER_DESCRIPTOR& d = Description();
    for (ULONG i = 0; i < d.PinCount; ++i) {
        SCOPED_TRACE(testing::Message() << "pin " << i);
        const PCPIN_DESCRIPTOR& pin = d.Pins[i];
        // Zero instance limits together with KSPIN_COMMUNICATION_NONE mean that no client can open
        // these pins; they only mark where the signal enters and leaves the filter.
        EXPECT_EQ(pin.MaxGlobalInstanceCount, 0u);
        EXPECT_EQ(pin.MaxFilterInstanceCount, 0u);
        EXPECT_EQ(pin.MinFilterInstanceCount, 0u);
        EXPECT_EQ(pin.AutomationTable, nullptr);
        const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
        EXPECT_EQ(ks.Communication, KSPIN_COMMUNICATION_NONE);
        EXPECT_EQ(ks.DataFlow, expected[i].flow);
        EXPECT_TRUE(IsEqualGUID(*ks.Category, *expected[i].category));
        // Pin 2 takes its name from a GUID spelled out here instead of a ksmedia.h constant, so
        // its null entry in the table does not mean that it has no name.
        if (i == 2) {
            const GUID analogInput = {
                0x00DFF077, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
            ASSERT_NE(ks.Name, nullptr);
            EXPECT_TRUE(IsEqualGUID(*ks.Name, analogInput));
        } else if (expected[i].name) {
            ASSERT_NE(ks.Name, nullptr);
            EXPECT_TRUE(IsEqualGUID(*ks.Name, *expected[i].name));
        } else {
            EXPECT_EQ(ks.Name, nullptr);
        }
        ASSERT_EQ(ks.DataRangesCount, 1u);
        const KSDATARANGE& range = *ks.DataRanges[0];
        // The size of a plain KSDATARANGE with nothing appended: four ULONGs and three GUIDs, 16 +
        // 48 = 64.
        EXPECT_EQ(range.FormatSize, 64u);
        EXPECT_TRUE(IsEqualGUID(range.MajorFormat, KSDATAFORMAT_TYPE_AUDIO));
        EXPECT_TRUE(IsEqualGUID(range.SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));
        EXPECT_TRUE(IsEqualGUID(range.Specifier, KSDATAFORMAT_SPECIFIER_NONE));
    }
}

TEST_F(TopologyDescriptorTest, NodesHaveTheirTypesNamesAndProperties) {
    const GUID analogVolume = {
        0x1AD247ED, 0x96E3, 0x11D2, {0xAC, 0x4C, 0x00, 0xC0, 0x4F, 0x8E, 0xFB, 0x68}};
    // The enumerators index the properties table below, so their order must match its rows.
    enum Kind { Volume, Mute, Sum, Mux };
    const struct {
        Kind kind;
        const GUID* type;
        const GUID* name;
    } expected[] = {
        {Volume, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
        {Mute, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
        {Volume, &KSNODETYPE_VOLUME, &KSAUDFNAME_LINE_IN_VOLUME},
        {Mute, &KSNODETYPE_MUTE, &KSAUDFNAME_LINE_MUTE},
        {Sum, &KSNODETYPE_SUM, nullptr},
        {Volume, &KSNODETYPE_VOLUME, &KSAUDFNAME_MASTER_VOLUME},
        {Mute, &KSNODETYPE_MUTE, &KSAUDFNAME_MASTER_MUTE},
        {Mux, &KSNODETYPE_MUX, nullptr},
        {Volume, &KSNODETYPE_VOLUME, &KSAUDFNAME_MIC_VOLUME},
        {Volume, &KSNODETYPE_VOLUME, &analogVolume},
    };
    // Flags 0x203 are get (1), set (2) and basic support (0x200), which lets a client ask for the
    // range of a volume or the inputs of the mux. Mute has 0x3, without basic support. The row of
    // zeros only keeps the Mux row at index 3; Sum nodes leave the loop before it is read.
    const struct {
        ULONG id;
        ULONG flags;
        PCPFNPROPERTY_HANDLER handler;
    } properties[] = {
        {KSPROPERTY_AUDIO_VOLUMELEVEL, 0x203, MiniportTopology::VolumeHandler},
        {KSPROPERTY_AUDIO_MUTE, 0x3, MiniportTopology::MuteHandler},
        {0, 0, nullptr},
        {KSPROPERTY_AUDIO_MUX_SOURCE, 0x203, MiniportTopology::MuxHandler},
    };
    const PCFILTER_DESCRIPTOR& d = Description();
    for (ULONG i = 0; i < d.NodeCount; ++i) {
        SCOPED_TRACE(testing::Message() << "node " << i);
        const PCNODE_DESCRIPTOR& node = d.Nodes[i];
        EXPECT_TRUE(IsEqualGUID(*node.Type, *expected[i].type));
        if (expected[i].name) {
            ASSERT_NE(node.Name, nullptr);
            EXPECT_TRUE(IsEqualGUID(*node.Name, *expected[i].name));
        } else {
            EXPECT_EQ(node.Name, nullptr);
        }
        // The sum has no controls, so it must have no automation table at all rather than an empty
        // one.
        if (expected[i].kind == Sum) {
            EXPECT_EQ(node.AutomationTable, nullptr);
            continue;
        }
        ASSERT_NE(node.AutomationTable, nullptr);
        const PCAUTOMATION_TABLE& table = *node.AutomationTable;
        EXPECT_EQ(table.PropertyItemSize, 24u);
        ASSERT_EQ(table.PropertyCount, 2u);
        // Node 8, for example, is a Volume, which is 0, so its first property must be the volume
        // level with flags 0x203 and VolumeHandler. The second property is the same for all nodes
        // that have a table.
        const auto& own = properties[expected[i].kind];
        EXPECT_TRUE(IsEqualGUID(*table.Properties[0].Set, KSPROPSETID_Audio));
        EXPECT_EQ(table.Properties[0].Id, own.id);
        EXPECT_EQ(table.Properties[0].Flags, own.flags);
        EXPECT_EQ(table.Properties[0].Handler, own.handler);
        EXPECT_TRUE(IsEqualGUID(*table.Properties[1].Set, KSPROPSETID_Audio));
        EXPECT_EQ(table.Properties[1].Id, ULONG(KSPROPERTY_AUDIO_CPU_RESOURCES));
        EXPECT_EQ(table.Properties[1].Flags, ULONG(KSPROPERTY_TYPE_GET));
        EXPECT_EQ(table.Properties[1].Handler, MiniportTopology::CpuResourcesHandler);
    }
}

TEST_F(TopologyDescriptorTest, ConnectionsLeadRenderThroughTheSumAndCaptureThroughTheMux) {
    constexpr ULONG F = PCFILTER_NODE;
    // Each row is from node, from pin, to node, to pin. With F as the node, the pin is one of the
    // filter's own; on a node, pin 0 is the output and inputs count from 1. Render runs from
    // filter pin 0 through nodes 0 and 1 into the sum, node 4, and on through 5 and 6 to filter
    // pin 3. Filter pin 1 feeds both the sum, through 2 and 3, and the mux, node 7, through 8.
    // Filter pin 2 reaches the mux through 9, and the mux leads to filter pin 4.
    const PCCONNECTION_DESCRIPTOR expected[] = {
        {F, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 4, 1}, {F, 1, 2, 1}, {2, 0, 3, 1},
        {3, 0, 4, 2}, {F, 1, 8, 1}, {8, 0, 7, 1}, {4, 0, 5, 1}, {5, 0, 6, 1},
        {6, 0, F, 3}, {F, 2, 9, 1}, {9, 0, 7, 2}, {7, 0, F, 4},
    };
    const PCFILTER_DESCRIPTOR& d = Description();
    ASSERT_EQ(d.ConnectionCount, std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        // Failure messages count connections from 1, so "connection 1" is index 0 of the array.
        SCOPED_TRACE(testing::Message() << "connection " << i + 1);
        EXPECT_EQ(d.Connections[i].FromNode, expected[i].FromNode);
        EXPECT_EQ(d.Connections[i].FromNodePin, expected[i].FromNodePin);
        EXPECT_EQ(d.Connections[i].ToNode, expected[i].ToNode);
        EXPECT_EQ(d.Connections[i].ToNodePin, expected[i].ToNodePin);
    }
}

TEST_F(TopologyDescriptorTest, TheBaseClassHasNoDescriptionAndNoIntersection) {
    auto* derived = static_cast<MiniportTopology*>(miniport_);
    PPCFILTER_DESCRIPTOR description = nullptr;
    // The qualified name bypasses virtual dispatch; a plain call would reach the derived class's
    // override, which succeeds.
    EXPECT_EQ(derived->MiniportTopologyBase::GetDescription(&description), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(miniport_->DataRangeIntersection(0, nullptr, nullptr, 0, nullptr, nullptr),
              STATUS_NOT_IMPLEMENTED);
}

TEST_F(TopologyDescriptorTest, ItAnswersForItsThreeInterfacesWithOneFace) {
    // Each successful query adds a reference, so each round releases the one it got; otherwise the
    // miniport would outlive TearDown.
    for (const GUID* iid : {&IID_IUnknown, &IID_IMiniport, &IID_IMiniportTopology}) {
        PVOID face = nullptr;
        ASSERT_EQ(miniport_->QueryInterface(*iid, &face), STATUS_SUCCESS);
        EXPECT_EQ(face, static_cast<PVOID>(miniport_));
        static_cast<PUNKNOWN>(face)->Release();
    }
    // Starts from a non-null value, so that the null seen afterwards proves that the failed query
    // cleared the pointer itself.
    PVOID face = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(miniport_->QueryInterface(kUnknownInterface, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
    face = reinterpret_cast<PVOID>(1);
    // IAdapterCommon is a real interface of this driver, but it belongs to the adapter, and the
    // miniport must refuse it like an unknown one.
    EXPECT_EQ(miniport_->QueryInterface(IID_IAdapterCommon, &face), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(face, nullptr);
}

// An outer object that counts what reaches it.
class Outer final : public IUnknown {
public:
    // Refuses every interface, including those the miniport supports, so a delegated query gives a
    // different result from one the miniport answers itself.
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        ++queries;
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    int queries = 0;
    // Starts at the test's own reference. The object lives on the stack, so Release only counts
    // and never deletes.
    LONG refs = 1;
};

TEST_F(TopologyDescriptorTest, AnAggregatedMiniportDelegatesItsInterfacesToTheOuterObject) {
    Outer outer;
    PUNKNOWN inner = nullptr;
    // With an outer object the creation function returns the non-delegating unknown. Its
    // references are the inner object's own and do not show in outer.refs.
    ASSERT_EQ(CreateMiniportTopology(&inner, GUID{}, &outer, NonPagedPool), STATUS_SUCCESS);
    PVOID face = nullptr;
    // The non-delegating unknown answers for the miniport and refers the outer object.
    ASSERT_EQ(inner->QueryInterface(IID_IMiniportTopology, &face), STATUS_SUCCESS);
    // The reference for the returned interface was taken on the outer object, which raises its
    // count from 1 to 2.
    EXPECT_EQ(outer.refs, 2);
    auto* topology = static_cast<PMINIPORTTOPOLOGY>(face);
    PVOID other = nullptr;
    // The miniport does support IMiniportTopology's base interface, so this failure can only come
    // from the outer object. The query count confirms it, since the miniport refuses unknown
    // interfaces with the same status.
    EXPECT_EQ(topology->QueryInterface(IID_IMiniport, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outer.queries, 1);
    // This Release is delegated as well and undoes the count from 2 to 1, leaving the inner object
    // alive for the last line.
    topology->Release();
    EXPECT_EQ(outer.refs, 1);
    inner->Release(); // the last reference of the inner object
}

// An adapter unknown without IAdapterCommon.
class NotAnAdapter final : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        // Differs from the STATUS_INVALID_PARAMETER that the miniport uses for its own refusals,
        // so seeing it come out of Init shows that the status was passed through.
        return STATUS_UNSUCCESSFUL;
    }
    // Fixed counts are enough, because the object lives on the stack and nothing is decided by
    // them.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

TEST_F(TopologyDescriptorTest, InitReturnsTheStatusOfTheAdapterQuery) {
    NotAnAdapter notAnAdapter;
    EXPECT_EQ(miniport_->Init(&notAnAdapter, nullptr, nullptr), STATUS_UNSUCCESSFUL);
    // A failed Init must leave no adapter behind.
    EXPECT_EQ(static_cast<MiniportTopology*>(miniport_)->adapter, nullptr);
}

} // namespace
