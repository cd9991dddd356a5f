// A machine with the PnP manager and a test adapter driver installed for the
// virtual device; Plug() loads the driver and starts the device. Requests go
// to the top of the device's stack as the I/O manager sends them, on file
// objects of the test's own.
#pragma once

#include <ks.h>
#include <portcls.h>

#include <sim/PnpManager.h>
#include <sim/RegistryHive.h>
#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include "support/IrpRequest.h"
#include "support/KernelTest.h"
#include "support/StateFolder.h"

#include <optional>
#include <vector>

class PortClassTest : public KernelTest {
protected:
    // The virtual device's hardware id, which the test driver is installed for.
    static constexpr const char16_t* kHardwareId = u"USB\\VID_3123&PID_0A01";

    PortClassTest(const char* service, PDRIVER_INITIALIZE driverEntry);
    void TearDown() override;

    // The start's status; the device stays when it started.
    NTSTATUS Plug();
    void Remove();
    std::vector<sim::DeviceInterface> Interfaces(const GUID& category) const;

    // Sends one request to the top of the stack; `fill` sets up its stack location.
    template <class Fill> Reply Send(UCHAR major, UCHAR minor, Fill fill) {
        return SendIrp(fdo_, major, minor, fill);
    }
    Reply Pnp(UCHAR minor);
    // IRP_MJ_CREATE, IRP_MJ_CLEANUP or IRP_MJ_CLOSE on `file`.
    Reply FileRequest(UCHAR major, FILE_OBJECT& file);
    // IRP_MJ_DEVICE_CONTROL on `file` with the buffers as a METHOD_NEITHER
    // request carries them.
    Reply DeviceControl(FILE_OBJECT& file, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                        ULONG outputLength);
    Reply Property(FILE_OBJECT& file, PVOID request, ULONG requestLength, PVOID value,
                   ULONG valueSize) {
        return DeviceControl(file, IOCTL_KS_PROPERTY, request, requestLength, value, valueSize);
    }

    StateFolder folder_;
    std::optional<sim::RegistryHive> hive_;
    vdev::VirtualUac2Device vdev_;
    std::optional<sim::UsbBus> bus_;
    std::optional<sim::PnpManager> pnp_;
    sim::PnpDevice* device_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
};
