// The rig's ASIO scenarios: the driver installed on the machine's drive and
// registered, a host in its own process.
#include "AsioScenario.h"

#include "AudioFile.h"
#include "LoopbackCheck.h"

#include <AsioHost.h>
#include <sim/UserMode.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>

namespace vdasim {

namespace {

constexpr const char* kAsioModulePath = "C:\\Windows\\System32\\vdaasio.dll";
constexpr DWORD kLatencyRunMs = 200;

// Installs the driver as an installer does and runs `host` in a new process
// with COM initialised and the driver registered; `host` returns an error
// or an empty string. Throws std::runtime_error with the error.
void RunHostProcess(sim::Machine& machine, const std::function<std::string()>& host) {
    sim::UserMode userMode(machine);
    if (!userMode.InstallFile(VDA_ASIO_MODULE, kAsioModulePath))
        throw std::runtime_error("the ASIO driver could not be installed");
    std::string error;
    machine.Run("asio host", [&] {
        PEPROCESS process = machine.Kernel().CreateProcess("asio host");
        {
            sim::ProcessScope scope(process);
            CoInitialize(nullptr);
            if (FAILED(asiohost::CallRegistrationExport(kAsioModulePath, "DllRegisterServer")))
                error = "the ASIO driver did not register";
            else
                error = host();
            CoFreeUnusedLibraries();
            CoUninitialize();
        }
        machine.Kernel().CloseProcess(process);
    });
    if (!error.empty())
        throw std::runtime_error(error);
}

} // namespace

// One host in its own process measuring the round trip.
void MeasureAsioRoundTrip(sim::Machine& machine, RunReport& report) {
    asiohost::RoundTrip trip;
    RunHostProcess(machine, [&] {
        std::string error;
        IASIO* asio = nullptr;
        const auto drivers = ListInstalledAsioDrivers();
        if (drivers.empty() || FAILED(CreateAsioDriver(drivers[0], &asio)))
            error = "the ASIO driver could not be created";
        else if (!asio->init(nullptr))
            error = "the ASIO driver did not open the device";
        else
            asiohost::MeasureRoundTrip(asio, kLatencyRunMs, &trip, &error);
        if (asio)
            asio->Release();
        return error;
    });
    report.simulatedSeconds = double(machine.Clock().Now()) / double(sim::kSecond);
    report.latency = RunReport::Latency{trip.bufferFrames, trip.measuredFrames,
                                        trip.reportedInputFrames, trip.reportedOutputFrames};
}

void RunAsioHost(sim::Machine& machine, AsioPlan& plan, RunReport& report) {
    std::optional<AudioWriter> writer;
    LoopbackCheck check;
    asiohost::HostPlan host;
    host.frames = plan.frames;
    host.play = [&](int32_t* samples, size_t frames) {
        const size_t given = plan.source ? plan.source->Read(samples, frames) : 0;
        if (plan.checkLoopback) {
            std::fill(samples + given * kChannels, samples + frames * kChannels, 0);
            check.Sent(samples, frames);
        }
        return given;
    };
    host.record = [&](const int32_t* samples, size_t frames) {
        if (plan.checkLoopback)
            check.Received(samples, frames);
        if (writer)
            writer->Write(samples, frames);
    };
    asiohost::HostRun run;
    RunHostProcess(machine, [&] {
        std::string error;
        try {
            if (!plan.recording.empty())
                writer.emplace(plan.recording, report.rateHz);
            asiohost::RunHost(host, &run, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return error;
    });
    report.simulatedSeconds = double(machine.Clock().Now()) / double(sim::kSecond);
    report.asio =
        RunReport::Asio{run.driverName, run.bufferFrames, run.inputLatency,   run.outputLatency,
                        run.switches,   run.playedFrames, run.recordedFrames, run.resets};
    if (plan.checkLoopback) {
        report.wave.bitExact = check.BitExact();
        report.wave.offsetFrames = check.OffsetFrames();
    }
    if (writer)
        report.recording = writer->Path();
}

} // namespace vdasim
