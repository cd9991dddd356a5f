// The port-class framework as an adapter driver sees it: a test adapter
// driver and a small topology miniport, started, asked for properties,
// powered, stopped and removed through the framework's dispatcher.
#include "PortClassTest.h"
#include "TestObjects.h"

#include <sim/PortClass.h>
#include <sim/SystemCalls.h>

#include <functional>
#include <vector>

namespace {

// {3F2A1B4C-5D6E-4F70-8192-A3B4C5D6E7F8}
DEFINE_GUID(kTestSet, 0x3F2A1B4C, 0x5D6E, 0x4F70, 0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8);
// {0C1D2E3F-4A5B-4C6D-8E9F-A0B1C2D3E4F5}
DEFINE_GUID(kOtherSet, 0x0C1D2E3F, 0x4A5B, 0x4C6D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5);

// Tests start their value buffers at zero, so finding this number there shows that the handler's
// write reached the caller's buffer.
constexpr ULONG kValue = 0x1234ABCD;

// What the test adapter and miniport saw; one machine at a time.
struct Observations {
    // Copies, because a request structure lasts only as long as the handler's call. Tests compare
    // the pointers inside them by address.
    std::vector<PCPROPERTY_REQUEST> requests;
    std::vector<DEVICE_POWER_STATE> powerChanges;
    std::vector<DEVICE_POWER_STATE> powerQueries;
    NTSTATUS queryPowerStatus = STATUS_SUCCESS;
    NTSTATUS startStatus = STATUS_SUCCESS;
    // Stays at ~0u when no Init has run or Init got no resource list, which keeps both apart from
    // an empty list's count of 0.
    ULONG resourceEntries = ~0u;
    PUNKNOWN miniportAdapter = nullptr; // what the miniport's Init received
    PUNKNOWN topologyPort = nullptr;    // the first subdevice's port, not referenced
    PUNKNOWN secondPort = nullptr;
    // Stored without a reference, so it serves for comparing addresses and must not be called
    // through once the device has stopped.
    PUNKNOWN topologyMiniport = nullptr;
    // Raised by the constructors and lowered by the destructors, so a count of 0 after a stop or
    // removal shows that the last reference was dropped.
    int adaptersAlive = 0;
    int miniportsAlive = 0;
    std::function<void()> duringRequest; // runs inside the handler
};
// Points at the running fixture's observations. The driver's callbacks have no other way to the
// test, so it must be set before the device is plugged in and stay set until the last adapter and
// miniport are destroyed.
Observations* seen = nullptr;

// Stands behind each property item below. It records the request first, so the copy keeps the
// ValueSize that came in even when a GET changes it afterwards. A verb without the GET bit
// succeeds and leaves the value and its size alone.
NTSTATUS RecordingHandler(PPCPROPERTY_REQUEST request) {
    seen->requests.push_back(*request);
    // Runs after the recording and before the answer, so a test can stop the device while the
    // request is still in progress.
    if (seen->duringRequest)
        seen->duringRequest();
    if (request->Verb & KSPROPERTY_TYPE_GET) {
        if (request->ValueSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        *static_cast<PULONG>(request->Value) = kValue;
        // The framework reports this size as the request's information: a caller offering 16 bytes
        // is told that 4 were written.
        request->ValueSize = sizeof(ULONG);
    }
    return STATUS_SUCCESS;
}

// The refusal cases lean on these entries: id 1 has no SET and id 3 does not exist. The order
// matters as well, since a test expects id 2 to arrive with the address of the second entry.
const PCPROPERTY_ITEM kFilterItems[] = {
    {&kTestSet, 1, PCPROPERTY_ITEM_FLAG_GET, RecordingHandler},
    {&kTestSet, 2, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, RecordingHandler},
};
// Lists BASICSUPPORT, so that verb goes to the handler. The mute item below leaves it out, and the
// framework then answers from the item's flags.
const PCPROPERTY_ITEM kVolumeItems[] = {
    {&kTestSet, 7,
     PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT,
     RecordingHandler},
};
const PCPROPERTY_ITEM kMuteItems[] = {
    {&kTestSet, 8, PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET, RecordingHandler},
};
constexpr ULONG kItemSize = sizeof(PCPROPERTY_ITEM);
const PCAUTOMATION_TABLE kFilterTable = {kItemSize, 2, kFilterItems, 0, 0, nullptr,
                                         0,         0, nullptr,      0};
const PCAUTOMATION_TABLE kVolumeTable = {kItemSize, 1, kVolumeItems, 0, 0, nullptr,
                                         0,         0, nullptr,      0};
const PCAUTOMATION_TABLE kMuteTable = {kItemSize, 1, kMuteItems, 0, 0, nullptr, 0, 0, nullptr, 0};
// The index in this array is the node id: 0 is volume, 1 is mute, and 2 exists but has no
// automation table. With three nodes, id 3 is the first one out of range.
const PCNODE_DESCRIPTOR kNodes[] = {
    {0, &kVolumeTable, &kTestSet, nullptr},
    {0, &kMuteTable, &kTestSet, nullptr},
    {0, nullptr, &kTestSet, nullptr},
};
// Filter pin 0 leads to pin 1 of node 0, and pin 0 of node 0 leads to pin 1 of node 1. Node 2
// stays unconnected.
const PCCONNECTION_DESCRIPTOR kConnections[] = {{PCFILTER_NODE, 0, 0, 1}, {0, 0, 1, 1}};
// Shared by the topology and the wave miniport. The counts 3 and 2 must match kNodes and
// kConnections. It names no categories of its own, so those the tests find come from the type of
// port.
PCFILTER_DESCRIPTOR kDescriptor = {0,
                                   &kFilterTable,
                                   sizeof(PCPIN_DESCRIPTOR),
                                   0,
                                   nullptr,
                                   sizeof(PCNODE_DESCRIPTOR),
                                   3,
                                   kNodes,
                                   2,
                                   kConnections,
                                   0,
                                   nullptr};

// Lives in pool and is reference counted. TestStartDevice creates it, after which the framework's
// power registration and the miniports keep it alive.
class TestAdapter final : public IAdapterPowerManagement, public PoolRefCount<TestAdapter> {
public:
    TestAdapter() { ++seen->adaptersAlive; }
    ~TestAdapter() { --seen->adaptersAlive; }
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        return AnswerInterfaces<IID_IAdapterPowerManagement>(
            static_cast<IAdapterPowerManagement*>(this), iid, object);
    }
    DECLARE_TEST_REFERENCES()
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override {
        // Each call is kept, even one that repeats the last state, so a framework that failed to
        // filter repeats would show up as an extra entry.
        seen->powerChanges.push_back(NewState.DeviceState);
    }
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override {
        // Recorded before the answer, so a query that the test makes the adapter refuse is still
        // listed.
        seen->powerQueries.push_back(NewStateQuery.DeviceState);
        return seen->queryPowerStatus;
    }
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES) override { return STATUS_SUCCESS; }
};

