// The stored mixer block ("Mixer0" in the device's settings key) as the
// driver finds it when it starts: any type and bytes, as another program or
// a damaged hive may leave them. The driver starts on the device whatever is
// stored, and answers its mixer block and status. Each input stores its
// value, then the device is removed (the driver unloads, with the verifier's
// leak check) and plugged in again. The machine keeps a record of every
// plug, so it is built anew now and then.
#include "FuzzMachine.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <ks.h>
#include <sim/RegistryHive.h>
#include <sim/SystemCalls.h>

#include <cstdint>
#include <vector>

namespace {

constexpr int PlugsPerMachine = 256;

const uint32_t Types[] = {sim::reg::Binary, sim::reg::Dword, sim::reg::Sz, sim::reg::None};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static int plugs = 0;
    if (++plugs % PlugsPerMachine == 0)
        FuzzMachine::Rebuild();
    FuzzMachine& machine = FuzzMachine::Get();
    sim::RegistryValue stored{Types[data[0] % std::size(Types)],
                              std::vector<uint8_t>(data + 1, data + size)};
    sim::RegistryHive& hive = machine.Machine().Registry();
    const std::u16string key = machine.SettingsKey();
    if (hive.CreateKey(key) != sim::RegistryStatus::Ok ||
        hive.SetValue(key, u"Mixer0", stored) != sim::RegistryStatus::Ok)
        Finding("the stored block cannot be written");
    if (!machine.Replug())
        Finding("the driver does not start on the device with this stored block");

    machine.Run([&] {
        HANDLE topology = nullptr;
        if (!NT_SUCCESS(TopologyControl::Open(machine.Pdo(), &topology)))
            Finding("the topology filter cannot be opened");
        MixerSettings mixer{};
        DeviceStatus status{};
        if (!NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET,
                                                 &mixer, sizeof mixer)
                            .status) ||
            !NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_STATUS, KSPROPERTY_TYPE_GET,
                                                 &status, sizeof status)
                            .status))
            Finding("the driver does not answer its mixer block and status");
        sim::SysClose(topology);
    });
    return 0;
}
