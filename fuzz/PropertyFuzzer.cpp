// Property requests from a user-mode handle on the topology filter, as the
// control panel and the ASIO driver send them through IOCTL_KS_PROPERTY: a
// few requests per input on a handle of its own, each with its set, id,
// verb, request bytes (node, channel, ...) and a value buffer of any size,
// or none. Every request is answered with a status and never more bytes
// than the buffer holds. Each input closes its handle (ASIO registrations
// and regions go with it) and, when it sent anything but reads, the mixer
// block, latency and rate are put back, so every input starts from the same
// driver; when that is not enough (a request changed what a restore cannot
// reach), the machine is built anew.
#include "FuzzMachine.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <ks.h>
#include <ksmedia.h>

#include <fuzzer/FuzzedDataProvider.h>
#include <sim/SystemCalls.h>
#include <vdev/DeviceLayout.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// {0C2A81E4-5B67-4D1F-A3C9-6E8B04D2F715}: a set no one serves.
DEFINE_GUID(UnknownSet, 0x0C2A81E4, 0x5B67, 0x4D1F, 0xA3, 0xC9, 0x6E, 0x8B, 0x04, 0xD2, 0xF7, 0x15);

const GUID* const Sets[] = {&PROPSETID_DeviceControl, &KSPROPSETID_Audio, &KSPROPSETID_Pin,
                            &KSPROPSETID_Connection, &UnknownSet};

const ULONG Verbs[] = {
    KSPROPERTY_TYPE_GET,
    KSPROPERTY_TYPE_SET,
    KSPROPERTY_TYPE_BASICSUPPORT,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_TOPOLOGY,
    KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET,
    0,
};

constexpr size_t RequestsPerInput = 8;
constexpr ULONG MaxValueBytes = 512;

// Sends one request; false when it was a plain read.
bool SendOne(HANDLE topology, FuzzedDataProvider& input) {
    // The property, then what a node or pin request carries after it.
    struct {
        KSPROPERTY property;
        std::array<uint8_t, 24> rest;
    } request{};
    request.property.Set = *Sets[input.ConsumeIntegralInRange<size_t>(0, std::size(Sets) - 1)];
    request.property.Id = input.ConsumeIntegral<uint8_t>();
    request.property.Flags = Verbs[input.ConsumeIntegralInRange<size_t>(0, std::size(Verbs) - 1)];
    const ULONG requestSize = input.ConsumeIntegralInRange<ULONG>(0, sizeof request);
    const std::vector<uint8_t> rest = input.ConsumeBytes<uint8_t>(request.rest.size());
    std::copy(rest.begin(), rest.end(), request.rest.begin());

    const bool noBuffer = input.ConsumeBool();
    const ULONG valueSize = input.ConsumeIntegralInRange<ULONG>(0, MaxValueBytes);
    // Exactly the size asked for, so that a write past it is caught.
    std::vector<uint8_t> value = input.ConsumeBytes<uint8_t>(valueSize);
    value.resize(valueSize);

    const TopologyControl::Reply reply = TopologyControl::Property(
        topology, &request, requestSize, noBuffer ? nullptr : value.data(), valueSize);
    if (reply.returned > valueSize && NT_SUCCESS(reply.status))
        Finding("a request answered more bytes than its buffer holds");
    return request.property.Flags != KSPROPERTY_TYPE_GET &&
           request.property.Flags != (KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
}

// What a restore brings back and what is compared after it.
struct DriverState {
    MixerSettings mixer;
    ULONG latency;
    ULONG rate;

    bool operator==(const DriverState& other) const {
        return std::memcmp(&mixer, &other.mixer, sizeof mixer) == 0 && latency == other.latency &&
               rate == other.rate;
    }
};

DriverState Read(HANDLE topology) {
    DriverState state{};
    ControlValue latency{};
    DeviceStatus status{};
    if (!NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET,
                                             &state.mixer, sizeof state.mixer)
                        .status) ||
        !NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_LATENCY, KSPROPERTY_TYPE_GET,
                                             &latency, sizeof latency)
                        .status) ||
        !NT_SUCCESS(TopologyControl::Control(topology, DEVCTL_STATUS, KSPROPERTY_TYPE_GET, &status,
                                             sizeof status)
                        .status))
        Finding("the driver no longer answers its own reads");
    state.latency = latency.Latency.Setting;
    state.rate = status.sampleRate;
    return state;
}

void Restore(HANDLE topology, const DriverState& state) {
    MixerSettings mixer = state.mixer;
    TopologyControl::Control(topology, DEVCTL_MIXER_SET, KSPROPERTY_TYPE_SET, &mixer, sizeof mixer);
    ControlValue latency{};
    latency.Latency.Setting = state.latency;
    TopologyControl::Control(topology, DEVCTL_LATENCY, KSPROPERTY_TYPE_SET, &latency,
                             sizeof latency);
    ControlValue rate{};
    rate.Rate.Rate = state.rate;
    TopologyControl::Control(topology, DEVCTL_RATE, KSPROPERTY_TYPE_SET, &rate, sizeof rate);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A handle that stays open to read and restore the driver's state.
    static HANDLE control = nullptr;
    static DriverState start;
    if (!control)
        FuzzMachine::Get().Run([&] {
            control = OpenTopology(FuzzMachine::Get());
            start = Read(control);
        });

    FuzzedDataProvider input(data, size);
    bool restored = true;
    FuzzMachine::Get().Run([&] {
        const HANDLE topology = OpenTopology(FuzzMachine::Get());
        bool changed = false;
        for (size_t i = 0; i < RequestsPerInput && input.remaining_bytes(); ++i)
            changed |= SendOne(topology, input);
        sim::SysClose(topology);
        // Nothing needs the engine once the handle is closed.
        const uint64_t played =
            FuzzMachine::Get().Port().IsoPacketsDelivered(vdev::kPlaybackEndpoint);
        LARGE_INTEGER wait;
        wait.QuadPart = -20 * 10000; // 20 ms
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        if (FuzzMachine::Get().Port().IsoPacketsDelivered(vdev::kPlaybackEndpoint) != played)
            Finding("the engine streams with no handle open");
        if (changed) {
            Restore(control, start);
            restored = Read(control) == start;
        }
    });
    if (!restored) {
        FuzzMachine::Rebuild();
        control = nullptr;
    }
    return 0;
}
