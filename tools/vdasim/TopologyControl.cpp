/*
 * Changes and reads the driver's settings through property requests on one open handle. The
 * constructor finds and opens the filter, and the handle then serves each call until the
 * destructor closes it. The public methods fill a ControlValue, pass it through Request and turn a
 * failing status into an exception.
 */
#include "TopologyControl.h"

#include <DeviceControl.h>
#include <ks.h>
#include <sim/SystemCalls.h>

#include <fmt/core.h>

#include <stdexcept>

namespace vdasim {

TopologyControl::TopologyControl(const sim::PnpDevice& device) {
    const auto topology = sim::PnpManager::Current("vdasim").FindInterface(
        device.Pdo(), KSCATEGORY_TOPOLOGY, u"Topology");
    if (!topology)
        throw std::runtime_error("the device has no topology filter (did the driver start?)");
    // A throw here or above leaves the object unconstructed, so the destructor does not run and
    // SysClose sees only a handle from a successful open.
    const NTSTATUS status =
        sim::SysCreateFile(&handle_, topology->devicePath.c_str(), GENERIC_READ | GENERIC_WRITE);
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("cannot open the topology filter: status {:#010x}", ULONG(status)));
}

TopologyControl::~TopologyControl() {
    sim::SysClose(handle_);
}

// The property descriptor is the input buffer; `value` is the data buffer, read for a SET and
// filled for a GET. The status goes back unchanged for the caller to judge.
NTSTATUS TopologyControl::Request(ULONG id, ULONG verb, void* value, ULONG size) {
    KSPROPERTY property{PROPSETID_DeviceControl, id, verb};
    ULONG returned = 0;
    return sim::SysDeviceIoControl(handle_, IOCTL_KS_PROPERTY, &property, sizeof property, value,
                                   size, &returned);
}

void TopologyControl::SetSampleRate(uint32_t rate) {
    ControlValue value{};
    // The control is named twice, here and in the request's property id; keep the two the same.
    value.Id = DEVCTL_RATE;
    value.Rate.Rate = rate;
    const NTSTATUS status = Request(DEVCTL_RATE, KSPROPERTY_TYPE_SET, &value, sizeof value);
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("the driver refused {} Hz: status {:#010x}", rate, ULONG(status)));
}

void TopologyControl::SetLatency(uint32_t setting) {
    ControlValue value{};
    value.Id = DEVCTL_LATENCY;
    value.Latency.Setting = setting;
    NTSTATUS status = Request(DEVCTL_LATENCY, KSPROPERTY_TYPE_SET, &value, sizeof value);
    // The driver answers a refused change with success: read it back.
    ControlValue current{};
    current.Id = DEVCTL_LATENCY;
    if (NT_SUCCESS(status))
        status = Request(DEVCTL_LATENCY, KSPROPERTY_TYPE_GET, &current, sizeof current);
    // If 3 is requested and the driver keeps 2, both requests succeed but 2 != 3 throws. The
    // status must be tested too: after a failed request `current` may still hold zero, which would
    // match a setting of 0.
    if (!NT_SUCCESS(status) || current.Latency.Setting != setting)
        throw std::runtime_error(fmt::format("the driver refused latency {}", setting));
}

uint32_t TopologyControl::PeriodFrames() {
    ControlValue value{};
    value.Id = DEVCTL_PERIOD_FRAMES;
    const NTSTATUS status =
        Request(DEVCTL_PERIOD_FRAMES, KSPROPERTY_TYPE_GET, &value, sizeof value);
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("cannot read the period size: status {:#010x}", ULONG(status)));
    return value.PeriodFrames.Frames;
}

} // namespace vdasim
