/*
 * Builds one simulated machine with the driver started on a virtual USB device, and gives the
 * fuzzers ways to replug that device, rebuild the machine and run code in a user-mode process.
 * Requests reach a hostile wrapper first, which stands in front of a plain device model. The first
 * Get builds everything through Start, and Rebuild pairs Stop with Start on the same object, so
 * references to it stay valid while the pointers inside it change. Broken expectations end in
 * Finding, which does not return.
 */
#include "FuzzMachine.h"

#include "core/DriverEntry.h"

#include <DeviceControl.h>
#include <TopologyControl.h>

#include <Product.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/PnpManager.h>
#include <sim/SoftwareKeys.h>
#include <sim/SystemCalls.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

namespace {

std::filesystem::path NewStateDir() {
    std::error_code error;
    std::filesystem::path base = "/dev/shm";
    if (!std::filesystem::is_directory(base, error))
        base = std::filesystem::temp_directory_path();
    // mkdtemp overwrites the six X characters in place, so the string must be writable and
    // afterwards holds the name of the created folder.
    std::string pattern = (base / "vda-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        Finding("cannot create a state folder in " + base.string());
    return pattern;
}

} // namespace

// abort runs no atexit handlers, so the state folder of a failing run stays on disk.
void Finding(const std::string& what) {
    std::fprintf(stderr, "finding: %s\n", what.c_str());
    std::abort();
}

HANDLE OpenTopology(FuzzMachine& machine) {
    HANDLE topology = nullptr;
    if (!NT_SUCCESS(TopologyControl::Open(machine.Pdo(), &topology)))
        Finding("the topology filter cannot be opened");
    return topology;
}

ULONG ReportedSampleRate(HANDLE topology) {
    DeviceStatus status{};
    if (!NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_STATUS, KSPROPERTY_TYPE_GET, &status,
                                             sizeof status)
                        .status))
        Finding("the driver no longer answers its status");
    return status.sampleRate;
}

FuzzMachine& FuzzMachine::Get() {
    // Never destroyed: the process ends without taking the driver down.
    static FuzzMachine* const machine = new FuzzMachine;
    return *machine;
}

void FuzzMachine::Rebuild() {
    FuzzMachine& machine = Get();
    machine.Stop();
    machine.Start();
}

// The exit handler reads stateDir_ when it runs, so after a Rebuild it deletes the newest folder;
// Stop has already removed the earlier ones.
FuzzMachine::FuzzMachine() {
    Start();
    // The folder is only needed while the hive is open.
    std::atexit([] {
        std::error_code error;
        std::filesystem::remove_all(Get().stateDir_, error);
    });
}

void FuzzMachine::Start() {
    stateDir_ = NewStateDir();
    machine_ = std::make_unique<sim::Machine>(sim::TimeMode::Virtual, stateDir_);
    machine_->InstallDriver(sim::UsbHardwareId(Product::UsbVendorId, Product::UsbProductId),
                            Product::ServiceName, DriverEntry);
    model_ = std::make_unique<vdev::VirtualUac2Device>();
    auto hostile = std::make_unique<vdev::HostileDevice>(*model_);
    // Taken before the move below empties the unique_ptr; the plugged device owns the wrapper from
    // then on.
    hostile_ = hostile.get();
    device_ = &machine_->Plug(std::move(hostile));
    pnp_ = device_->Pnp();
    if (!pnp_ || pnp_->State() != sim::PnpState::Started)
        Finding("the driver does not start on the default device");
    machine_->Run("fuzz", [&] { process_ = machine_->Kernel().CreateProcess("fuzz"); });
}

void FuzzMachine::Stop() {
    // The process belongs to the machine's kernel, so it is closed while the machine still exists.
    machine_->Run("fuzz", [&] { machine_->Kernel().CloseProcess(process_); });
    process_ = nullptr;
    device_ = nullptr;
    pnp_ = nullptr;
    hostile_ = nullptr;
    machine_.reset(); // with the hostile device, before the model behind it
    model_.reset();
    std::error_code error;
    std::filesystem::remove_all(stateDir_, error);
}

std::u16string FuzzMachine::SettingsKey() const {
    const std::optional<ULONG> instance = sim::SoftwareKeyOf(Pdo());
    if (!instance)
        Finding("the started device has no software key");
    return sim::SoftwareKeyPath(*instance) + u"\\Settings";
}

bool FuzzMachine::Replug() {
    if (pnp_ && pnp_->State() == sim::PnpState::Started) {
        if (!NT_SUCCESS(machine_->Pnp().Remove(*pnp_)))
            Finding("the device cannot be removed");
    } else if (pnp_) {
        machine_->Pnp().SurpriseRemove(*pnp_); // unplugged, so its instance id is free again
    }
    // Plugs in the same function object again, so mutations set on the hostile device carry over.
    // Only pnp_ changes, and it may be null or not started after a false return, so Pdo and Port
    // are for use after a true one.
    pnp_ = machine_->Pnp().Plug(device_->Function());
    return pnp_ && pnp_->State() == sim::PnpState::Started;
}

std::u16string FuzzMachine::FilterLink(const GUID& category, std::u16string_view name) {
    const auto found = machine_->Pnp().FindInterface(Pdo(), category, name);
    if (!found)
        Finding("the device has no such filter");
    return found->symbolicLink;
}

void FuzzMachine::Run(const std::function<void()>& body) {
    // The fuzzer's thread built the machine, so it is the machine's first
    // simulated thread: the body runs on it rather than on a thread of its own
    // per input.
    sim::ProcessScope scope(process_);
    body();
}

const StartTopology& TopologyAtStart(FuzzMachine& machine) {
    static StartTopology start;
    // A null handle means not opened yet, since OpenTopology aborts rather than return a failure;
    // later calls return the stored pair without asking the driver.
    if (!start.topology)
        machine.Run([&] {
            start.topology = OpenTopology(machine);
            start.rate = ReportedSampleRate(start.topology);
        });
    return start;
}