// Holds a reference on the adapter from Init until its own destruction. The adapter count can
// therefore reach 0 only after the topology miniports are gone.
class TestTopologyMiniport final
    : public TestMiniport<TestTopologyMiniport, IMiniportTopology, IID_IMiniportTopology> {
public:
    TestTopologyMiniport() : TestMiniport(&kDescriptor) { ++seen->miniportsAlive; }
    ~TestTopologyMiniport() {
        // Null when Init was never called or refused its arguments; there is then no reference to
        // give back.
        if (adapter_)
            adapter_->Release();
        --seen->miniportsAlive;
    }
    STDMETHODIMP Init(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList,
                      PPORTTOPOLOGY Port) override {
        // Checked before anything is recorded or referenced, so a refused Init leaves no trace to
        // undo.
        if (!Port)
            return STATUS_INVALID_PARAMETER;
        seen->miniportAdapter = UnknownAdapter;
        seen->resourceEntries = ResourceList ? ResourceList->NumberOfEntries() : ~0u;
        adapter_ = UnknownAdapter;
        // The caller's reference covers only the call, and this one is released in the destructor.
        adapter_->AddRef();
        return STATUS_SUCCESS;
    }

private:
    PUNKNOWN adapter_ = nullptr;
};

// One topology subdevice; its miniport is returned without a reference.
NTSTATUS InstallTopology(PDEVICE_OBJECT device, PIRP irp, const char16_t* name, PUNKNOWN adapter,
                         PRESOURCELIST resources, PUNKNOWN* port, PUNKNOWN* miniportOut) {
    // The new object starts with one reference, which this function owns and gives up below
    // whether or not the port was installed.
    TestTopologyMiniport* miniport = NewInPool<TestTopologyMiniport>();
    const NTSTATUS status =
        InstallPort(device, irp, name, CLSID_PortTopology, miniport, adapter, resources, port);
    if (miniportOut)
        *miniportOut = miniport;
    // After a successful install the port holds the miniport, so the pointer passed out stays
    // valid just as long as the port keeps it.
    miniport->Release();
    return status;
}

// Runs on each start, including one after a stop, and builds a new adapter and new subdevices
// every time. Each step runs only if the one before it succeeded, and the first failure becomes
// the status of the start.
NTSTATUS TestStartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    // Tested before anything is created, so a start refused this way has nothing to release.
    if (!NT_SUCCESS(seen->startStatus))
        return seen->startStatus;
    TestAdapter* adapter = NewInPool<TestAdapter>();
    NTSTATUS status = PcRegisterAdapterPowerManagement(adapter, device);
    // Topology is registered before Second, and tests index the subdevices and interfaces in that
    // order.
    if (NT_SUCCESS(status))
        status = InstallTopology(device, irp, u"Topology", adapter, resources, &seen->topologyPort,
                                 &seen->topologyMiniport);
    if (NT_SUCCESS(status))
        status =
            InstallTopology(device, irp, u"Second", adapter, resources, &seen->secondPort, nullptr);
    // Joins two registered ports, so it has to follow both installs. It runs from pin 1 of Second
    // to pin 0 of Topology.
    if (NT_SUCCESS(status))
        status = PcRegisterPhysicalConnection(device, seen->secondPort, 1, seen->topologyPort, 0);
    // Reached on success and failure alike. It drops the creation reference, leaving the adapter
    // to those who took their own.
    adapter->Release();
    return status;
}

