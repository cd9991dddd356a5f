/*
 * Boots whole simulated machines and checks that plugging, running code, going down and booting
 * again work together. Boot creates a machine on the test's state folder and installs the test
 * driver, Plug takes over a virtual device, and the driver's log shows what reached it. The log
 * lives outside the machine and the folder outlasts it, so tests can destroy a machine and then
 * look at its unload or start another one on the same registry hive.
 */
#include "TestDriver.h"
#include "support/StateFolder.h"

#include <Product.h>
#include <sim/Machine.h>
#include <sim/SystemCalls.h>
#include <vdev/VirtualUac2Device.h>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Built from the product's own IDs, so the installed package and the default virtual device are
// meant to match.
const std::u16string kHardwareId = sim::UsbHardwareId(Product::UsbVendorId, Product::UsbProductId);

class MachineTest : public ::testing::Test {
protected:
    // The driver's log is shared by the whole test program, so entries from an earlier test must
    // go before a machine boots.
    MachineTest() { testdriver::Reset(); }

    // A machine with the test driver installed for the product's device.
    sim::Machine& Boot(sim::TimeMode mode = sim::TimeMode::Virtual) {
        // emplace destroys a machine that is still there before it builds the new one, so
        // references from an earlier Boot are invalid afterwards.
        machine_.emplace(mode, folder_.Path());
        machine_->InstallDriver(kHardwareId, Product::ServiceName, testdriver::DriverEntry);
        return *machine_;
    }

    // Declared before the machine and therefore destroyed after it, so the hive's folder is still
    // there while the machine goes down.
    StateFolder folder_;
    std::optional<sim::Machine> machine_;
};

// Returns a unique_ptr because the machine takes ownership of the device it plugs.
std::unique_ptr<vdev::VirtualUac2Device> Device(vdev::DeviceConfig config = {}) {
    return std::make_unique<vdev::VirtualUac2Device>(std::move(config));
}

TEST(UsbHardwareIdTest, FormatsVendorAndProductAsUpperCaseHex) {
    // Both numbers are padded to four digits: 0x0A01 becomes 0A01, and 0x0001 in the next check
    // becomes 0001.
    EXPECT_EQ(sim::UsbHardwareId(0x3123, 0x0A01), u"USB\\VID_3123&PID_0A01");
    EXPECT_EQ(sim::UsbHardwareId(0xabcd, 0x0001), u"USB\\VID_ABCD&PID_0001");
}

TEST_F(MachineTest, PluggedDeviceIsStartedByItsDriverPackage) {
    sim::Machine& machine = Boot();
    sim::PluggedDevice& device = machine.Plug(Device());

    ASSERT_NE(device.Pnp(), nullptr);
    EXPECT_EQ(device.Pnp()->State(), sim::PnpState::Started);
    EXPECT_EQ(device.Pnp()->HardwareId(), kHardwareId);
    ASSERT_NE(device.FunctionDevice(), nullptr);
    EXPECT_EQ(device.FunctionDevice()->DriverObject,
              machine.Pnp().LoadedDriver(Product::ServiceName));
    EXPECT_EQ(machine.Registry().File(), folder_.HiveFile());
    EXPECT_EQ(testdriver::TheLog().driverEntries, 1);
}

TEST_F(MachineTest, DeviceWithoutPackageHasNoFunctionDevice) {
    sim::Machine& machine = Boot();
    vdev::DeviceConfig config;
    // A product ID without an installed package: the device still gets its PnP entry, but no
    // driver is loaded for it.
    config.productId = 0x0B02;
    sim::PluggedDevice& device = machine.Plug(Device(config));

    ASSERT_NE(device.Pnp(), nullptr);
    EXPECT_EQ(device.Pnp()->State(), sim::PnpState::NoDriver);
    EXPECT_EQ(device.FunctionDevice(), nullptr);
    EXPECT_EQ(testdriver::TheLog().driverEntries, 0);
}

