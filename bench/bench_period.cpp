// One period of the adapter's mixer as the engine runs it, with a wave render
// and a wave capture stream running and two ASIO clients, next to memcpys of
// as many bytes as the period moves.
#include <benchmark/benchmark.h>

#include "MemcpyRatio.h"

#include "core/AdapterVda.h"
#include "filters/MiniportWave.h"
#include "support/StateFolder.h"

#include <sim/Kernel.h>
#include <sim/PcmFormat.h>
#include <sim/RegistryHive.h>
#include <sim/Scheduler.h>
#include <sim/SystemCalls.h>
#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kRate = 44100;
constexpr ULONG kEngineFrameBytes = 8;
constexpr ULONG kSlotBytes = AsioClientList::LARGEST_PERIOD_FRAMES * sizeof(LONG);

// Single-channel passes over the period that ProcessPeriod makes per channel
// with the default switches and two ASIO clients: clear and two client mixes
// of the ASIO mix; clears of the wave and ASIO capture; input to wave and to
// ASIO; clear of the device output, wave and ASIO mix into it; two client
// input copies.
constexpr ULONG kPassesPerChannel = 13;
// Plus what the two streams move: each widens or narrows one stereo half
// between its buffer and the adapter's.
constexpr ULONG PeriodBytes(ULONG frames) {
    return 2 * kPassesPerChannel * frames * sizeof(LONG) + 2 * frames * kEngineFrameBytes;
}

// The port's part in a period: the notification reads the stream's position,
// as the port's service routine does.
class BenchPort : public IPortWaveCyclic {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN, PUNKNOWN, PRESOURCELIST) override {
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(void) Notify(PSERVICEGROUP) override {
        ULONG position = 0;
        for (PMINIPORTWAVECYCLICSTREAM stream : streams)
            if (stream)
                stream->GetPosition(&position);
        benchmark::DoNotOptimize(position);
    }

    PMINIPORTWAVECYCLICSTREAM streams[2]{};
};

// A stream as the port opens and runs it.
struct Stream {
    PMINIPORTWAVECYCLICSTREAM stream = nullptr;
    PDMACHANNEL dma = nullptr;
    PSERVICEGROUP group = nullptr;
};

// An ASIO host registered, mapped, with both channels of both directions set
// in both halves and running.
struct Host {
    PEPROCESS process = nullptr;
    FILE_OBJECT file{};
    HANDLE event = nullptr;
};

NTSTATUS NotAdded(PDRIVER_OBJECT, PDEVICE_OBJECT) {
    return STATUS_UNSUCCESSFUL;
}
NTSTATUS NeverStarted(PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
    return STATUS_UNSUCCESSFUL;
}

// The adapter started on the virtual device as StartDevice starts it, its
// wave miniport with a render and a capture stream running, and two ASIO
// hosts: the period the engine runs, called by the benchmark in its place.
class Rig {
public:
    explicit Rig(sim::Kernel& kernel) : kernel_(kernel), bus_(kernel) {}

    bool Start(ULONG rate, ULONG latencySetting) {
        port_ = bus_.Plug(device_);
        driver_ = kernel_.CreateDriverObject(u"\\Driver\\VDABENCH");
        PcInitializeAdapterDriver(driver_, nullptr, NotAdded);
        if (!port_ || PcAddAdapterDevice(driver_, port_->Pdo(), NeverStarted, 1,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE) != STATUS_SUCCESS)
            return false;
        fdo_ = port_->Pdo()->AttachedDevice;
        adapter_ = new (NonPagedPool, POOL_TAG_PORTCLASS) AdapterVda(nullptr);
        adapter_->NonDelegatingAddRef();
        IAdapterCommon* common = adapter_;
        if (!NT_SUCCESS(common->Init(nullptr, fdo_)))
            return false;
        // As the control panel sets them through the property set.
        common->RequestSampleRate(rate, 0);
        if (common->GetSampleRate() != rate || !common->ChangeLatency(latencySetting, 0))
            return false;

        if (!NT_SUCCESS(
                CreateMiniportWave(&unknown_, CLSID_PortWaveCyclic, nullptr, NonPagedPool)) ||
            !NT_SUCCESS(unknown_->QueryInterface(IID_IMiniportWaveCyclic,
                                                 reinterpret_cast<PVOID*>(&miniport_))) ||
            !NT_SUCCESS(miniport_->Init(common, nullptr, &wavePort_)))
            return false;
        auto format = sim::PcmFormat(rate, 24);
        for (ULONG i = 0; i < 2; i++) {
            const BOOLEAN capture = i == 1;
            Stream& s = streams_[i];
            if (!NT_SUCCESS(miniport_->NewStream(&s.stream, nullptr, NonPagedPool, capture ? 2 : 0,
                                                 capture, reinterpret_cast<PKSDATAFORMAT>(&format),
                                                 &s.dma, &s.group)))
                return false;
            wavePort_.streams[i] = s.stream;
            for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
                if (!NT_SUCCESS(s.stream->SetState(state)))
                    return false;
        }
        for (Host& host : hosts_)
            if (!Connect(host))
                return false;
        return true;
    }

