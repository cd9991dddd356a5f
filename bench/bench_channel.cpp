// Channel::Copy and Channel::Mix of one channel of an interleaved stereo
// period (stride 2 on both sides, as in the driver's buffers), at the
// smallest period (64 frames) and the largest (2048), next to a memcpy of the
// same sample bytes between the same buffers.
#include <benchmark/benchmark.h>

#include "MemcpyRatio.h"

#include "usb/Channel.h"

#include <cstring>
#include <vector>

namespace {

constexpr LONG STRIDE = 2;
// The destination sits this far further into its page than the source: a
// copy between equal page offsets is many times slower on some hosts, for
// memcpy and the channel loops alike.
constexpr size_t SKEW_SAMPLES = 1024 / sizeof(LONG);

struct Period {
    explicit Period(ULONG frames)
        : frames(frames), storage(2 * size_t(frames) * STRIDE + SKEW_SAMPLES) {
        // A loud signal of both signs, so that mixing saturates now and then.
        for (size_t i = 0; i < storage.size(); i++)
            storage[i] = LONG(ULONG(i) * 0x9E3779B1u);
    }
    LONG* SourceSamples() { return storage.data(); }
    LONG* DestinationSamples() { return storage.data() + size_t(frames) * STRIDE + SKEW_SAMPLES; }
    Channel Source() { return {SourceSamples(), STRIDE}; }
    Channel Destination() { return {DestinationSamples(), STRIDE}; }
    int64_t ChannelBytes() const { return int64_t(frames) * int64_t(sizeof(LONG)); }

    const ULONG frames;
    std::vector<LONG> storage;
};

void ChannelCopy(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Channel::Copy(period.Destination(), period.Source(), period.frames));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * period.ChannelBytes());
}

void ChannelMix(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            Channel::Mix(period.Destination(), period.Source(), period.frames));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * period.ChannelBytes());
}

void Memcpy(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    for (auto _ : state) {
        std::memcpy(period.DestinationSamples(), period.SourceSamples(),
                    size_t(period.ChannelBytes()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * period.ChannelBytes());
}

} // namespace

BENCHMARK(Memcpy)->Arg(64)->Arg(2048);
BENCHMARK(ChannelCopy)->Arg(64)->Arg(2048);
BENCHMARK(ChannelMix)->Arg(64)->Arg(2048);

int main(int argc, char** argv) {
    return bench::RunWithMemcpyRatios(argc, argv);
}
