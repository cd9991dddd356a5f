// The driver's private property set, sent from user mode as the control
// panel sends it: a handle on the device's topology filter and
// IOCTL_KS_PROPERTY requests through the system calls.
#pragma once

#include <wdm.h>

#include <sim/PnpManager.h>

#include <string>

namespace vdasim {

class TopologyControl {
public:
    // Opens the topology filter of `device` in the calling thread's process.
    // Throws std::runtime_error when it has none or the open fails.
    explicit TopologyControl(const sim::PnpDevice& device);
    ~TopologyControl();
    TopologyControl(const TopologyControl&) = delete;
    TopologyControl& operator=(const TopologyControl&) = delete;

    // Each throws std::runtime_error when the driver refuses.
    void SetSampleRate(uint32_t rate);
    void SetLatency(uint32_t setting); // checked by reading it back
    uint32_t PeriodFrames();

private:
    NTSTATUS Request(ULONG id, ULONG verb, void* value, ULONG size);

    HANDLE handle_ = nullptr;
};

} // namespace vdasim
