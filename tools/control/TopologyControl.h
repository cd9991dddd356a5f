// The driver's private property set from user mode, as the control panel
// sends it: requests on a handle of the device's topology filter, opened in
// the calling thread's process, through the system calls. The rig sets its
// rate and latency with it; the tests send any request with it and see the
// status and the bytes returned.
#pragma once

#include <wdm.h>

#include <cstdint>

class TopologyControl {
public:
    struct Reply {
        NTSTATUS status;
        ULONG returned; // the bytes of the value the driver wrote
    };

    // Opens the "Topology" filter of the device whose PDO is `pdo`;
    // STATUS_OBJECT_NAME_NOT_FOUND when the device has none. The handle is
    // the caller's to close, or its process's.
    static NTSTATUS Open(PDEVICE_OBJECT pdo, PHANDLE handle);
    // Any property request on an open filter: `request` starts with its KSPROPERTY.
    static Reply Property(HANDLE filter, const void* request, ULONG requestSize, void* value,
                          ULONG valueSize);
    // One request of the private set; `value` is the value block.
    static Reply Control(HANDLE topology, ULONG id, ULONG verb, void* value, ULONG valueSize);

    // The filter of `pdo` open for the object's life. The constructor and the
    // calls below throw std::runtime_error with a one-line reason when the
    // open fails or the driver refuses.
    explicit TopologyControl(PDEVICE_OBJECT pdo);
    ~TopologyControl();
    TopologyControl(const TopologyControl&) = delete;
    TopologyControl& operator=(const TopologyControl&) = delete;

    void SetSampleRate(uint32_t rate);
    void SetLatency(uint32_t setting); // checked by reading it back
    uint32_t PeriodFrames();

private:
    HANDLE handle_ = nullptr;
};