using TestDriver = TestAdapterDriver<TestStartDevice, 3, 520>;

// Given to the base fixture, used to look up the loaded driver and expected as the service name of
// each interface.
constexpr const char* kService = "PCTEST";

// The test adapter driver on a started device, and a user-mode process.
class FrameworkTest : public PortClassTest {
protected:
    // The base is constructed while seen is still null, so the driver's start routine must not run
    // until this body has set it. Tests therefore plug the device in themselves.
    FrameworkTest() : PortClassTest(kService, TestDriver::DriverEntry) {
        seen = &observations_;
        host_ = Kernel().CreateProcess("host");
    }

    void TearDown() override {
        Kernel().CloseProcess(host_);
        PortClassTest::TearDown();
        // Comes last because the base's TearDown can still destroy adapters and miniports, whose
        // destructors count through this pointer.
        seen = nullptr;
    }

    // Opens an interface from the host process, as user mode does.
    HANDLE OpenInterface(const std::u16string& path) {
        // Makes the host the current process for the call, so the handle is opened as its own.
        // CloseInterface enters the same process, where the handle has its meaning.
        sim::ProcessScope scope(host_);
        HANDLE handle = nullptr;
        EXPECT_EQ(sim::SysCreateFile(&handle, path.c_str(), GENERIC_READ | GENERIC_WRITE),
                  STATUS_SUCCESS);
        return handle;
    }
    void CloseInterface(HANDLE handle) {
        sim::ProcessScope scope(host_);
        EXPECT_EQ(sim::SysClose(handle), STATUS_SUCCESS);
    }

    Reply Start() { return Pnp(IRP_MN_START_DEVICE); }
    // The type decides how the number is read. PowerDeviceD3 and PowerSystemSleeping3 are both 4,
    // so the same state value with the wrong type would ask for something else.
    Reply Power(UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
        return Send(IRP_MJ_POWER, minor, [&](PIRP, PIO_STACK_LOCATION stack) {
            stack->Parameters.Power.Type = type;
            if (type == DevicePowerState)
                stack->Parameters.Power.State.DeviceState = DEVICE_POWER_STATE(state);
            else
                stack->Parameters.Power.State.SystemState = SYSTEM_POWER_STATE(state);
        });
    }

    // Opens a filter as the I/O manager does for an interface with `reference`.
    Reply Open(FILE_OBJECT& file, const char16_t* reference) {
        // Clears what an earlier open left, so one FILE_OBJECT can serve for several attempts. The
        // caller owns it and must keep it until Close, as requests refer to it by address.
        file = FILE_OBJECT{};
        RtlInitUnicodeString(&file.FileName, reference);
        return FileRequest(IRP_MJ_CREATE, file);
    }
    Reply Close(FILE_OBJECT& file) { return FileRequest(IRP_MJ_CLOSE, file); }
    using PortClassTest::Property;
    // Takes the input length from the request's type: 32 bytes for a FilterRequest and 40 for a
    // NodeRequest. Passing inputLength cuts the request short without changing the structure. The
    // using-declaration above keeps the base's overload visible for the call inside.
    template <class Request>
    Reply Property(FILE_OBJECT& file, Request& request, PVOID value, ULONG valueSize,
                   ULONG inputLength = sizeof(Request)) {
        return Property(file, &request, inputLength, value, valueSize);
    }

    Observations observations_;
    PEPROCESS host_ = nullptr;
};

// The 24 bytes of KSPROPERTY are followed by 8 bytes that the framework passes to the handler as
// instance data.
struct FilterRequest {
    KSPROPERTY property;
    ULONG instance[2];
};
// The instance data begins after the 32 bytes of KSNODEPROPERTY, so it starts at channel and spans
// channel and reserved, 8 bytes together.
struct NodeRequest {
    KSNODEPROPERTY property;
    LONG channel;
    ULONG reserved;
};

TEST_F(FrameworkTest, TheDriversRequestsGoToTheFrameworkAndItsDeviceSitsOnThePdo) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    PDRIVER_OBJECT driver = pnp_->LoadedDriver(kService);
    ASSERT_NE(driver, nullptr);
    // AddDevice stays the driver's own routine, while the loop below expects the framework's
    // dispatcher in each slot of the table, including those for requests the driver has no
    // interest in.
    EXPECT_EQ(driver->DriverExtension->AddDevice, &TestDriver::AddDevice);
    for (PDRIVER_DISPATCH dispatch : driver->MajorFunction)
        EXPECT_EQ(dispatch, &PcDispatchIrp);
    ASSERT_NE(fdo_, nullptr);
    EXPECT_EQ(fdo_->DriverObject, driver);
    EXPECT_EQ(fdo_->DeviceObjectExtension->AttachedTo, device_->Pdo());
    // An IRP needs one stack location per device it passes through, so a device on a PDO of stack
    // size 1 must report 2.
    EXPECT_EQ(fdo_->StackSize, device_->Pdo()->StackSize + 1);
    EXPECT_EQ(fdo_->Flags & DO_DEVICE_INITIALIZING, 0u);
}

