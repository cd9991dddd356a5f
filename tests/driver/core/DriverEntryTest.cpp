// The driver's start-up and IRP hooks on a machine that loads it as Windows
// does: the subdevices and their connections, the ASIO registration a closed
// handle gives up, and the settings a later start finds.
#include "support/DriverMachine.h"

#include "core/DriverEntry.h"

#include <sim/PortClass.h>
#include <sim/WaveClient.h>
#include <sim/PcmFormat.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using DriverEntryTest = DriverMachineTest;

// The names keep the order in which the PnP manager lists the interfaces, and duplicates stay in.
// Callers compare whole vectors, so an extra, missing or reordered interface fails the test. A
// category without interfaces gives an empty vector.
std::vector<std::u16string> ReferencesIn(sim::Machine& machine, const GUID& category) {
    std::vector<std::u16string> names;
    for (const sim::DeviceInterface& i : machine.Pnp().Interfaces(category))
        names.push_back(i.referenceString);
    return names;
}

TEST_F(DriverEntryTest, StartRegistersTopologyWaveAndMidiWithTheirPhysicalConnections) {
    Plug();
    ASSERT_EQ(Device().Pnp()->State(), sim::PnpState::Started);

    const auto subdevices = sim::RegisteredSubdevices(Fdo());
    // This has to be an ASSERT: with fewer than three entries, the indexing below would run past
    // the end.
    ASSERT_EQ(subdevices.size(), 3u);
    EXPECT_EQ(subdevices[0].name, u"Topology");
    EXPECT_EQ(subdevices[1].name, u"Wave");
    EXPECT_EQ(subdevices[2].name, u"Midi");
    // The port pointers are kept so that the connections can be checked by object identity rather
    // than by name.
    const PUNKNOWN topology = subdevices[0].port;
    const PUNKNOWN wave = subdevices[1].port;

    const auto connections = sim::PhysicalConnections(Fdo());
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[0].from, wave);
    EXPECT_EQ(connections[0].fromPin, 1u);
    EXPECT_EQ(connections[0].to, topology);
    EXPECT_EQ(connections[0].toPin, 0u);
    EXPECT_EQ(connections[1].from, wave);
    EXPECT_EQ(connections[1].fromPin, 3u);
    EXPECT_EQ(connections[1].to, topology);
    EXPECT_EQ(connections[1].toPin, 4u);

    using Names = std::vector<std::u16string>;
    EXPECT_EQ(ReferencesIn(Machine(), KSCATEGORY_TOPOLOGY), Names{u"Topology"});
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments; the one-name list above needs none.
    EXPECT_EQ(ReferencesIn(Machine(), KSCATEGORY_AUDIO), (Names{u"Topology", u"Wave", u"Midi"}));
    EXPECT_EQ(ReferencesIn(Machine(), KSCATEGORY_RENDER), (Names{u"Wave", u"Midi"}));
    EXPECT_EQ(ReferencesIn(Machine(), KSCATEGORY_CAPTURE), (Names{u"Wave", u"Midi"}));
}

// Each pool allocation of the plug and the start failed in turn: the device
// either starts or fails to start with a status, the driver unloads without a
// leak (the verifier's leak check at unload fails the test), and a plain replug
// on the next machine starts.
TEST_F(DriverEntryTest, EveryAllocationOfTheStartFailedInTurnLeavesNothingBehind) {
    // Counts the rounds in which the device failed to start, so that the test cannot pass when no
    // injected failure ever reached the start.
    int failedStarts = 0;
    for (ULONG n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // The failure is armed between boot and plug, so the count of n begins with the
        // allocations the plug causes.
        Boot().Verifier().FailNthAllocation(n);
        sim::PluggedDevice& device = Plug();
        // A failure still pending means the plug made fewer than n allocations. If it makes 40,
        // rounds 1 to 40 each use up their failure and round 41 finds it pending, which ends the
        // otherwise unbounded loop. This must be read before the next line clears it.
        const bool swept = Machine().Verifier().AllocationFailurePending();
        // Without this, a failure left pending could strike an allocation during shut-down instead
        // of the start.
        Machine().Verifier().ClearAllocationFailures();
        // Pnp() can be null here, in which case there is no start status to check. A device that
        // started despite the failed allocation is accepted too.
        if (device.Pnp() && device.Pnp()->State() != sim::PnpState::Started) {
            ++failedStarts;
            EXPECT_FALSE(NT_SUCCESS(device.Pnp()->StartStatus()));
        }
        // Runs before the break, so the last round's driver goes through the unload check as well.
        ShutDown();
        if (swept) {
            break;
        }
    }
    EXPECT_GT(failedStarts, 0);
}

TEST_F(DriverEntryTest, DeviceWithoutMidiEndpointsHasNoMidiFilter) {
    vdev::DeviceConfig config;
    config.withMidi = false;
    Plug(config);
    ASSERT_EQ(Device().Pnp()->State(), sim::PnpState::Started);
    const auto subdevices = sim::RegisteredSubdevices(Fdo());
    ASSERT_EQ(subdevices.size(), 2u);
    EXPECT_EQ(subdevices[0].name, u"Topology");
    EXPECT_EQ(subdevices[1].name, u"Wave");
}

