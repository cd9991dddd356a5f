/*
 * Runs an ASIO host as a process on the simulated machine, either to measure a round trip or to
 * stream audio. Both ways install the driver file first, then enter a shared wrapper that
 * registers the driver and sets up COM around the host's own work. Errors inside the process
 * travel out as strings and become exceptions only after the simulated thread has finished.
 * Results are gathered in local or shared state during the run and copied to the report
 * afterwards.
 */
#include "AsioScenario.h"

#include "AudioFile.h"
#include "LoopbackCheck.h"

#include <AsioHost.h>
#include <Product.h>
#include <ProductB.h>
#include <sim/UserMode.h>

#include <functional>
#include <optional>

#include <algorithm>
#include <stdexcept>

namespace vdasim {

namespace {

constexpr DWORD kLatencyRunMs = 200;

// Where the product's ASIO driver is installed on the machine's drive.
std::string ModulePath(bool productB) {
    return std::string("C:\\Windows\\System32\\") +
           (productB ? ProductB::AsioModuleName : Product::AsioModuleName);
}

void Install(sim::UserMode& userMode, bool productB) {
    if (!userMode.InstallFile(productB ? VDA_ASIO_MODULE_B : VDA_ASIO_MODULE, ModulePath(productB)))
        throw std::runtime_error("the ASIO driver could not be installed");
}

// A host's process on the calling simulated thread: COM initialised and the
// driver registered around `host`, which returns an error or nothing.
std::string RunHostProcess(sim::Machine& machine, bool productB,
                           const std::function<std::string()>& host) {
    std::string error;
    PEPROCESS process = machine.Kernel().CreateProcess("asio host");
    {
        // The scope closes before CloseProcess, so the thread has left the process by the time it
        // is closed. `host` must return its errors: an exception would skip the COM shutdown and
        // CloseProcess.
        sim::ProcessScope scope(process);
        CoInitialize(nullptr);
        if (FAILED(asiohost::CallRegistrationExport(ModulePath(productB).c_str(),
                                                    "DllRegisterServer")))
            error = "the ASIO driver did not register";
        else
            error = host();
        // This comes after the host has returned, so a host must have released its driver by then.
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    machine.Kernel().CloseProcess(process);
    return error;
}

double SimulatedSeconds(sim::Machine& machine) {
    return double(machine.Clock().Now()) / double(sim::kSecond);
}

// The host's side of the round trip: the impulse is written at the first
// switch, mixed by the period of the next one, sent by the period after, and
// handed back by the period of the switch whose buffer holds it.
std::optional<HostRoundTrip> HostSide(const asiohost::RoundTrip& trip) {
    if (trip.bufferFrames <= 0 || trip.counterFrequency <= 0 || trip.measuredFrames < 0)
        return std::nullopt;
    // The index of the switch whose buffer holds the returned impulse: with 512-frame buffers and
    // 1600 measured frames it is 3, and the remainder, 64, is the impulse's place inside that
    // buffer.
    const size_t back = size_t(trip.measuredFrames / trip.bufferFrames);
    // Switches 0, 1, 2 and `back` are all read below, so the list must reach the larger of 2 and
    // `back`. A shorter run gives no stages.
    if (trip.switchCounts.size() <= std::max<size_t>(back, 2))
        return std::nullopt;
    auto at = [&](size_t i) {
        // Counts become time by multiplying first, which keeps the fractions of a second that
        // dividing first would lose.
        return sim::TimeNs(trip.switchCounts[i] * sim::kSecond / trip.counterFrequency);
    };
    // The impulse starts the first buffer; inputs come in whole buffers.
    return HostRoundTrip{at(0),
                         at(1),
                         at(2),
                         at(back),
                         0,
                         trip.measuredFrames % trip.bufferFrames,
                         trip.measuredFrames};
}

} // namespace

// One host in its own process measuring the round trip.
void MeasureAsioRoundTrip(sim::Machine& machine, RoundTripProbe& probe, bool productB,
                          RunReport& report) {
    sim::UserMode userMode(machine);
    Install(userMode, productB);
    // The probe has to know the impulse before the run starts, since it watches the wire while the
    // host plays.
    probe.Follow(asiohost::kImpulse);
    asiohost::RoundTrip trip;
    std::string error;
    machine.Run("asio host", [&] {
        error = RunHostProcess(machine, productB, [&] {
            std::string failure;
            IASIO* asio = nullptr;
            const auto drivers = ListInstalledAsioDrivers();
            if (drivers.empty() || FAILED(CreateAsioDriver(drivers[0], &asio)))
                failure = "the ASIO driver could not be created";
            else if (!asio->init(nullptr))
                failure = "the ASIO driver did not open the device";
            else
                asiohost::MeasureRoundTrip(asio, kLatencyRunMs, &trip, &failure);
            // Released on the failure paths too, and before the wrapper shuts COM down.
            if (asio)
                asio->Release();
            return failure;
        });
    });
    if (!error.empty())
        throw std::runtime_error(error);
    report.simulatedSeconds = SimulatedSeconds(machine);
    // A latency section already in the report is kept and only added to. The stages are filled in
    // only when enough switches were recorded.
    RunReport::Latency& latency = report.latency ? *report.latency : report.latency.emplace();
    latency.bufferFrames = trip.bufferFrames;
    latency.measuredFrames = trip.measuredFrames;
    latency.reportedInputFrames = trip.reportedInputFrames;
    latency.reportedOutputFrames = trip.reportedOutputFrames;
    if (const std::optional<HostRoundTrip> host = HostSide(trip))
        latency.asio = probe.Account(*host);
}

// What one host shares between construction, Run and Report. It holds references to the machine
// and the plan, so both must outlive it.
struct AsioHostProcess::State {
    State(sim::Machine& machine, AsioPlan& plan, bool productB)
        : machine(machine), productB(productB), userMode(machine), plan(plan) {}
    sim::Machine& machine;
    const bool productB;
    sim::UserMode userMode;
    AsioPlan& plan;
    std::optional<AudioWriter> writer;
    LoopbackCheck check{kChannels * sizeof(int32_t)};
    asiohost::HostRun run;
    std::string error;
};

AsioHostProcess::AsioHostProcess(sim::Machine& machine, AsioPlan& plan, uint32_t rate,
                                 bool productB)
    : state_(std::make_unique<State>(machine, plan, productB)) {
    Install(state_->userMode, productB);
    // No writer exists without a file name, and the recording callback tests for that.
    if (!plan.recording.empty())
        state_->writer.emplace(plan.recording, rate);
}

// Defined here because destroying the unique_ptr needs the complete State.
AsioHostProcess::~AsioHostProcess() = default;

void AsioHostProcess::Run() {
    State& s = *state_;
    asiohost::HostPlan host;
    host.frames = s.plan.frames;
    // Without a source `play` stays unset.
    if (s.plan.source)
        host.play = [&s](int32_t* samples, size_t frames) {
            const size_t given = s.plan.source->Read(samples, frames);
            if (s.plan.checkLoopback) {
                // A source may run out inside a buffer. If 300 of 512 frames were read, the other
                // 212 are zeroed so that the check compares against silence and not leftover
                // memory; the host is still told 300.
                std::fill(samples + given * kChannels, samples + frames * kChannels, 0);
                s.check.Sent(samples, frames);
            }
            return given;
        };
    host.record = [&s](const int32_t* samples, size_t frames) {
        if (s.plan.checkLoopback)
            s.check.Received(samples, frames);
        if (s.writer)
            s.writer->Write(samples, frames);
    };
    s.error = RunHostProcess(s.machine, s.productB, [&] {
        std::string error;
        // Writing the recording can throw. Catching it here lets the wrapper still shut COM down
        // and close the process.
        try {
            asiohost::RunHost(host, &s.run, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        return error;
    });
}

void AsioHostProcess::Report(RunReport& report) {
    const State& s = *state_;
    // Thrown before anything is stored, so a failed host adds no figures. The recording is not
    // closed here; the writer's destructor finishes it when the host object goes.
    if (!s.error.empty())
        throw std::runtime_error(s.error);
    report.asio =
        RunReport::Asio{s.run.driverName,     s.run.bufferFrames, s.run.inputLatency,
                        s.run.outputLatency,  s.run.switches,     s.run.playedFrames,
                        s.run.recordedFrames, s.run.resets,       s.writer ? s.writer->Path() : ""};
    if (s.plan.checkLoopback) {
        report.wave.bitExact = s.check.BitExact();
        report.wave.offsetFrames = s.check.OffsetFrames();
    }
}

void RunAsioHost(sim::Machine& machine, AsioPlan& plan, bool productB, RunReport& report) {
    AsioHostProcess host(machine, plan, report.rateHz, productB);
    machine.Run("asio host", [&] { host.Run(); });
    // Set before Report, which may throw, so the time is kept even for a failed host.
    report.simulatedSeconds = SimulatedSeconds(machine);
    host.Report(report);
    if (!report.asio->recording.empty())
        report.recording = report.asio->recording;
}

} // namespace vdasim
