/*
 * Sends KS property requests to a device's topology filter through the simulated system calls.
 * Open finds the filter by its PnP interface and yields a handle. Control puts a KSPROPERTY of the
 * private set in front of the caller's value, and Property issues the ioctl. The static calls
 * report a status, while the constructor and the instance calls turn a failure into an exception.
 */
#include "TopologyControl.h"

#include <DeviceControl.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/PnpManager.h>
#include <sim/SystemCalls.h>

#include <fmt/core.h>

#include <stdexcept>

NTSTATUS TopologyControl::Open(PDEVICE_OBJECT pdo, PHANDLE handle) {
    const auto topology = sim::PnpManager::Current("TopologyControl::Open")
                              .FindInterface(pdo, KSCATEGORY_TOPOLOGY, u"Topology");
    if (!topology)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    return sim::SysCreateFile(handle, topology->devicePath.c_str(), GENERIC_READ | GENERIC_WRITE);
}

TopologyControl::Reply TopologyControl::Property(HANDLE filter, const void* request,
                                                 ULONG requestSize, void* value, ULONG valueSize) {
    // The count starts at zero and the system call fills it in, so the caller gets the status and
    // the byte count together.
    Reply reply{STATUS_SUCCESS, 0};
    reply.status = sim::SysDeviceIoControl(filter, IOCTL_KS_PROPERTY, const_cast<void*>(request),
                                           requestSize, value, valueSize, &reply.returned);
    return reply;
}

TopologyControl::Reply TopologyControl::Control(HANDLE topology, ULONG id, ULONG verb, void* value,
                                                ULONG valueSize) {
    // The bare KSPROPERTY is the whole request; the block travels separately as the value, for
    // sets and gets alike.
    const KSPROPERTY property{PROPSETID_DeviceControl, id, verb};
    return Property(topology, &property, sizeof property, value, valueSize);
}

TopologyControl::TopologyControl(PDEVICE_OBJECT pdo) {
    // A throw from here skips the destructor, so SysClose runs only for an object whose open
    // succeeded.
    const NTSTATUS status = Open(pdo, &handle_);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        throw std::runtime_error("the device has no topology filter (did the driver start?)");
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("cannot open the topology filter: status {:#010x}", ULONG(status)));
}

TopologyControl::~TopologyControl() {
    sim::SysClose(handle_);
}

void TopologyControl::SetSampleRate(uint32_t rate) {
    ControlValue value{};
    // The block repeats the id carried by the KSPROPERTY; the union member filled next must match
    // it.
    value.Id = DEVCTL_RATE;
    value.Rate.Rate = rate;
    const NTSTATUS status =
        Control(handle_, DEVCTL_RATE, KSPROPERTY_TYPE_SET, &value, sizeof value).status;
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("the driver refused {} Hz: status {:#010x}", rate, ULONG(status)));
}

void TopologyControl::SetLatency(uint32_t setting) {
    ControlValue value{};
    value.Id = DEVCTL_LATENCY;
    value.Latency.Setting = setting;
    NTSTATUS status =
        Control(handle_, DEVCTL_LATENCY, KSPROPERTY_TYPE_SET, &value, sizeof value).status;
    // The driver answers a refused change with success: read it back.
    ControlValue current{};
    current.Id = DEVCTL_LATENCY;
    if (NT_SUCCESS(status))
        status =
            Control(handle_, DEVCTL_LATENCY, KSPROPERTY_TYPE_GET, &current, sizeof current).status;
    // Both requests can succeed with the old setting still in force: asking for 256 while the
    // driver keeps 512 reads back 512 and throws.
    if (!NT_SUCCESS(status) || current.Latency.Setting != setting)
        throw std::runtime_error(fmt::format("the driver refused latency {}", setting));
}

uint32_t TopologyControl::PeriodFrames() {
    ControlValue value{};
    value.Id = DEVCTL_PERIOD_FRAMES;
    const NTSTATUS status =
        Control(handle_, DEVCTL_PERIOD_FRAMES, KSPROPERTY_TYPE_GET, &value, sizeof value).status;
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("cannot read the period size: status {:#010x}", ULONG(status)));
    return value.PeriodFrames.Frames;
}
