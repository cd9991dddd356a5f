// The kernel driver as Windows loads it: a virtual-time machine on a fresh
// state folder with the driver package installed for the product's device,
// whose verifier fails the test on any report (the pool leak check at
// driver unload included). Helpers do what user mode does with the device:
// open the topology filter and send requests of the private property set.
#pragma once

#include "support/StateFolder.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <Product.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/Machine.h>
#include <sim/SystemCalls.h>
#include <vdev/VirtualUac2Device.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

// The driver package's entry (core/DriverEntry.h), declared here so that
// user-mode tests need not see the kernel's COM headers.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

// One request of the private set on an open topology handle.
template <class Value> NTSTATUS Control(HANDLE topology, ULONG id, ULONG verb, Value& value) {
    return TopologyControl::Control(topology, id, verb, &value, sizeof(value)).status;
}

class DriverMachineTest : public ::testing::Test {
protected:
    void TearDown() override { ShutDown(); }

    // A new machine on the test's state folder (a later one finds what an
    // earlier one stored), with the driver package installed.
    // `service`: the service the package is installed as (product B's user
    // mode expects the same driver under its own).
    sim::Machine& Boot(const char* service = Product::ServiceName) {
        machine_.emplace(sim::TimeMode::Virtual, folder_.Path());
        machine_->Verifier().SetHandler([](const sim::Violation& v) {
            ADD_FAILURE() << "verifier: " << sim::ToString(v.kind) << ": " << v.message;
        });
        machine_->InstallDriver(sim::UsbHardwareId(Product::UsbVendorId, Product::UsbProductId),
                                service, DriverEntry);
        return *machine_;
    }

    // Plugs a device into the machine (booted first when needed).
    sim::PluggedDevice& Plug(vdev::DeviceConfig config = {}) {
        if (!machine_)
            Boot();
        auto hardware = std::make_unique<vdev::VirtualUac2Device>(std::move(config));
        hardware_ = hardware.get();
        device_ = &machine_->Plug(std::move(hardware));
        return *device_;
    }

    // The devices are removed and the driver unloads, with its leak check.
    void ShutDown() {
        device_ = nullptr;
        hardware_ = nullptr;
        machine_.reset();
    }

    sim::Machine& Machine() { return *machine_; }
    bool Booted() const { return machine_.has_value(); }
    sim::PluggedDevice& Device() { return *device_; }
    vdev::VirtualUac2Device& Hardware() { return *hardware_; }
    PDEVICE_OBJECT Fdo() { return device_->FunctionDevice(); }

    // The symbolic link of the device's filter `name` among the interfaces of
    // `category` (empty when there is none).
    std::u16string FilterLink(const GUID& category, std::u16string_view name) {
        const auto found = machine_->Pnp().FindInterface(device_->Pnp()->Pdo(), category, name);
        return found ? found->symbolicLink : std::u16string();
    }

    // Runs `body` on a simulated thread at PASSIVE_LEVEL.
    void Run(std::function<void()> body) { machine_->Run("test", std::move(body)); }

    // Runs `body` on a simulated thread in a new process, which ends after it
    // (closing the handles it left open).
    void RunInProcess(const char* name, std::function<void(PEPROCESS)> body) {
        Run([&] {
            PEPROCESS process = machine_->Kernel().CreateProcess(name);
            {
                sim::ProcessScope scope(process);
                body(process);
            }
            machine_->Kernel().CloseProcess(process);
        });
    }

    // From a simulated thread in a process: a handle on the device's
    // topology filter, as the control panel and the ASIO driver open it.
    HANDLE OpenTopology() {
        HANDLE file = nullptr;
        EXPECT_EQ(TopologyControl::Open(device_->Pnp()->Pdo(), &file), STATUS_SUCCESS);
        return file;
    }

    StateFolder folder_;

private:
    std::optional<sim::Machine> machine_;
    sim::PluggedDevice* device_ = nullptr;
    vdev::VirtualUac2Device* hardware_ = nullptr;
};