TEST_F(FrameworkTest, StartRegistersTheSubdevicesInTheirPortsCategories) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    // Listed in the order the start routine registered them, which the indexes below rely on.
    const auto subdevices = sim::RegisteredSubdevices(fdo_);
    ASSERT_EQ(subdevices.size(), 2u);
    EXPECT_EQ(subdevices[0].name, u"Topology");
    EXPECT_EQ(subdevices[0].port, observations_.topologyPort);
    EXPECT_EQ(subdevices[1].name, u"Second");
    const std::vector<GUID> topologyCategories{KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY};
    EXPECT_EQ(subdevices[0].categories, topologyCategories);
    // The miniport was bound with the adapter and the (empty) start resources.
    EXPECT_NE(observations_.miniportAdapter, nullptr);
    // An empty list was passed; a missing one would have left ~0u here.
    EXPECT_EQ(observations_.resourceEntries, 0u);
    EXPECT_EQ(observations_.miniportsAlive, 2);
}

TEST_F(FrameworkTest, EachSubdeviceIsAnInterfaceInEachCategoryNamedByItsReferenceString) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    for (const GUID& category : {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY}) {
        const auto interfaces = Interfaces(category);
        // An assertion and not an expectation, since the lines below index both entries.
        ASSERT_EQ(interfaces.size(), 2u);
        EXPECT_EQ(interfaces[0].referenceString, u"Topology");
        EXPECT_EQ(interfaces[1].referenceString, u"Second");
        EXPECT_EQ(interfaces[0].pdo, device_->Pdo());
        EXPECT_EQ(interfaces[0].service, kService);
    }
    // A topology port brings the audio and topology categories and not the render one, which
    // belongs to a wave port.
    EXPECT_TRUE(Interfaces(KSCATEGORY_RENDER).empty());
    // The interfaces must be gone from both categories afterwards, as no one could open them any
    // more.
    Remove();
    EXPECT_TRUE(Interfaces(KSCATEGORY_AUDIO).empty());
    EXPECT_TRUE(Interfaces(KSCATEGORY_TOPOLOGY).empty());
}

TEST_F(FrameworkTest, UserModeReachesTheHandlerThroughTheInterface) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    const auto interfaces = Interfaces(KSCATEGORY_TOPOLOGY);
    ASSERT_FALSE(interfaces.empty());
    // The first interface is Topology, the subdevice registered first, which is why the request is
    // expected at its miniport and not at Second's.
    HANDLE handle = OpenInterface(interfaces[0].devicePath);
    KSPROPERTY property{kTestSet, 1, KSPROPERTY_TYPE_GET};
    ULONG value = 0;
    ULONG returned = 0;
    {
        // The request has to run in the process that opened the handle. The scope ends before the
        // checks, which need no process.
        sim::ProcessScope scope(host_);
        EXPECT_EQ(sim::SysDeviceIoControl(handle, IOCTL_KS_PROPERTY, &property, sizeof(property),
                                          &value, sizeof(value), &returned),
                  STATUS_SUCCESS);
    }
    EXPECT_EQ(value, kValue);
    EXPECT_EQ(returned, sizeof(value));
    ASSERT_EQ(observations_.requests.size(), 1u);
    EXPECT_EQ(observations_.requests[0].MajorTarget, observations_.topologyMiniport);
    CloseInterface(handle);
}

TEST_F(FrameworkTest, AFailedStartReportsTheStartRoutinesStatus) {
    // Set before Plug(), because the start routine runs inside it.
    observations_.startStatus = STATUS_INSUFFICIENT_RESOURCES;
    EXPECT_EQ(Plug(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(device_->State(), sim::PnpState::Failed);
    EXPECT_TRUE(Interfaces(KSCATEGORY_AUDIO).empty());
    fdo_ = nullptr; // removed after the failed start
}

TEST_F(FrameworkTest, PhysicalConnectionsAreRecordedBetweenTheRegisteredPorts) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    const auto connections = sim::PhysicalConnections(fdo_);
    ASSERT_EQ(connections.size(), 1u);
    // Matches the call in TestStartDevice: pin 1 of Second is the source and pin 0 of Topology the
    // destination.
    EXPECT_EQ(connections[0].from, observations_.secondPort);
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].to, observations_.topologyPort);
    EXPECT_EQ(connections[0].toPin, 0u);
}

TEST_F(FrameworkTest, AFilterPropertyReachesTheHandlerWithTheRequestFields) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    ASSERT_EQ(Open(file, u"\\Topology").status, STATUS_SUCCESS);
    // Id 2 is the second entry of kFilterItems. The values 7 and 8 are instance data and have
    // nothing to do with the node items' ids.
    FilterRequest request{{kTestSet, 2, KSPROPERTY_TYPE_GET}, {7, 8}};
    ULONG value[4] = {};
    const Reply reply = Property(file, request, value, sizeof(value));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    // The buffer offers 16 bytes, yet the handler set ValueSize to 4, and that is what the caller
    // is told.
    EXPECT_EQ(reply.information, sizeof(ULONG));
    EXPECT_EQ(value[0], kValue);
    ASSERT_EQ(observations_.requests.size(), 1u);
    const PCPROPERTY_REQUEST& seenRequest = observations_.requests[0];
    EXPECT_EQ(seenRequest.MajorTarget, observations_.topologyMiniport);
    EXPECT_EQ(seenRequest.MinorTarget, nullptr);
    // All bits set marks a request to the filter itself, as 0 is a valid node id.
    EXPECT_EQ(seenRequest.Node, ULONG(-1));
    EXPECT_EQ(seenRequest.PropertyItem, &kFilterItems[1]);
    EXPECT_EQ(seenRequest.Verb, ULONG(KSPROPERTY_TYPE_GET));
    // What remains of the 32 bytes sent after the 24 of KSPROPERTY, which makes 8.
    EXPECT_EQ(seenRequest.InstanceSize, sizeof(request.instance));
    // The handler gets the address inside the caller's own request, not that of a copy, so the two
    // pointers are equal.
    EXPECT_EQ(seenRequest.Instance, request.instance);
    EXPECT_EQ(seenRequest.Value, value);
    EXPECT_EQ(seenRequest.Irp != nullptr, true);
    EXPECT_EQ(Close(file).status, STATUS_SUCCESS);
}