TEST_F(DriverEntryTest, DeviceInUpdateModeHasItsSubdevicesButRefusesEveryStream) {
    vdev::DeviceConfig config;
    config.startInUpdateMode = true;
    Plug(config);
    ASSERT_EQ(Device().Pnp()->State(), sim::PnpState::Started);
    // Two subdevices rather than three, although this config leaves withMidi alone.
    EXPECT_EQ(sim::RegisteredSubdevices(Fdo()).size(), 2u);

    for (ULONG pin : {0u, 2u}) {
        // Starts as success so that an Open that never writes the status fails the check after
        // Run.
        NTSTATUS status = STATUS_SUCCESS;
        Run([&] {
            const auto format = sim::PcmFormat(48000, 24);
            auto client = sim::WaveClient::Open(FilterLink(KSCATEGORY_AUDIO, u"Wave"), pin,
                                                format.DataFormat, 65536, &status);
            EXPECT_EQ(client, nullptr);
        });
        EXPECT_EQ(status, STATUS_UNSUCCESSFUL) << "pin " << pin;
    }
}

// What the ASIO driver does before it creates its buffers: register with an
// event, then map the shared region into its process.
void RegisterAndMap(HANDLE topology, HANDLE event) {
    ControlValue value{};
    value.AsioRegister.Register = 1;
    value.AsioRegister.Kind = 2;
    // The event handle travels as an integer inside the control value.
    value.AsioRegister.Event = reinterpret_cast<ULONG_PTR>(event);
    ASSERT_EQ(Control(topology, DEVCTL_ASIO_REGISTER, KSPROPERTY_TYPE_SET, value), STATUS_SUCCESS);
    // The same value carries both requests, so the registration fields are cleared before the size
    // is filled in.
    value = {};
    // A GET that carries input: the size, 128 KiB, goes in and the mapped address comes back in
    // the same value.
    value.AsioShared.Size = 0x20000;
    ASSERT_EQ(Control(topology, DEVCTL_ASIO_SHARED, KSPROPERTY_TYPE_GET, value), STATUS_SUCCESS);
    ASSERT_NE(value.AsioShared.UserAddress, 0u);
}

TEST_F(DriverEntryTest, ClosingTheHandleReleasesItsAsioRegistrationAndRegion) {
    Plug();
    RunInProcess("asiohost", [&](PEPROCESS host) {
        HANDLE event = nullptr;
        ASSERT_EQ(sim::SysCreateEvent(&event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        HANDLE topology = OpenTopology();
        RegisterAndMap(topology, event);
        EXPECT_EQ(Machine().Kernel().Mappings(host).size(), 1u);

        EXPECT_EQ(sim::SysClose(topology), STATUS_SUCCESS);
        // Checked while the host process is still running, so it is the close, not the end of the
        // process, that must have removed the mapping.
        EXPECT_TRUE(Machine().Kernel().Mappings(host).empty());
    });
}

TEST_F(DriverEntryTest, HostThatEndsWithoutUnregisteringLeavesNothingBehind) {
    Plug();
    // The process dies with its handles open.
    RunInProcess("asiohost", [&](PEPROCESS) {
        HANDLE event = nullptr;
        ASSERT_EQ(sim::SysCreateEvent(&event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        // The topology handle is not kept, so nothing in the test closes it before the process
        // ends.
        RegisterAndMap(OpenTopology(), event);
    });
    // The driver unloads on shut-down; its leak check finds the region freed.
    ShutDown();
}

TEST_F(DriverEntryTest, StoredMixerBlockIsInEffectWhenTheNextMachineStarts) {
    Plug();
    RunInProcess("panel", [&](PEPROCESS) {
        HANDLE topology = OpenTopology();
        MixerSettings mixer{};
        // The current block is read first, so the SET below changes three fields and sends the
        // others back as they were.
        ASSERT_EQ(Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, mixer), STATUS_SUCCESS);
        mixer.sampleRate = 96000;
        mixer.latency = 4;
        mixer.unit10Attenuation1 = 12;
        ASSERT_EQ(Control(topology, DEVCTL_MIXER_SET, KSPROPERTY_TYPE_SET, mixer), STATUS_SUCCESS);
        // The store request carries no settings of its own, only a zeroed value; what is stored
        // has to come from the SET before it.
        ControlValue store{};
        ASSERT_EQ(Control(topology, DEVCTL_MIXER_STORE, KSPROPERTY_TYPE_SET, store),
                  STATUS_SUCCESS);
    });
    ShutDown();

    Boot();
    Plug();
    // Read before any client opens the device, so the rate must have been applied by the start
    // itself.
    EXPECT_EQ(Hardware().SampleRate(), 96000u);
    RunInProcess("panel", [&](PEPROCESS) {
        HANDLE topology = OpenTopology();
        MixerSettings mixer{};
        ASSERT_EQ(Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, mixer), STATUS_SUCCESS);
        EXPECT_EQ(mixer.unit10Attenuation1, 12u);
        // Rate and latency are read through the status request rather than the mixer block, which
        // checks what the driver reports as in effect and not just the settings it hands back.
        DeviceStatus status{};
        ASSERT_EQ(Control(topology, DEVCTL_STATUS, KSPROPERTY_TYPE_GET, status), STATUS_SUCCESS);
        EXPECT_EQ(status.sampleRate, 96000u);
        EXPECT_EQ(status.latency, 4u);
    });
}

} // namespace
