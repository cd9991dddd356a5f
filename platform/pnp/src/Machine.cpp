/*
 * Builds the simulated machine from clock, kernel, hive, bus and PnP manager, and passes driver
 * installs and plugged devices on to the manager.
 */
#include <sim/Machine.h>

namespace sim {

PDEVICE_OBJECT PluggedDevice::FunctionDevice() const {
    if (!pnp_ || pnp_->State() == PnpState::NoDriver || pnp_->State() == PnpState::Removed)
        return nullptr;
    PDEVICE_OBJECT top = pnp_->Pdo();
    // The function device is the topmost one attached; a bare PDO means no driver has attached.
    while (top->AttachedDevice)
        top = top->AttachedDevice;
    return top == pnp_->Pdo() ? nullptr : top;
}

Machine::Machine(TimeMode mode, const std::filesystem::path& stateDir)
    : clock_(mode), kernel_(clock_), hive_(std::make_unique<RegistryHive>(stateDir)),
      bus_(std::make_unique<UsbBus>(kernel_)), pnp_(std::make_unique<PnpManager>(kernel_, *bus_)) {}

Machine::~Machine() {
    // The manager goes first: its destructor still sends removal requests to device stacks and
    // unloads drivers, which need the bus, the functions and the hive.
    pnp_.reset();
    bus_.reset();
    devices_.clear();
    hive_.reset();
}

NTSTATUS Machine::InstallDriver(std::u16string_view hardwareId, std::string_view service,
                                PDRIVER_INITIALIZE driverEntry) {
    return pnp_->InstallDriver(hardwareId, service, driverEntry);
}

PluggedDevice& Machine::Plug(std::unique_ptr<vdev::UsbFunction> function) {
    auto device = std::make_unique<PluggedDevice>();
    device->function_ = std::move(function);
    device->pnp_ = pnp_->Plug(*device->function_);
    return *devices_.emplace_back(std::move(device));
}

void Machine::Run(std::string threadName, std::function<void()> body) {
    clock_.Join(clock_.StartThread(std::move(threadName), std::move(body)));
}

} // namespace sim
