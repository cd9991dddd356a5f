// The ASIO driver as a host meets it: a machine with the kernel driver and
// the device (outputs looped back to inputs), the module installed on the
// machine's drive and registered, hosts running in simulated processes and
// finding the driver through the registry.
#pragma once

#include "support/UserModeMachine.h"

#include <AsioHost.h>
#include <InstalledAsioDrivers.h>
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

    // Lets the machine run while the host's thread pumps its messages.
    static void Pump(DWORD milliseconds) { asiohost::PumpMessages(milliseconds); }
};