TEST_F(FrameworkTest, ANodePropertyReachesTheHandlerWithTheNodeAndItsChannel) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    ASSERT_EQ(Open(file, u"\\Topology").status, STATUS_SUCCESS);
    // Sets id 7 on node 0. The TOPOLOGY flag tells the framework that a node id follows the
    // property.
    NodeRequest request{
        {{kTestSet, 7, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY}, 0, 0}, -1, 0};
    LONG value = -10 << 16;
    const Reply reply = Property(file, request, &value, sizeof(value));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(value)); // a SET handler leaves ValueSize as it came
    ASSERT_EQ(observations_.requests.size(), 1u);
    const PCPROPERTY_REQUEST& seenRequest = observations_.requests[0];
    EXPECT_EQ(seenRequest.Node, 0u);
    // The TOPOLOGY flag only selects the node and is taken off before the handler sees the verb.
    EXPECT_EQ(seenRequest.Verb, ULONG(KSPROPERTY_TYPE_SET));
    EXPECT_EQ(seenRequest.Instance, &request.channel);
    // 40 bytes were sent and KSNODEPROPERTY takes 32 of them, leaving 8 for channel and reserved.
    EXPECT_EQ(seenRequest.InstanceSize, 8u);
    EXPECT_EQ(seenRequest.ValueSize, sizeof(value));
    Close(file);
}

// Requests the framework answers itself, without reaching a handler.
struct RefusedCase {
    // Added to each failure message, since all cases run through the same test body.
    const char* what;
    GUID set;
    ULONG id;
    ULONG flags;
    ULONG node;      // used with KSPROPERTY_TYPE_TOPOLOGY
    ULONG inputSize; // bytes of the request sent
    NTSTATUS status;
};

class RefusedRequestTest : public FrameworkTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

// Sends one request structure for all cases and lets inputSize decide how much of it the framework
// sees: 24 bytes end before the node id, 32 include it and 23 do not even hold a property. No
// information may be reported and the handler must not have run.
TEST_P(RefusedRequestTest, NeverReachesTheHandler) {
    const RefusedCase& c = GetParam();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    ASSERT_EQ(Open(file, u"\\Topology").status, STATUS_SUCCESS);
    NodeRequest request{{{c.set, c.id, c.flags}, c.node, 0}, 0, 0};
    ULONG value = 0;
    const Reply reply = Property(file, request, &value, sizeof(value), c.inputSize);
    EXPECT_EQ(reply.status, c.status) << c.what;
    EXPECT_EQ(reply.information, 0u) << c.what;
    EXPECT_TRUE(observations_.requests.empty()) << c.what;
    Close(file);
}

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG NODE = KSPROPERTY_TYPE_TOPOLOGY;
constexpr ULONG FILTER_SIZE = sizeof(KSPROPERTY);
constexpr ULONG NODE_SIZE = sizeof(KSNODEPROPERTY);

// Two statuses are told apart here. A well-formed request that matches no item is not found, as
// with node 2, which exists without a table. A request that is too short or names a node that is
// not there is an invalid parameter, as with node 3 of three nodes or 23 bytes for a 24-byte
// property.
INSTANTIATE_TEST_SUITE_P(
    Framework, RefusedRequestTest,
    ::testing::Values(
        RefusedCase{"id absent from the table", kTestSet, 3, GET, 0, FILTER_SIZE, STATUS_NOT_FOUND},
        RefusedCase{"verb the item lacks", kTestSet, 1, SET, 0, FILTER_SIZE, STATUS_NOT_FOUND},
        RefusedCase{"another set", kOtherSet, 1, GET, 0, FILTER_SIZE, STATUS_NOT_FOUND},
        RefusedCase{"no verb", kTestSet, 1, 0, 0, FILTER_SIZE, STATUS_NOT_FOUND},
        RefusedCase{"a verb of two the item lacks", kTestSet, 1, GET | SET, 0, FILTER_SIZE,
                    STATUS_NOT_FOUND},
        RefusedCase{"filter id on a node", kTestSet, 1, GET | NODE, 0, NODE_SIZE, STATUS_NOT_FOUND},
        RefusedCase{"node without a table", kTestSet, 7, GET | NODE, 2, NODE_SIZE,
                    STATUS_NOT_FOUND},
        RefusedCase{"node id past the last node", kTestSet, 7, GET | NODE, 3, NODE_SIZE,
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"node request without a node id", kTestSet, 7, GET | NODE, 0, FILTER_SIZE,
                    STATUS_INVALID_PARAMETER},
        RefusedCase{"shorter than a property", kTestSet, 1, GET, 0, FILTER_SIZE - 1,
                    STATUS_INVALID_PARAMETER}));

