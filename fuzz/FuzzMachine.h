// The driver running on one virtual-time machine for the whole fuzzer
// process: starting a machine costs far more than an input, so the fuzzers
// build it once, with one user-mode process that every input runs in (an
// input closes the handles it opens). The state folder is on a memory file
// system when there is one, so that the hive's rewrites stay cheap. The
// verifier keeps its default handler: any report aborts, which libFuzzer
// records as a finding.
#pragma once

#include <wdm.h>

#include <sim/Machine.h>
#include <vdev/HostileDevice.h>
#include <vdev/VirtualUac2Device.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class FuzzMachine {
public:
    // The process's machine with the driver package installed and the
    // product's device (default configuration) plugged in and started,
    // behind a hostile device that passes everything through until told
    // otherwise.
    static FuzzMachine& Get();
    // Takes the machine down (the driver unloads, with the verifier's leak
    // check) and builds a fresh one, for an input that left state behind
    // that cannot be put back otherwise.
    static void Rebuild();

    sim::Machine& Machine() { return *machine_; }
    PDEVICE_OBJECT Pdo() const { return pnp_->Pdo(); }
    vdev::HostileDevice& Hostile() { return *hostile_; }
    // The bus's side of the device's latest plug.
    sim::UsbDevicePort& Port() { return pnp_->Port(); }

    // The device's registry key of driver settings ("...\NNNN\Settings").
    std::u16string SettingsKey() const;

    // Removes the device as a user would (the driver unloads, with the
    // verifier's leak check; a device the driver did not start is only
    // unplugged) and plugs it in again; whether the driver started on it.
    // Call it from the fuzzer's thread, with no handle open.
    bool Replug();

    // The symbolic link of the device's filter `name` in `category`; aborts
    // when there is none.
    std::u16string FilterLink(const GUID& category, std::u16string_view name);

    // Runs `body` on the fuzzer's thread (a simulated thread of the machine)
    // in the fuzzer's user-mode process.
    void Run(const std::function<void()>& body);

private:
    FuzzMachine();
    void Start();
    void Stop();

    std::filesystem::path stateDir_;
    std::unique_ptr<sim::Machine> machine_;
    std::unique_ptr<vdev::VirtualUac2Device> model_; // behind the hostile device
    vdev::HostileDevice* hostile_ = nullptr;
    sim::PluggedDevice* device_ = nullptr;
    sim::PnpDevice* pnp_ = nullptr; // the device's latest plug
    PEPROCESS process_ = nullptr;
};

// Stops the fuzzer with a finding: what an input made the driver do wrong.
[[noreturn]] void Finding(const std::string& what);

// From the machine's process: a handle on the device's topology filter, or a
// finding when it cannot be opened.
HANDLE OpenTopology(FuzzMachine& machine);

// The rate the driver's status block reports, or a finding when the driver no
// longer answers.
ULONG ReportedSampleRate(HANDLE topology);

// The device's topology filter, opened once for the process, and the rate the
// driver reported then.
struct StartTopology {
    HANDLE topology = nullptr;
    ULONG rate = 0;
};
const StartTopology& TopologyAtStart(FuzzMachine& machine);