TEST_F(MachineTest, RunExecutesTheBodyOnASimulatedThreadWhileTimeRuns) {
    sim::Machine& machine = Boot();
    const sim::TimeNs before = machine.Clock().Now();
    std::string threadName;

    // Run returns after the body has finished, so the name and the clock can be read directly
    // below.
    machine.Run("worker", [&] {
        threadName = sim::CurrentThread()->Name();
        machine.Clock().RunFor(3 * sim::kSecond);
    });

    EXPECT_EQ(threadName, "worker");
    // Exact equality holds because Boot defaults to virtual time, where the clock moves by just
    // what was asked for.
    EXPECT_EQ(machine.Clock().Now() - before, 3 * sim::kSecond);
}

TEST_F(MachineTest, UserModeProcessOpensTheDriversInterface) {
    sim::Machine& machine = Boot();
    machine.Plug(Device());
    const auto interfaces = machine.Pnp().Interfaces(testdriver::kInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);

    // Starts as a failure, so the check below also fails if the body never ran.
    NTSTATUS opened = STATUS_UNSUCCESSFUL;
    machine.Run("app", [&] {
        PEPROCESS process = machine.Kernel().CreateProcess("app");
        {
            // The inner block ends the scope before the process it refers to is closed.
            sim::ProcessScope scope(process);
            HANDLE file = nullptr;
            opened = sim::SysCreateFile(&file, interfaces[0].devicePath.c_str(), GENERIC_READ);
            if (NT_SUCCESS(opened))
                sim::SysClose(file);
        }
        machine.Kernel().CloseProcess(process);
    });

    EXPECT_EQ(opened, STATUS_SUCCESS);
    EXPECT_EQ(testdriver::RequestsOf(IRP_MJ_CREATE).size(), 1u);
    EXPECT_EQ(testdriver::RequestsOf(IRP_MJ_CLOSE).size(), 1u);
}

TEST_F(MachineTest, GoingDownRemovesTheDevicesAndUnloadsTheirDriver) {
    Boot().Plug(Device());
    // Destroys the machine with the device still plugged, so the removal and the unload come from
    // its destructor.
    machine_.reset();

    EXPECT_EQ(testdriver::TheLog().unloads, 1);
    EXPECT_EQ(testdriver::PnpMinors().back(), IRP_MN_REMOVE_DEVICE);
}

TEST_F(MachineTest, LaterMachineOnTheSameStateFolderFindsTheDevicesKey) {
    // Keeps the number and no reference, since the device goes away with its machine.
    const ULONG softwareKey = Boot().Plug(Device()).Pnp()->SoftwareKey();
    machine_.reset();

    sim::PluggedDevice& again = Boot().Plug(Device());
    EXPECT_EQ(again.Pnp()->SoftwareKey(), softwareKey);
}

// The disk fills in the middle of a run: the registry writes of the next
// plug fail, the device fails to start with the status before its driver
// sees it, nothing aborts and the hive on disk stays whole. With room again,
// the next machine on the folder starts the device.
TEST_F(MachineTest, AFullDiskFailsThePlugWithItsStatusAndLeavesTheHiveWhole) {
    sim::Machine& machine = Boot();
    const std::string before = folder_.HiveText();
    // The limit equals the size of the hive as it stands, so the records a plug would add no
    // longer fit.
    machine.Registry().LimitFreeSpace(before.size());

    sim::PluggedDevice& device = machine.Plug(Device());
    ASSERT_NE(device.Pnp(), nullptr);
    EXPECT_EQ(device.Pnp()->State(), sim::PnpState::Failed);
    EXPECT_EQ(device.Pnp()->StartStatus(), STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(testdriver::TheLog().driverEntries, 0);
    // Installing a package writes to the registry as well, and here the failure comes back as the
    // call's own status.
    EXPECT_EQ(machine.InstallDriver(u"USB\\VID_3123&PID_0B0F", "OTHER", testdriver::DriverEntry),
              STATUS_REGISTRY_IO_FAILED);
    EXPECT_EQ(folder_.HiveText(), before);
    EXPECT_EQ(machine.Registry().WriteError(),
              folder_.HiveFile().string() + ": cannot be written: No space left on device");

    // The limit was set on this machine's registry object and ends with it, while the unchanged
    // hive file stays for the next boot.
    machine_.reset();
    sim::PluggedDevice& again = Boot().Plug(Device());
    ASSERT_NE(again.Pnp(), nullptr);
    EXPECT_EQ(again.Pnp()->State(), sim::PnpState::Started);
}

} // namespace
