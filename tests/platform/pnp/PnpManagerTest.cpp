/*
 * Drives the PnP manager through plug, start, sleep, wake and removal, and checks the device
 * state, the requests the driver saw and the registry records. Tests set the statuses the driver
 * is to answer with in its log, call the manager, and compare the logged minor codes with the
 * expected sequence. The driver is loaded for its device and unloaded when that device is removed,
 * so load and unload counts tell whether a removal ran to its end. The last test builds its own
 * machine twice to show what survives in the state folder.
 */
#include "PnpFixture.h"

#include <sim/SoftwareKeys.h>

#include <vector>

namespace {

using testdriver::PnpMinors;

// The device's instance key: the hardware ID followed by instance 1. The manager records the
// service and the software key here.
constexpr const char16_t* kEnumKey =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\USB\\VID_3123&PID_0A01\\1";

// Reads a registry string as UTF-16. A value that cannot be read gives an empty string, so a
// comparison with the expected text fails without stopping the test.
std::u16string StringValue(const sim::RegistryHive& hive, std::u16string_view key,
                           std::u16string_view name) {
    sim::RegistryValue value;
    if (hive.QueryValue(key, name, &value) != sim::RegistryStatus::Ok)
        return {};
    std::u16string text;
    // Joins two bytes, low byte first, into one character and stops at a zero pair or at the end
    // of the data. The bytes 56 00 44 00 00 00 give "VD". Testing i + 1 against the size keeps an
    // odd last byte from being read as half a pair.
    for (size_t i = 0; i + 1 < value.data.size() && (value.data[i] || value.data[i + 1]); i += 2)
        text.push_back(char16_t(value.data[i] | value.data[i + 1] << 8));
    return text;
}

TEST_F(PnpTest, PlugLoadsTheDriverOnceAddsTheDeviceAndStartsIt) {
    sim::PnpDevice& device = PlugDevice();

    EXPECT_EQ(device.State(), sim::PnpState::Started);
    EXPECT_EQ(device.StartStatus(), STATUS_SUCCESS);
    EXPECT_EQ(device.HardwareId(), kHardwareId);
    EXPECT_EQ(device.Service(), Product::ServiceName);
    EXPECT_EQ(Log().driverEntries, 1);
    EXPECT_EQ(Log().registryPath,
              u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VDADRV");
    EXPECT_EQ(Log().serviceKeyName, u"VDADRV");
    // Exactly one add call, and it was given the bus's device object, the PDO.
    EXPECT_EQ(Log().addedPdos, std::vector<PDEVICE_OBJECT>{device.Pdo()});
    EXPECT_EQ(PnpMinors(), std::vector<UCHAR>{IRP_MN_START_DEVICE});
    EXPECT_TRUE(Log().startHadEmptyResources);
    ASSERT_NE(Pnp().LoadedDriver("VDADRV"), nullptr);
    // The start request went to the top of the stack: the driver's device.
    EXPECT_EQ(device.Pdo()->AttachedDevice->DriverObject, Pnp().LoadedDriver("VDADRV"));
    EXPECT_EQ(StringValue(Hive(), kEnumKey, u"Service"), u"VDADRV");
}

TEST_F(PnpTest, DeviceWithoutPackageStaysWithoutDriver) {
    vdev::DeviceConfig config;
    config.productId = 0x0B02;
    vdev::VirtualUac2Device other(config);
    sim::PnpDevice* device = Pnp().Plug(other);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->State(), sim::PnpState::NoDriver);
    EXPECT_EQ(device->HardwareId(), u"USB\\VID_3123&PID_0B02");
    EXPECT_EQ(Log().driverEntries, 0);
    EXPECT_EQ(Pnp().LoadedDriver("VDADRV"), nullptr);
    // The virtual device is a local of this test and dies before TearDown destroys the manager and
    // the bus, so it is unplugged first.
    device->Port().Unplug();
}

TEST_F(PnpTest, FailedStartIsFollowedByRemovalAndUnload) {
    // Has to be set before the plug, because the start request is sent and answered inside it.
    Log().startStatus = STATUS_DEVICE_DATA_ERROR;
    sim::PnpDevice& device = PlugDevice();

    // The state stays Failed although a remove request follows, so the failure and its status can
    // still be read afterwards.
    EXPECT_EQ(device.State(), sim::PnpState::Failed);
    EXPECT_EQ(device.StartStatus(), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(PnpMinors(), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(Log().unloads, 1);
    EXPECT_EQ(Pnp().LoadedDriver("VDADRV"), nullptr);
    EXPECT_TRUE(Pnp().Interfaces(testdriver::kInterfaceClass).empty());
}

TEST_F(PnpTest, SleepSendsSystemThenDeviceStatesAndWakeReturnsToWorking) {
    sim::PnpDevice& device = PlugDevice();

    ASSERT_EQ(Pnp().Sleep(device), STATUS_SUCCESS);
    EXPECT_EQ(device.State(), sim::PnpState::Sleeping);
    // A second sleep is refused before the driver hears of it; the four power requests counted
    // below leave no room for another.
    EXPECT_EQ(Pnp().Sleep(device), STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Pnp().Wake(device), STATUS_SUCCESS);
    EXPECT_EQ(device.State(), sim::PnpState::Started);

    struct Expected {
        POWER_STATE_TYPE type;
        ULONG state;
    };
    // In both directions the system state comes before the device state: S3 then D3 going down,
    // working then D0 coming back.
    const Expected expected[] = {
        {SystemPowerState, PowerSystemSleeping3},
        {DevicePowerState, PowerDeviceD3},
        {SystemPowerState, PowerSystemWorking},
        {DevicePowerState, PowerDeviceD0},
    };
    // ASSERT, because the loop below indexes the log by the expected length.
    ASSERT_EQ(Log().power.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(Log().power[i].type, expected[i].type) << i;
        EXPECT_EQ(Log().power[i].state, expected[i].state) << i;
    }
}

TEST_F(PnpTest, OrderlyRemovalQueriesRemovesAndUnloads) {
    sim::PnpDevice& device = PlugDevice();

    ASSERT_EQ(Pnp().Remove(device), STATUS_SUCCESS);
    EXPECT_EQ(device.State(), sim::PnpState::Removed);
    EXPECT_FALSE(device.Port().Plugged());
    EXPECT_EQ(PnpMinors(), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                                               IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(Log().unloads, 1);
    EXPECT_EQ(Pnp().LoadedDriver("VDADRV"), nullptr);
}

TEST_F(PnpTest, VetoedQueryRemoveIsCancelledAndTheDeviceStays) {
    sim::PnpDevice& device = PlugDevice();
    // Set after the plug and before the removal, so the start succeeds and the query is what gets
    // refused.
    Log().queryRemoveStatus = STATUS_DEVICE_BUSY;

    EXPECT_EQ(Pnp().Remove(device), STATUS_DEVICE_BUSY);
    EXPECT_EQ(device.State(), sim::PnpState::Started);
    // The cancel request tells the driver that the removal it was asked about will not happen, and
    // no remove request follows.
    EXPECT_EQ(PnpMinors(), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_QUERY_REMOVE_DEVICE,
                                               IRP_MN_CANCEL_REMOVE_DEVICE}));
    EXPECT_EQ(Log().unloads, 0);
}

TEST_F(PnpTest, SurpriseRemovalWithoutHandlesRemovesAtOnce) {
    sim::PnpDevice& device = PlugDevice();

    Pnp().SurpriseRemove(device);
    EXPECT_FALSE(device.Port().Plugged());
    EXPECT_EQ(device.State(), sim::PnpState::Removed);
    // No query comes first: the device is already gone, so the driver has nothing to veto.
    EXPECT_EQ(PnpMinors(), (std::vector<UCHAR>{IRP_MN_START_DEVICE, IRP_MN_SURPRISE_REMOVAL,
                                               IRP_MN_REMOVE_DEVICE}));
    EXPECT_EQ(Log().unloads, 1);
}

TEST_F(PnpTest, ReplugAfterUnloadLoadsTheDriverAgainWithTheSameSoftwareKey) {
    sim::PnpDevice& first = PlugDevice();
    const ULONG key = first.SoftwareKey();
    Pnp().SurpriseRemove(first);

    sim::PnpDevice& second = PlugDevice();
    // The first device is still read after its removal, so the manager keeps the entry. The second
    // plug gets a new PDO but the same instance ID, which leads back to the same software key.
    EXPECT_NE(second.Pdo(), first.Pdo());
    EXPECT_EQ(second.InstanceId(), first.InstanceId());
    EXPECT_EQ(second.SoftwareKey(), key);
    EXPECT_EQ(sim::SoftwareKeyOf(second.Pdo()), key);
    // The first removal unloaded the driver, so the second plug has to call its entry point again.
    EXPECT_EQ(Log().driverEntries, 2);
}

TEST_F(PnpTest, UnloadReportsWhatTheDriverLeft) {
    sim::PnpDevice& device = PlugDevice();
    Log().leakAtUnload = true;
    // Announced before the removal, because the unload that reports the leak happens inside
    // Remove.
    ExpectViolation(sim::ViolationKind::PoolLeak);

    ASSERT_EQ(Pnp().Remove(device), STATUS_SUCCESS);
    ASSERT_EQ(Violations().size(), 1u);
    EXPECT_NE(Violations()[0].message.find("TsDv"), std::string::npos) << Violations()[0].message;
    // The driver kept this memory on request, so the test frees it once the report has been
    // checked.
    testdriver::FreeLeak();
}

TEST_F(PnpTest, SoftwareKeyIsTheLowestFreeAndRecordedUnderTheInstanceKey) {
    // Takes key 0 before the plug, so the lowest free number is 1.
    ASSERT_EQ(Hive().CreateKey(sim::SoftwareKeyPath(0)), sim::RegistryStatus::Ok);
    sim::PnpDevice& device = PlugDevice();

    EXPECT_EQ(device.SoftwareKey(), 1u);
    EXPECT_EQ(sim::SoftwareKeyOf(device.Pdo()), 1u);
    EXPECT_TRUE(Hive().KeyExists(sim::SoftwareKeyPath(1)));
    // The record is the class GUID and the key number in four digits, so key 1 reads 0001.
    EXPECT_EQ(StringValue(Hive(), kEnumKey, u"Driver"),
              u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0001");
}

// Two machines one after the other on the same state folder, as across a restart.
TEST(PnpRestartTest, SoftwareKeySurvivesANewMachineOnTheSameStateFolder) {
    StateFolder folder;
    // Builds a complete machine, plugs the device and returns its software key. Apart from the
    // driver's log, which is reset, the state folder is what carries over from one call to the
    // next.
    auto boot = [&](bool firstBoot) {
        testdriver::Reset();
        sim::Scheduler clock;
        sim::Kernel kernel(clock);
        // This test has no fixture to collect violations, so the handler turns them into test
        // failures.
        kernel.Verifier().SetHandler([](const sim::Violation& v) {
            ADD_FAILURE() << sim::ToString(v.kind) << ": " << v.message;
        });
        sim::RegistryHive hive(folder.Path());
        // Key 0000 belongs to another device on the first boot and is gone on the
        // second, so only the device's record can bring it back to 0001.
        if (firstBoot)
            hive.CreateKey(sim::SoftwareKeyPath(0));
        else
            hive.DeleteKey(sim::SoftwareKeyPath(0));
        vdev::VirtualUac2Device device;
        sim::UsbBus bus(kernel);
        ULONG key;
        {
            // The inner block destroys the manager while the bus, the device and the hive are
            // still alive. The key is copied out before that.
            sim::PnpManager pnp(kernel, bus);
            pnp.InstallDriver(kHardwareId, "VDADRV", testdriver::DriverEntry);
            sim::PnpDevice* plugged = pnp.Plug(device);
            EXPECT_NE(plugged, nullptr);
            // The lambda returns a value, so ASSERT cannot be used. If the plug fails, ~0u is
            // returned, which matches neither expected key.
            key = plugged ? plugged->SoftwareKey() : ~0u;
            EXPECT_EQ(plugged ? sim::SoftwareKeyOf(plugged->Pdo()) : std::nullopt, key);
        }
        return key;
    };
    EXPECT_EQ(boot(true), 1u);
    // Key 0 is free on this boot, and a fresh search for the lowest free number would return 0.
    // Getting 1 shows that the recorded key was used.
    EXPECT_EQ(boot(false), 1u);
}

} // namespace
