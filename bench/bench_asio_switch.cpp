// The user-mode cost of one ASIO buffer switch: from the driver's thread
// waking on the kernel's event to the host's callback being entered, and
// from the callback's return to the next wait, on the buffer-switch thread's
// own CPU clock. The host's work inside the callback is left out. The whole
// stack runs: the kernel driver pacing the periods, the virtual device, the
// ASIO module loaded through the registry and COM, the host in a process.
#include <benchmark/benchmark.h>

#include <AsioHost.h>
#include <Product.h>
#include <sim/Machine.h>
#include <sim/UserMode.h>
#include <vdev/VirtualUac2Device.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <vector>

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);

namespace {

constexpr const char* kModulePath = "C:\\Windows\\System32\\vdaasio.dll";
constexpr uint64_t kSwitches = 4000;
// The device's own setting at 48 kHz: 256-frame buffers. The cost measured
// hardly depends on it, the host's copying being left out.
constexpr uint64_t kBufferFrames = 256;

double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The buffer-switch thread's CPU time outside the host's callback, one
// figure per switch.
std::vector<double> MeasureSwitches() {
    char folder[] = "/tmp/bench_asio_switch.XXXXXX";
    if (!mkdtemp(folder))
        throw std::runtime_error("no state folder");
    std::vector<double> costs;
    {
        sim::Machine machine(sim::TimeMode::Virtual, folder);
        machine.InstallDriver(sim::UsbHardwareId(Product::UsbVendorId, Product::UsbProductId),
                              Product::ServiceName, DriverEntry);
        vdev::DeviceConfig config;
        config.input.kind = vdev::InputKind::Loopback;
        machine.Plug(std::make_unique<vdev::VirtualUac2Device>(config));
        sim::UserMode userMode(machine);
        if (!userMode.InstallFile(VDA_ASIO_MODULE, kModulePath))
            throw std::runtime_error("the ASIO driver could not be installed");

        double returnedAt = -1;
        asiohost::HostPlan plan;
        plan.frames = kSwitches * kBufferFrames;
        plan.play = [&](int32_t*, size_t) {
            const double now = ThreadCpuSeconds();
            if (returnedAt >= 0)
                costs.push_back(now - returnedAt);
            return size_t(0);
        };
        plan.record = [&](const int32_t*, size_t) { returnedAt = ThreadCpuSeconds(); };
        std::string error;
        machine.Run("bench host", [&] {
            PEPROCESS process = machine.Kernel().CreateProcess("bench host");
            {
                sim::ProcessScope scope(process);
                CoInitialize(nullptr);
                asiohost::CallRegistrationExport(kModulePath, "DllRegisterServer");
                asiohost::HostRun run;
                asiohost::RunHost(plan, &run, &error);
                if (run.bufferFrames != LONG(kBufferFrames) && error.empty())
                    error = "the device does not run 256-frame buffers";
                CoFreeUnusedLibraries();
                CoUninitialize();
            }
            machine.Kernel().CloseProcess(process);
        });
        if (!error.empty())
            throw std::runtime_error(error);
    }
    std::filesystem::remove_all(folder);
    return costs;
}

void BM_AsioBufferSwitch(benchmark::State& state, const std::vector<double>* costs) {
    size_t next = 0;
    for (auto _ : state)
        state.SetIterationTime((*costs)[next++ % costs->size()]);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<double> costs;
    try {
        costs = MeasureSwitches();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_asio_switch: %s\n", e.what());
        return 1;
    }
    benchmark::RegisterBenchmark("BM_AsioBufferSwitch/256frames", BM_AsioBufferSwitch, &costs)
        ->UseManualTime()
        ->Iterations(int64_t(costs.size()))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