TEST_F(FrameworkTest, BasicSupportOfAnItemWithoutItIsAnsweredWithTheItemsVerbs) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    ASSERT_EQ(Open(file, u"\\Topology").status, STATUS_SUCCESS);
    // Id 8 on node 1 is the mute item, whose flags list GET and SET but not BASICSUPPORT, so the
    // framework has to answer.
    NodeRequest request{
        {{kTestSet, 8, KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY}, 1, 0}, 0, 0};
    ULONG flags = 0;
    // A value size of 0 asks how much room is needed: the reply is an overflow status with 4 bytes
    // as the information, and nothing is written.
    Reply reply = Property(file, request, &flags, 0);
    EXPECT_EQ(reply.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(reply.information, sizeof(ULONG));
    reply = Property(file, request, &flags, sizeof(flags));
    EXPECT_EQ(reply.status, STATUS_SUCCESS);
    EXPECT_EQ(reply.information, sizeof(ULONG));
    // GET is 1 and SET is 2, so the answer is 3, taken from the item's flags without calling the
    // handler.
    EXPECT_EQ(flags, ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    EXPECT_TRUE(observations_.requests.empty());
    // A value size without a buffer is refused, by the framework and before
    // an item's own handler.
    for (ULONG id : {8u, 7u}) {
        request.property.Property.Id = id;
        // The two items sit on different nodes, so the node id has to change with the property id
        // or the lookup would fail for another reason.
        request.property.NodeId = id == 8 ? 1 : 0;
        // Tries the exact size of the answer and a larger one, because a null buffer must be
        // refused for both.
        for (ULONG size : {ULONG(sizeof(ULONG)), 64u}) {
            reply = Property(file, request, nullptr, size);
            EXPECT_EQ(reply.status, STATUS_INVALID_PARAMETER) << id << ", " << size;
            EXPECT_EQ(reply.information, 0u);
        }
    }
    EXPECT_TRUE(observations_.requests.empty());
    request.property.Property.Id = 8;
    request.property.NodeId = 1;
    // An item that lists basic support gets it in its handler.
    request.property.Property.Id = 7;
    request.property.NodeId = 0;
    Property(file, request, &flags, sizeof(flags));
    ASSERT_EQ(observations_.requests.size(), 1u);
    // The verb arrives without the TOPOLOGY flag. It has no GET bit, so the handler records it and
    // writes nothing.
    EXPECT_EQ(observations_.requests[0].Verb, ULONG(KSPROPERTY_TYPE_BASICSUPPORT));
    Close(file);
}

TEST_F(FrameworkTest, OnlyARegisteredNameOpensAFilter) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    // The name has to match in full: an unknown name, a beginning of a registered one and a
    // registered one with a letter added are all refused.
    EXPECT_EQ(Open(file, u"\\Wave").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(file, u"\\Topo").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(file, u"\\TopologyX").status, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(Open(file, u"").status, STATUS_OBJECT_NAME_NOT_FOUND);
    // A device handle without a filter carries no property requests.
    FilterRequest request{{kTestSet, 1, KSPROPERTY_TYPE_GET}, {}};
    ULONG value = 0;
    // The last open failed, so the file object carries no filter and the property request has
    // nowhere to go.
    EXPECT_EQ(Property(file, request, &value, sizeof(value)).status, STATUS_INVALID_DEVICE_REQUEST);
    ASSERT_EQ(Open(file, u"\\Second").status, STATUS_SUCCESS);
    // Another function code of the same device type is refused even on an open filter. The
    // property request after it succeeds, which shows that the filter itself was in order.
    EXPECT_EQ(DeviceControl(file, CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS),
                            &request, sizeof(request), &value, sizeof(value))
                  .status,
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(Property(file, request, &value, sizeof(value)).status, STATUS_SUCCESS);
    EXPECT_EQ(FileRequest(IRP_MJ_CLEANUP, file).status, STATUS_SUCCESS);
    EXPECT_EQ(Close(file).status, STATUS_SUCCESS);
    // Close has to clear the context, so that the file object no longer leads to the released
    // filter.
    EXPECT_EQ(file.FsContext, nullptr);
}

TEST_F(FrameworkTest, StopUnregistersTheSubdevicesAndReleasesTheAdapter) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
    EXPECT_TRUE(sim::RegisteredSubdevices(fdo_).empty());
    EXPECT_TRUE(sim::PhysicalConnections(fdo_).empty());
    // No filter is open here, so the stop itself drops the last references. The next test covers a
    // stop with a request in progress.
    EXPECT_EQ(observations_.miniportsAlive, 0);
    EXPECT_EQ(observations_.adaptersAlive, 0);
    EXPECT_TRUE(Interfaces(KSCATEGORY_AUDIO).empty());
    // A device stopped for rebalancing starts again with new subdevices.
    ASSERT_EQ(Start().status, STATUS_SUCCESS);
    // The start routine ran again and registered the same two names, which works only because the
    // stop had removed them.
    EXPECT_EQ(sim::RegisteredSubdevices(fdo_).size(), 2u);
    EXPECT_EQ(Interfaces(KSCATEGORY_AUDIO).size(), 2u);
}