    // As the engine's playback completion runs it, under its lock at
    // dispatch level.
    ULONG Period() {
        KIRQL irql;
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        adapter_->ResetMixCounts(0, 0);
        const ULONG half = adapter_->ProcessPeriod(0);
        KeLowerIrql(irql);
        return half;
    }

    ULONG Frames() { return adapter_->GetPeriodFrames(); }

    // The streams stopped and closed as the port does, the hosts' processes
    // ended, the adapter released and the device removed.
    ~Rig() {
        for (Stream& s : streams_) {
            if (s.stream)
                s.stream->SetState(KSSTATE_STOP);
            if (s.group)
                s.group->Release();
            if (s.dma)
                s.dma->Release();
            if (s.stream)
                s.stream->Release();
        }
        if (miniport_)
            miniport_->Release();
        if (unknown_)
            unknown_->Release();
        for (Host& host : hosts_)
            if (host.process)
                kernel_.CloseProcess(host.process);
        if (adapter_)
            static_cast<IAdapterCommon*>(adapter_)->Release();
        if (fdo_)
            sim::SendSynchronousRequest(fdo_, {IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE});
        if (port_)
            port_->Unplug();
        if (driver_)
            kernel_.DeleteDriverObject(driver_);
    }

private:
    bool Connect(Host& host) {
        IAdapterCommon* common = adapter_;
        host.process = kernel_.CreateProcess("asio host");
        sim::ProcessScope scope(host.process);
        if (sim::SysCreateEvent(&host.event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE) !=
                STATUS_SUCCESS ||
            !common->SetClientEvent(1, 2, host.event, &host.file))
            return false;
        ControlValue value{};
        common->MapAsioSharedRegion(1, &value, &host.file);
        if (!value.AsioShared.UserAddress)
            return false;
        for (ULONG slot = 0; slot < 8; slot++)
            if (common->SetAsioClientChannel(&host.file, slot / 4, slot / 2 % 2, slot % 2, 1,
                                             value.AsioShared.UserAddress + slot * kSlotBytes) !=
                STATUS_SUCCESS)
                return false;
        return common->RunAsioClient(&host.file, 3, 3, 1) == STATUS_SUCCESS;
    }

    sim::Kernel& kernel_;
    vdev::VirtualUac2Device device_;
    sim::UsbBus bus_;
    sim::UsbDevicePort* port_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    AdapterVda* adapter_ = nullptr;
    BenchPort wavePort_;
    PUNKNOWN unknown_ = nullptr;
    PMINIPORTWAVECYCLIC miniport_ = nullptr;
    Stream streams_[2];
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
    Rig rig(*g_kernel);
    if (!rig.Start(ULONG(state.range(0)), ULONG(state.range(1)))) {
        state.SkipWithError("the adapter, its streams or its ASIO hosts did not start");
        return;
    }
    const ULONG frames = rig.Frames();
    if (frames != ULONG(state.range(2))) {
        state.SkipWithError("unexpected period size");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.Period());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PeriodBytes(frames));
    // Time per period in percent of the period's duration at the case's rate.
    const double rate = double(state.range(0));
    state.counters["percent_of_period"] = benchmark::Counter(
        double(frames) / rate / 100,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The same bytes as stereo-half copies between two period halves: one per
// pass over both channels and one per stream, so the data stays as close to
// the processor as the mixer's does.
void Memcpy(benchmark::State& state) {
    const ULONG frames = ULONG(state.range(2));
    const size_t half = size_t(frames) * kEngineFrameBytes;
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

// The adapter allocates from pool, reads its settings from the registry,
// talks to the device over the machine's bus and its ASIO clients live in
// simulated processes, so the benchmarks run inside a machine.
int main(int argc, char** argv) {
    sim::Scheduler scheduler;
    sim::Kernel kernel(scheduler);
    StateFolder state;
    sim::RegistryHive hive(state.Path());
    g_kernel = &kernel;
    return bench::RunWithMemcpyRatios(argc, argv);
}
