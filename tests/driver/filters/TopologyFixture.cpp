/*
 * Builds a simulated machine, plugs in a virtual device so that the driver callbacks here run, and
 * sends requests to the filter they install. The callbacks are static and carry no context, so
 * StartDevice hands the adapter to the running test through the static current_. TearDown goes the
 * other way: the client process closes first, then the device is removed, and only then are the
 * manager, bus and device destroyed.
 */
#include "TopologyFixture.h"

TopologyTest* TopologyTest::current_ = nullptr;

namespace {

// The virtual device's hardware id.
constexpr const char16_t* HARDWARE_ID = u"USB\\VID_3123&PID_0A01";

} // namespace

void TopologyTest::SetUp() {
    // Must be set before Plug, during which StartDevice runs and stores the adapter through it.
    current_ = this;
    hive_ = std::make_unique<sim::RegistryHive>(state_.Path());
    bus_ = std::make_unique<sim::UsbBus>(Kernel());
    pnp_ = std::make_unique<sim::PnpManager>(Kernel(), *bus_);
    pnp_->InstallDriver(HARDWARE_ID, "vdawdm64", DriverEntry);
    device_ = std::make_unique<vdev::VirtualUac2Device>(vdev::DeviceConfig{});
    pnpDevice_ = pnp_->Plug(*device_);
    ASSERT_NE(pnpDevice_, nullptr);
    ASSERT_EQ(pnpDevice_->StartStatus(), STATUS_SUCCESS);
    fdo_ = pnpDevice_->Pdo()->AttachedDevice;
    ASSERT_NE(adapter_, nullptr);

    panel_ = Kernel().CreateProcess("control panel");
    // The handle opened in this scope belongs to the panel process, so Property and Control enter
    // the same process before using it.
    sim::ProcessScope scope(panel_);
    ASSERT_EQ(TopologyControl::Open(pnpDevice_->Pdo(), &topology_), STATUS_SUCCESS);
}

// A failed ASSERT can end SetUp early, hence the null tests.
void TopologyTest::TearDown() {
    if (panel_)
        Kernel().CloseProcess(panel_); // its handle's cleanup and close
    if (fdo_) {
        // The framework releases the subdevice with its miniport, whose
        // adapter reference is the last one.
        EXPECT_EQ(pnp_->Remove(*pnpDevice_), STATUS_SUCCESS);
    }
    pnp_.reset();
    bus_.reset();
    device_.reset();
    KernelTest::TearDown();
    hive_.reset();
    current_ = nullptr;
}

NTSTATUS TopologyTest::DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
}

NTSTATUS TopologyTest::AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    return PcAddAdapterDevice(driver, pdo, StartDevice, MAX_SUBDEVICES, DEVICE_EXTENSION_SIZE);
}

// The start-up code's adapter and "Topology" steps.
NTSTATUS TopologyTest::StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources) {
    auto* adapter = new (NonPagedPool, POOL_TAG_PORTCLASS) AdapterVda(nullptr);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    // Start-up's own reference, dropped by the Release at the end whether or not the steps
    // succeeded. After success the miniport's reference keeps the adapter alive.
    adapter->NonDelegatingAddRef();
    NTSTATUS status = adapter->Init(resources, device);
    if (NT_SUCCESS(status))
        status = InstallSubdevice(device, irp, const_cast<PWSTR>(u"Topology"), CLSID_PortTopology,
                                  CLSID_PortTopology, CreateMiniportTopology,
                                  static_cast<IAdapterCommon*>(adapter), nullptr, IID_IPortTopology,
                                  nullptr, nullptr);
    if (NT_SUCCESS(status))
        current_->adapter_ = adapter;
    static_cast<IAdapterCommon*>(adapter)->Release();
    return status;
}

Reply TopologyTest::Property(PVOID request, ULONG requestSize, PVOID value, ULONG valueSize) {
    sim::ProcessScope scope(panel_);
    const auto reply = TopologyControl::Property(topology_, request, requestSize, value, valueSize);
    return {reply.status, reply.returned};
}

Reply TopologyTest::Control(ULONG id, ULONG verb, PVOID value, ULONG valueSize) {
    sim::ProcessScope scope(panel_);
    const auto reply = TopologyControl::Control(topology_, id, verb, value, valueSize);
    return {reply.status, reply.returned};
}
