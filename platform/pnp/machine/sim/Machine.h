// One simulated Windows PC: the scheduler, the kernel with its verifier, the
// registry hive in a state folder, the USB bus and the PnP manager, put
// together in the order they depend on each other and taken down in the
// reverse order. Tools and tests build one, install a driver package, plug
// virtual devices and run their work on simulated threads.
#pragma once

#include <wdm.h>

#include <sim/Kernel.h>
#include <sim/PnpManager.h>
#include <sim/RegistryHive.h>
#include <sim/Scheduler.h>
#include <sim/UsbBus.h>
#include <sim/Verifier.h>
#include <vdev/UsbFunction.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// A device model plugged into the machine, kept until the machine goes down.
class PluggedDevice {
public:
    vdev::UsbFunction& Function() const { return *function_; }
    // Null when the bus could not enumerate the device.
    PnpDevice* Pnp() const { return pnp_; }
    // The top of the device's stack: the driver's functional device object,
    // null while no driver runs it.
    PDEVICE_OBJECT FunctionDevice() const;

private:
    friend class Machine;
    std::unique_ptr<vdev::UsbFunction> function_;
    PnpDevice* pnp_ = nullptr;
};

class Machine {
public:
    // The calling thread becomes the machine's "main" thread and must be the
    // one that destroys it. The hive is loaded from (or created in) stateDir.
    Machine(TimeMode mode, const std::filesystem::path& stateDir);
    // Removes the devices still present (their drivers unload, with the
    // verifier's pool leak check), then the bus, the hive and the kernel.
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Scheduler& Clock() { return clock_; }
    sim::Kernel& Kernel() { return kernel_; }
    sim::Verifier& Verifier() { return kernel_.Verifier(); }
    RegistryHive& Registry() { return *hive_; }
    UsbBus& Bus() { return *bus_; }
    PnpManager& Pnp() { return *pnp_; }

    // A driver package for the devices with this hardware id (see
    // PnpManager::InstallDriver).
    NTSTATUS InstallDriver(std::u16string_view hardwareId, std::string_view service,
                           PDRIVER_INITIALIZE driverEntry);

    // Plugs a device model in; the PnP manager loads its driver package, if
    // one is installed, before this returns. The machine keeps the model.
    PluggedDevice& Plug(std::unique_ptr<vdev::UsbFunction> function);

    // Runs `body` on a new simulated thread and waits for it to finish; the
    // machine's time runs meanwhile.
    void Run(std::string threadName, std::function<void()> body);

private:
    Scheduler clock_;
    sim::Kernel kernel_;
    std::unique_ptr<RegistryHive> hive_;
    // Device models outlive the bus they are plugged into.
    std::vector<std::unique_ptr<PluggedDevice>> devices_;
    std::unique_ptr<UsbBus> bus_;
    std::unique_ptr<PnpManager> pnp_;
};

} // namespace sim