TEST_F(FrameworkTest, AStopDuringARequestKeepsItsMiniportUntilTheRequestEnds) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    FILE_OBJECT file;
    ASSERT_EQ(Open(file, u"\\Topology").status, STATUS_SUCCESS);
    // Starts at a value no count can have, so a hook that never ran would fail the check below.
    int aliveDuringRequest = -1;
    // Sends the stop from within the handler, while the framework is still in the middle of the
    // property request on Topology.
    observations_.duringRequest = [&] {
        EXPECT_EQ(Pnp(IRP_MN_STOP_DEVICE).status, STATUS_SUCCESS);
        aliveDuringRequest = observations_.miniportsAlive;
    };
    FilterRequest request{{kTestSet, 1, KSPROPERTY_TYPE_GET}, {}};
    ULONG value = 0;
    EXPECT_EQ(Property(file, request, &value, sizeof(value)).status, STATUS_SUCCESS);
    // Two miniports were alive before the stop. Second's goes at once, while Topology's is held by
    // the running request, which leaves 1; it falls to 0 when the request ends.
    EXPECT_EQ(aliveDuringRequest, 1) << "the other subdevice's miniport went at once";
    EXPECT_EQ(observations_.miniportsAlive, 0);
    // Removes the hook, which refers to locals of this test and would send another stop if the
    // handler ran again.
    observations_.duringRequest = nullptr;
    EXPECT_EQ(Property(file, request, &value, sizeof(value)).status, STATUS_INVALID_DEVICE_REQUEST)
        << "a filter of a stopped device";
    // Still the first request alone: the one after the stop was refused before it reached the
    // handler.
    EXPECT_EQ(observations_.requests.size(), 1u);
    Close(file);
}

TEST_F(FrameworkTest, RemovalReleasesEverythingAndDeletesTheDevice) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_EQ(observations_.adaptersAlive, 1);
    PDEVICE_OBJECT pdo = device_->Pdo();
    // The extra reference keeps the PDO readable after the removal, for the check that nothing is
    // attached to it any more.
    ObReferenceObject(pdo);
    Remove();
    EXPECT_EQ(pdo->AttachedDevice, nullptr);
    ObDereferenceObject(pdo);
    EXPECT_EQ(observations_.miniportsAlive, 0);
    EXPECT_EQ(observations_.adaptersAlive, 0);
    // The driver's unload ran the pool leak check: the ports and the device are gone.
}

TEST_F(FrameworkTest, AnOpenFilterKeepsTheDeviceUntilItsHandleCloses) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    HANDLE handle = OpenInterface(Interfaces(KSCATEGORY_TOPOLOGY).at(0).devicePath);
    pnp_->SurpriseRemove(*device_);
    // The device is gone for the system, but the open handle still needs its objects, so neither
    // miniport may be destroyed yet.
    EXPECT_EQ(observations_.miniportsAlive, 2) << "removal waits for the handle";
    CloseInterface(handle);
    // Closing the last handle lets the pending removal finish, with no further call to the PnP
    // manager.
    EXPECT_EQ(device_->State(), sim::PnpState::Removed);
    EXPECT_EQ(observations_.miniportsAlive, 0);
    EXPECT_EQ(observations_.adaptersAlive, 0);
    // The device object went with the removal, so the fixture must not keep its address for
    // TearDown.
    fdo_ = nullptr;
}

TEST_F(FrameworkTest, DevicePowerChangesReachTheAdaptersPowerInterface) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3).status, STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3).status, STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD3).status, STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, SystemPowerState, PowerSystemSleeping3).status,
              STATUS_SUCCESS);
    EXPECT_EQ(Power(IRP_MN_SET_POWER, DevicePowerState, PowerDeviceD0).status, STATUS_SUCCESS);
    // A query asks without changing anything, so it shows up here and adds nothing to the changes
    // below.
    EXPECT_EQ(observations_.powerQueries, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
    // The device starts in D0; a repeated state is no change.
    EXPECT_EQ(observations_.powerChanges,
              (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
}

TEST_F(FrameworkTest, ASleepAndAWakeOfTheMachineReachTheAdapter) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    ASSERT_EQ(pnp_->Sleep(*device_), STATUS_SUCCESS);
    // The test sends no power request itself; the PnP manager's sleep has to bring the device to
    // D3, and the wake back to D0.
    EXPECT_EQ(observations_.powerChanges, std::vector<DEVICE_POWER_STATE>{PowerDeviceD3});
    ASSERT_EQ(pnp_->Wake(*device_), STATUS_SUCCESS);
    EXPECT_EQ(observations_.powerChanges,
              (std::vector<DEVICE_POWER_STATE>{PowerDeviceD3, PowerDeviceD0}));
}

TEST_F(FrameworkTest, AnAdapterRefusingAPowerQueryFailsIt) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    // Can be set after the start, because the adapter reads it at each query.
    observations_.queryPowerStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(Power(IRP_MN_QUERY_POWER, DevicePowerState, PowerDeviceD3).status,
              STATUS_DEVICE_BUSY);
    EXPECT_TRUE(observations_.powerChanges.empty());
}

