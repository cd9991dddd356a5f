// The ASIO driver as a host meets it: a machine with the kernel driver and
// the device (outputs looped back to inputs), the module installed on the
// machine's drive and registered, hosts running in simulated processes and
// finding the driver through the registry.
#pragma once

#include "support/UserModeMachine.h"

#include <AsioHost.h>
#include <InstalledAsioDrivers.h>
#include <ks.h>
#include <mmsystem.h>
#include <objbase.h>
#include <windows.h>

#include <string>
#include <vector>

constexpr const char* kModulePath = "C:\\Windows\\System32\\vdaasio.dll";

class AsioTest : public UserModeMachineTest {
protected:
    void SetUp() override { Install(Product::ServiceName, VDA_ASIO_MODULE, kModulePath); }

    // The kernel driver under `service`, the device, and the module at `path`.
    void Install(const char* service, const char* module, const char* path) {
        Boot(service);
        vdev::DeviceConfig config;
        config.input.kind = vdev::InputKind::Loopback;
        config.converterDelayFrames = 29;
        Plug(config);
        ASSERT_TRUE(UserMode().InstallFile(module, path));
    }

    // The module's registration export, called as an installer calls it.
    static HRESULT CallExport(const char* path, const char* name) {
        return asiohost::CallRegistrationExport(path, name);
    }

    // Runs `body` as a host: registered driver, COM initialised, the
    // driver created through the registry (null when that failed). The
    // module is unloaded after the body, as a host's exit would.
    void RunHost(const char* name, std::function<void(IASIO*)> body,
                 const char* path = kModulePath) {
        RunProgram(name, [&] {
            ASSERT_EQ(CallExport(path, "DllRegisterServer"), S_OK);
            CoInitialize(nullptr);
            const auto drivers = ListInstalledAsioDrivers();
            ASSERT_EQ(drivers.size(), 1u);
            IASIO* asio = nullptr;
            ASSERT_EQ(CreateAsioDriver(drivers[0], &asio), S_OK);
            body(asio);
            CoFreeUnusedLibraries();
            CoUninitialize();
        });
    }

    // From a host: the device's rate and latency set as the control panel
    // sets them, while no ASIO driver object is connected.
    void ConfigureDevice(ULONG rate, ULONG setting) {
        const auto interfaces = Machine().Pnp().Interfaces(KSCATEGORY_TOPOLOGY);
        ASSERT_EQ(interfaces.size(), 1u);
        const std::string path(interfaces[0].devicePath.begin(), interfaces[0].devicePath.end());
        HANDLE topology =
            CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(topology, INVALID_HANDLE_VALUE);
        KSPROPERTY property{PROPSETID_DeviceControl, DEVCTL_RATE, KSPROPERTY_TYPE_SET};
        ControlValue value{};
        value.Rate.Rate = rate;
        DWORD returned;
        EXPECT_TRUE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property, &value,
                                    sizeof value, &returned, nullptr));
        property.Id = DEVCTL_LATENCY;
        value = {};
        value.Latency.Setting = setting;
        value.Latency.IdleOnly = 1;
        EXPECT_TRUE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property, &value,
                                    sizeof value, &returned, nullptr));
        CloseHandle(topology);
    }

    // Lets the machine run while the host's thread pumps its messages.
    static void Pump(DWORD milliseconds) { asiohost::PumpMessages(milliseconds); }
};
