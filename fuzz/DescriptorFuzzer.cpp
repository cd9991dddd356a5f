// The configuration descriptor as a device answers it: the device model in
// front of which each input stands answers its reads of the configuration
// descriptor with the input's bytes, one answer per read (the bus's header
// and whole reads, then the driver's), the last answer repeated; everything
// else the device model answers. The driver either refuses to start with a
// status or starts and answers requests on its topology filter. Each input
// plugs the device in anew; the driver unloads, with the verifier's leak
// check, when the device goes.
#include "FuzzMachine.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <ks.h>
#include <sim/SystemCalls.h>

#include <cstdint>
#include <vector>

namespace {

constexpr size_t MaxAnswers = 4;
constexpr int PlugsPerMachine = 256;

// The answers of the current input and the reads made of them.
std::vector<std::vector<uint8_t>> answers;
size_t reads = 0;

// The input is the answers, each preceded by its length (two bytes, little
// endian); what is left after the last full one is one more answer.
void Split(const uint8_t* data, size_t size) {
    answers.clear();
    reads = 0;
    while (size && answers.size() < MaxAnswers - 1) {
        const size_t length = size >= 2 ? (data[0] | data[1] << 8) : size;
        if (size < 2 || length > size - 2)
            break;
        answers.emplace_back(data + 2, data + 2 + length);
        data += 2 + length;
        size -= 2 + length;
    }
    answers.emplace_back(data, data + size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int plugs = 0;
    static bool answering = false; // the machine's hostile device serves the answers
    if (++plugs % PlugsPerMachine == 0) {
        FuzzMachine::Rebuild();
        answering = false;
    }
    FuzzMachine& machine = FuzzMachine::Get();
    if (!answering) {
        machine.Hostile().MutateConfiguration({"fuzzed", [](std::vector<uint8_t>& bytes) {
                                                   bytes =
                                                       answers[std::min(reads, answers.size() - 1)];
                                                   ++reads;
                                               }});
        answering = true;
    }
    Split(data, size);
    if (!machine.Replug())
        return 0;

    machine.Run([&] {
        HANDLE topology = nullptr;
        if (!NT_SUCCESS(TopologyControl::Open(machine.Pdo(), &topology)))
            return; // a device without streams may have no filters
        MixerSettings mixer{};
        TopologyControl::Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, &mixer,
                                 sizeof mixer);
        ControlValue ids{};
        TopologyControl::Control(topology, DEVCTL_DEVICE_IDS, KSPROPERTY_TYPE_GET, &ids,
                                 sizeof ids);
        sim::SysClose(topology);
    });
    return 0;
}
