// The rig's ASIO scenarios: the driver installed on the machine's drive and
// registered, a host in its own process.
#include "AsioScenario.h"

#include <AsioHost.h>
#include <sim/UserMode.h>

#include <stdexcept>

namespace vdasim {

namespace {

constexpr const char* kAsioModulePath = "C:\\Windows\\System32\\vdaasio.dll";
constexpr DWORD kLatencyRunMs = 200;

} // namespace

// The ASIO driver installed as an installer does, and one host in its own
// process measuring the round trip.
void MeasureAsioRoundTrip(sim::Machine& machine, RunReport& report) {
    sim::UserMode userMode(machine);
    if (!userMode.InstallFile(VDA_ASIO_MODULE, kAsioModulePath))
        throw std::runtime_error("the ASIO driver could not be installed");
    std::string error;
    asiohost::RoundTrip trip;
    machine.Run("asio host", [&] {
        PEPROCESS process = machine.Kernel().CreateProcess("asio host");
        {
            sim::ProcessScope scope(process);
            CoInitialize(nullptr);
            IASIO* asio = nullptr;
            if (FAILED(asiohost::CallRegistrationExport(kAsioModulePath, "DllRegisterServer")))
                error = "the ASIO driver did not register";
            else if (ListInstalledAsioDrivers().empty() ||
                     FAILED(CreateAsioDriver(ListInstalledAsioDrivers()[0], &asio)))
                error = "the ASIO driver could not be created";
            else if (!asio->init(nullptr))
                error = "the ASIO driver did not open the device";
            else
                asiohost::MeasureRoundTrip(asio, kLatencyRunMs, &trip, &error);
            if (asio)
                asio->Release();
            CoFreeUnusedLibraries();
            CoUninitialize();
        }
        machine.Kernel().CloseProcess(process);
    });
    if (!error.empty())
        throw std::runtime_error(error);
    report.simulatedSeconds = double(machine.Clock().Now()) / double(sim::kSecond);
    report.latency = RunReport::Latency{trip.bufferFrames, trip.measuredFrames,
                                        trip.reportedInputFrames, trip.reportedOutputFrames};
}

} // namespace vdasim
