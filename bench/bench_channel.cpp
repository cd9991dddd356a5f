// Channel::Copy and Channel::Mix on one channel of an interleaved stereo
// period, next to a memcpy of the same sample bytes.
#include <benchmark/benchmark.h>

#include "usb/Channel.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG FRAMES = 2048;
constexpr LONG STRIDE = 2;
constexpr size_t CHANNEL_BYTES = FRAMES * sizeof(LONG);

struct Period {
    std::vector<LONG> source = std::vector<LONG>(FRAMES * STRIDE);
    std::vector<LONG> destination = std::vector<LONG>(FRAMES * STRIDE);

    Period() {
        // A loud signal of both signs, so that mixing saturates now and then.
        for (size_t i = 0; i < source.size(); i++)
            source[i] = LONG(ULONG(i) * 0x9E3779B1u);
    }
    Channel Source() { return {source.data(), STRIDE}; }
    Channel Destination() { return {destination.data(), STRIDE}; }
};

void ChannelCopy(benchmark::State& state) {
    Period period;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Channel::Copy(period.Destination(), period.Source(), FRAMES));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHANNEL_BYTES);
}

void ChannelMix(benchmark::State& state) {
    Period period;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Channel::Mix(period.Destination(), period.Source(), FRAMES));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHANNEL_BYTES);
}

void Memcpy(benchmark::State& state) {
    Period period;
    for (auto _ : state) {
        std::memcpy(period.destination.data(), period.source.data(), CHANNEL_BYTES);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * CHANNEL_BYTES);
}

} // namespace

BENCHMARK(Memcpy);
BENCHMARK(ChannelCopy);
BENCHMARK(ChannelMix);
