// A machine with a registry hive in a fresh state folder, a USB bus and the
// PnP manager, with the test driver installed for the virtual device.
#pragma once

#include "TestDriver.h"
#include "support/StateFolder.h"
#include "support/KernelTest.h"

#include <Product.h>
#include <sim/PnpManager.h>
#include <sim/RegistryHive.h>
#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include <optional>

inline constexpr const char16_t* kHardwareId = u"USB\\VID_3123&PID_0A01";

class PnpTest : public KernelTest {
protected:
    PnpTest() {
        testdriver::Reset();
        hive_.emplace(folder_.Path());
        bus_.emplace(Kernel());
        pnp_.emplace(Kernel(), *bus_);
        pnp_->InstallDriver(kHardwareId, Product::ServiceName, testdriver::DriverEntry);
    }

    void TearDown() override {
        pnp_.reset();
        bus_.reset();
        KernelTest::TearDown();
        hive_.reset();
    }

    sim::PnpDevice& PlugDevice() {
        sim::PnpDevice* device = pnp_->Plug(device_);
        EXPECT_NE(device, nullptr);
        return *device;
    }

    sim::PnpManager& Pnp() { return *pnp_; }
    sim::RegistryHive& Hive() { return *hive_; }
    testdriver::Log& Log() { return testdriver::TheLog(); }

private:
    StateFolder folder_;
    std::optional<sim::RegistryHive> hive_;
    vdev::VirtualUac2Device device_;
    std::optional<sim::UsbBus> bus_;
    std::optional<sim::PnpManager> pnp_;
};