TEST_F(FrameworkTest, TheFrameworkMakesTopologyAndWaveCyclicPortsAndNoMiniports) {
    // Starts as a non-null pointer, so the null found after the failed call shows that the call
    // itself cleared it.
    PPORT port = reinterpret_cast<PPORT>(1);
    EXPECT_EQ(PcNewPort(&port, kTestSet), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port, nullptr);
    PMINIPORT miniport = reinterpret_cast<PMINIPORT>(1);
    EXPECT_EQ(PcNewMiniport(&miniport, CLSID_PortTopology), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(miniport, nullptr);
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    PVOID wave = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortWaveCyclic, &wave), STATUS_SUCCESS);
    // Both interfaces share one address, so the port can be used through either. The query added a
    // reference, which is why two releases follow; the failed query between them adds none.
    EXPECT_EQ(wave, port);
    port->Release();
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &wave), STATUS_INVALID_PARAMETER);
    port->Release();
    ASSERT_EQ(PcNewPort(&port, CLSID_PortTopology), STATUS_SUCCESS);
    PVOID topology = nullptr;
    EXPECT_EQ(port->QueryInterface(IID_IPortTopology, &topology), STATUS_SUCCESS);
    EXPECT_EQ(topology, port);
    port->Release();
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    // The port was never initialised with a miniport, so there is nothing to register yet.
    EXPECT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"Unbound"), port),
              STATUS_INVALID_DEVICE_REQUEST);
    // The port is still unbound here, yet the status is a different one, so the name is checked
    // before the binding.
    EXPECT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"Topology"), port),
              STATUS_INVALID_PARAMETER)
        << "a name already registered";
    port->Release();
}

// Does just enough to be bound to a wave port. It hands out its port so that a test can notify
// through it, and no test opens a stream on it.
class TestWaveMiniport final
    : public TestMiniport<TestWaveMiniport, IMiniportWaveCyclic, IID_IMiniportWaveCyclic> {
public:
    TestWaveMiniport() : TestMiniport(&kDescriptor) { ++seen->miniportsAlive; }
    ~TestWaveMiniport() { --seen->miniportsAlive; }
    STDMETHODIMP Init(PUNKNOWN, PRESOURCELIST, PPORTWAVECYCLIC Port) override {
        // Kept without a reference: the port already holds the miniport, and a reference back
        // would keep both alive for ever.
        port = Port;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM*, PUNKNOWN, POOL_TYPE, ULONG, BOOLEAN,
                           PKSDATAFORMAT, PDMACHANNEL*, PSERVICEGROUP*) override {
        return STATUS_NOT_IMPLEMENTED;
    }

    PPORTWAVECYCLIC port = nullptr;
};

TEST_F(FrameworkTest, AWaveCyclicSubdeviceRendersAndCapturesAndPassesNotificationsOn) {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    PPORT port = nullptr;
    ASSERT_EQ(PcNewPort(&port, CLSID_PortWaveCyclic), STATUS_SUCCESS);
    TestWaveMiniport* miniport = NewInPool<TestWaveMiniport>();
    ASSERT_EQ(port->Init(fdo_, nullptr, miniport, nullptr, nullptr), STATUS_SUCCESS);
    ASSERT_NE(miniport->port, nullptr);
    // Read before the release below, after which the test no longer holds a reference to the
    // miniport.
    PPORTWAVECYCLIC wavePort = miniport->port;
    miniport->Release(); // the port holds it
    ASSERT_EQ(PcRegisterSubdevice(fdo_, const_cast<PWSTR>(u"Wave"), port), STATUS_SUCCESS);
    // The shared descriptor names no categories, so these three come from the port being a wave
    // port.
    for (const GUID& category : {KSCATEGORY_AUDIO, KSCATEGORY_RENDER, KSCATEGORY_CAPTURE}) {
        bool found = false;
        for (const auto& interface : Interfaces(category))
            found |= interface.referenceString == u"Wave";
        EXPECT_TRUE(found);
    }
    EXPECT_TRUE(Interfaces(KSCATEGORY_TOPOLOGY).size() == 2u) << "only the topology filters";

    PSERVICEGROUP group = nullptr;
    ASSERT_EQ(PcNewServiceGroup(&group, nullptr), STATUS_SUCCESS);
    CountingSink sink;
    // The sink is a local object, so it has to leave the group before the test ends.
    ASSERT_EQ(group->AddMember(&sink), STATUS_SUCCESS);
    wavePort->Notify(group);
    // Notify asks the group for service, and the group passes that on to its one member exactly
    // once.
    EXPECT_EQ(sink.calls, 1);
    group->RemoveMember(&sink);
    group->Release();
    // Drops the test's own reference. The registration keeps the port and its miniport until
    // Remove().
    port->Release();
    Remove();
    // Covers three miniports: the two topology ones from the start routine and the wave one bound
    // by the test.
    EXPECT_EQ(observations_.miniportsAlive, 0) << "removal releases the bound miniport";
}

} // namespace
