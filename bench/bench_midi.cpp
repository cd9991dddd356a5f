// The USB-MIDI path's two costs: the packetizer cutting a MIDI byte stream
// into event packets (next to a memcpy of the same bytes), and one 200 us
// poll of the bulk transport on the machine, with a packet to send and idle.
#include <benchmark/benchmark.h>

#include "core/AdapterCommon.h"
#include "filters/UsbMidiPacketizer.h"
#include "usb/UsbDevice.h"

#include <sim/Kernel.h>
#include <sim/Scheduler.h>
#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

sim::Kernel* g_kernel = nullptr;

// An adapter whose output queue always takes the packet.
class CountingAdapter : public AdapterCommon {
public:
    CountingAdapter() : AdapterCommon(nullptr) {}
    STDMETHODIMP_(BOOLEAN) IsMidiOutIdle() override { return TRUE; }
    STDMETHODIMP_(BOOLEAN) QueueMidiOut(ULONG packet) override {
        last = packet;
        ++packets;
        return TRUE;
    }
    ULONG last = 0;
    uint64_t packets = 0;
};

// A mixed stream: notes with running status, controllers, real-time bytes
// and a SysEx now and then.
std::vector<UCHAR> MidiStream(size_t bytes) {
    std::mt19937 random(3);
    std::vector<UCHAR> out;
    while (out.size() < bytes) {
        const uint32_t pick = random() % 10;
        if (pick < 6) {
            out.insert(out.end(), {0x90, UCHAR(random() % 128), UCHAR(random() % 128),
                                   UCHAR(random() % 128), UCHAR(random() % 128)});
        } else if (pick < 8) {
            out.insert(out.end(), {0xB3, UCHAR(random() % 120), UCHAR(random() % 128)});
        } else if (pick < 9) {
            out.push_back(0xF8);
        } else {
            out.push_back(0xF0);
            for (int i = 0; i < 40; ++i)
                out.push_back(UCHAR(random() % 128));
            out.push_back(0xF7);
        }
    }
    out.resize(bytes);
    return out;
}

void Packetizer(benchmark::State& state) {
    const std::vector<UCHAR> bytes = MidiStream(size_t(state.range(0)));
    CountingAdapter adapter;
    UsbMidiPacketizer packetizer;
    packetizer.Reset();
    for (auto _ : state) {
        ULONG count = ULONG(bytes.size());
        packetizer.Write(&adapter, 0, bytes.data(), &count);
        benchmark::DoNotOptimize(adapter.last);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    state.counters["packets_per_byte"] =
        double(adapter.packets) / double(state.iterations() * state.range(0));
    adapter.NonDelegatingAddRef(); // lives on the stack: never released to 0
}
BENCHMARK(Packetizer)->Arg(4096);

void Memcpy(benchmark::State& state) {
    const std::vector<UCHAR> from = MidiStream(size_t(state.range(0)));
    std::vector<UCHAR> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(Memcpy)->Arg(4096);

// The driver's USB device over the virtual device on the machine's bus,
// with the MIDI OUT transport polling.
class PollingDevice {
public:
    explicit PollingDevice(sim::Kernel& kernel) : kernel_(kernel), bus_(kernel) {
        port_ = bus_.Plug(device_);
        driver_ = kernel.CreateDriverObject(u"\\Driver\\VDABENCH");
        IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        usb_ = new (NonPagedPool, POOL_TAG_DRIVER) UsbDevice(fdo_, port_->Pdo(), lower_, nullptr);
        ok_ = NT_SUCCESS(usb_->Init()) && NT_SUCCESS(usb_->CreateMidiOut()) &&
              NT_SUCCESS(usb_->StartMidiOut());
    }
    ~PollingDevice() {
        delete usb_;
        IoDetachDevice(lower_);
        IoDeleteDevice(fdo_);
        port_->Unplug();
        kernel_.DeleteDriverObject(driver_);
    }
    bool Ok() const { return ok_; }
    UsbDevice& Usb() { return *usb_; }
    size_t Received() const { return device_.MidiReceived().size(); }

private:
    sim::Kernel& kernel_;
    vdev::VirtualUac2Device device_;
    sim::UsbBus bus_;
    sim::UsbDevicePort* port_ = nullptr;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    UsbDevice* usb_ = nullptr;
    bool ok_ = false;
};

constexpr sim::TimeNs kPoll = 200 * sim::kMicrosecond;

// One poll: the timer's DPC takes the packet, the bulk OUT transfer goes to
// the device and completes (range 1), or finds the queue empty (range 0).
void MidiOutPoll(benchmark::State& state) {
    PollingDevice device(*g_kernel);
    if (!device.Ok()) {
        state.SkipWithError("the device did not start");
        return;
    }
    const bool send = state.range(0) != 0;
    g_kernel->Clock().RunFor(2 * sim::kMillisecond); // past the first, longer wait
    for (auto _ : state) {
        // As the render stream does: a packet only once the last has gone.
        if (send && device.Usb().IsMidiOutQueueEmpty())
            device.Usb().QueueMidiOutEvent(0x00403C19);
        g_kernel->Clock().RunFor(kPoll);
    }
    state.counters["simulated_s_per_s"] =
        benchmark::Counter(double(state.iterations()) * 200e-6, benchmark::Counter::kIsRate);
    g_kernel->Clock().RunFor(sim::kMillisecond); // the last transfer completes
    device.Usb().StopMidiOut();
    if (send && device.Received() == 0)
        state.SkipWithError("no packet reached the device");
}
BENCHMARK(MidiOutPoll)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char** argv) {
    sim::Scheduler scheduler;
    sim::Kernel kernel(scheduler);
    g_kernel = &kernel;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return EXIT_FAILURE;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
