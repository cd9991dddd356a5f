// One period of the adapter's mixer with a wave render and a wave capture
// stream and two ASIO clients running, next to one memcpy of as many bytes as
// the period writes.
#include <benchmark/benchmark.h>

#include "MemcpyRatio.h"

#include "core/AdapterVda.h"
#include "support/AdapterVdaProbe.h"

#include <sim/Kernel.h>
#include <sim/Scheduler.h>
#include <sim/SystemCalls.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kFrameBytes = 8;
constexpr ULONG kSlotBytes = AsioClientList::LARGEST_PERIOD_FRAMES * sizeof(LONG);

// Single-channel passes over the period that ProcessPeriod makes per channel
// with the default switches and two ASIO clients: clear and two client mixes
// of the ASIO mix; clears of the wave and ASIO capture; input to wave and to
// ASIO; clear of the device output, wave and ASIO mix into it; two client
// input copies.
constexpr ULONG kPassesPerChannel = 13;
// Plus what the two streams move: each copies one stereo half.
constexpr ULONG PeriodBytes(ULONG frames) {
    return 2 * kPassesPerChannel * frames * sizeof(LONG) + 2 * frames * kFrameBytes;
}

// A wave stream moving its half between the period buffer and its own.
class StreamClient : public IPeriodClient {
public:
    StreamClient(IAdapterCommon* adapter, ULONG direction)
        : adapter_(adapter), direction_(direction), buffer_(2 * 4096 * kFrameBytes) {}
    STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnPeriod(ULONG half) override {
        HalfBuffer* h = adapter_->GetClientHalf(direction_, half);
        const size_t bytes = size_t(h->frames) * kFrameBytes;
        if (direction_ == BusCapture)
            std::memcpy(buffer_.data(), h->address, bytes);
        else
            std::memcpy(h->address, buffer_.data(), bytes);
        return STATUS_SUCCESS;
    }

private:
    IAdapterCommon* adapter_;
    ULONG direction_;
    std::vector<UCHAR> buffer_;
};

// The adapter with its period state and no engine: the benchmark plays the
// engine's part and calls ProcessPeriod itself.
class BenchAdapter : public AdapterVda {
public:
    BenchAdapter() : AdapterVda(nullptr) {}

    bool Prepare(sim::Kernel& kernel, ULONG rate, ULONG latencySetting) {
        NonDelegatingAddRef();
        if (!NT_SUCCESS(AdapterVdaProbe::InitPeriod(*this)))
            return false;
        AdapterVdaProbe::Mixer(*this) = DefaultMixerSettings();
        AdapterVdaProbe::SampleRate(*this) = rate;
        if (!ChangeLatency(latencySetting, 0))
            return false;
        // Running wave streams: their buses connected, their clients called.
        for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
            for (ULONG c = 0; c < BUS_CHANNELS; c++)
                AdapterVdaProbe::Bus(*this, d, BusWave, c).connected = 1;
        RegisterPeriodClient(BusPlayback, &render_);
        RegisterPeriodClient(BusCapture, &capture_);
        for (Host& host : hosts_)
            if (!Connect(kernel, host))
                return false;
        return true;
    }

    void Teardown(sim::Kernel& kernel) {
        RegisterPeriodClient(BusPlayback, nullptr);
        RegisterPeriodClient(BusCapture, nullptr);
        for (Host& host : hosts_)
            if (host.process)
                kernel.CloseProcess(host.process);
        Release();
    }

private:
    struct Host {
        PEPROCESS process = nullptr;
        FILE_OBJECT file{};
        HANDLE event = nullptr;
    };

    // An ASIO host registered, mapped, with both channels of both directions
    // set in both halves and running.
    bool Connect(sim::Kernel& kernel, Host& host) {
        host.process = kernel.CreateProcess("asio host");
        sim::ProcessScope scope(host.process);
        if (sim::SysCreateEvent(&host.event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE) !=
                STATUS_SUCCESS ||
            !SetClientEvent(1, 2, host.event, &host.file))
            return false;
        ControlValue value{};
        MapAsioSharedRegion(1, &value, &host.file);
        if (!value.AsioShared.UserAddress)
            return false;
        for (ULONG slot = 0; slot < 8; slot++)
            if (SetAsioClientChannel(&host.file, slot / 4, slot / 2 % 2, slot % 2, 1,
                                     value.AsioShared.UserAddress + slot * kSlotBytes) !=
                STATUS_SUCCESS)
                return false;
        return RunAsioClient(&host.file, 3, 3, 1) == STATUS_SUCCESS;
    }

    StreamClient render_{this, BusPlayback};
    StreamClient capture_{this, BusCapture};
    Host hosts_[2];
};

sim::Kernel* g_kernel;

// Arguments: rate, latency setting and the period they give.
void Periods(benchmark::internal::Benchmark* b) {
    b->ArgNames({"rate", "latency", "frames"});
    b->Args({kRate, 2, 64});
    b->Args({kRate, 6, 256});
    b->Args({192000, 8, 2048});
}

void ProcessPeriod(benchmark::State& state) {
    auto* adapter = new (NonPagedPool, POOL_TAG_PORTCLASS) BenchAdapter;
    if (!adapter->Prepare(*g_kernel, ULONG(state.range(0)), ULONG(state.range(1)))) {
        state.SkipWithError("adapter set-up failed");
        adapter->Teardown(*g_kernel);
        return;
    }
    const ULONG frames = adapter->GetPeriodFrames();
    if (frames != ULONG(state.range(2))) {
        state.SkipWithError("unexpected period size");
        adapter->Teardown(*g_kernel);
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(adapter->ProcessPeriod(0));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PeriodBytes(frames));
    // Time per period in percent of the period's duration at the case's rate.
    const double rate = double(state.range(0));
    state.counters["percent_of_period"] = benchmark::Counter(
        double(frames) / rate / 100,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    adapter->Teardown(*g_kernel);
}

// The same bytes as stereo-half copies between two period halves: one per
// pass over both channels and one per stream, so the data stays as close to
// the processor as the mixer's does.
void Memcpy(benchmark::State& state) {
    const ULONG frames = ULONG(state.range(2));
    const size_t half = size_t(frames) * kFrameBytes;
    // Destination 1 KiB further into its page than the source: this host's
    // memcpy is many times slower between equal page offsets.
    constexpr size_t kSkew = 1024;
    std::vector<UCHAR> from(half, 0x5A), to(half + kSkew);
    for (auto _ : state) {
        // Clobbered after every copy: none may be merged with or dropped for another.
        for (ULONG pass = 0; pass < kPassesPerChannel + 2; pass++) {
            std::memcpy(to.data() + kSkew, from.data(), half);
            benchmark::ClobberMemory();
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PeriodBytes(frames));
}

} // namespace

BENCHMARK(Memcpy)->Apply(Periods);
BENCHMARK(ProcessPeriod)->Apply(Periods);

// The adapter allocates from pool and its ASIO clients live in simulated
// processes, so the benchmarks run inside a machine.
int main(int argc, char** argv) {
    sim::Scheduler scheduler;
    sim::Kernel kernel(scheduler);
    g_kernel = &kernel;
    return bench::RunWithMemcpyRatios(argc, argv);
}
