// Channel's copy and mix at the smallest period (64 frames) and the largest
// (2048), next to a memcpy of the same sample bytes between the same buffers:
// one channel of an interleaved stereo period (stride 2 on both sides), and
// the pair forms the period uses, both channels at once: whole interleaved
// frames with the meters' peaks and without, and the ASIO clients' planar
// channels mixed into or copied out of interleaved frames.
#include <benchmark/benchmark.h>

#include "MemcpyRatio.h"

#include "usb/Channel.h"

#include <cstring>
#include <vector>

namespace {

// The destination sits this far further into its page than the source: a
// copy between equal page offsets is many times slower on some hosts, for
// memcpy and the channel loops alike.
constexpr size_t SKEW_SAMPLES = 1024 / sizeof(LONG);

// The source's samples, then the destination's, each room for a stereo
// period; the pair's channels are laid out in either as interleaved frames or
// as two planar channels one after the other.
struct Period {
    explicit Period(ULONG frames) : frames(frames), storage(4 * size_t(frames) + SKEW_SAMPLES) {
        // A loud signal of both signs, so that mixing saturates now and then.
        for (size_t i = 0; i < storage.size(); i++)
            storage[i] = LONG(ULONG(i) * 0x9E3779B1u);
    }
    LONG* SourceSamples() { return storage.data(); }
    LONG* DestinationSamples() { return storage.data() + 2 * size_t(frames) + SKEW_SAMPLES; }

    void Frames(LONG* samples, Channel pair[2]) {
        pair[0] = {samples, 2}, pair[1] = {samples + 1, 2};
    }
    void Planar(LONG* samples, Channel pair[2]) {
        pair[0] = {samples, 1}, pair[1] = {samples + frames, 1};
    }

    const ULONG frames;
    std::vector<LONG> storage;
};

// Arguments: frames, and the channels moved (the useful bytes).
int64_t Bytes(const benchmark::State& state) {
    return state.range(0) * state.range(1) * int64_t(sizeof(LONG));
}

void Single(benchmark::internal::Benchmark* b) {
    b->ArgNames({"frames", "channels"})->Args({64, 1})->Args({2048, 1});
}

void Pair(benchmark::internal::Benchmark* b) {
    b->ArgNames({"frames", "channels"})->Args({64, 2})->Args({2048, 2});
}

template <LONG (*Operation)(Channel, Channel, ULONG)> void OneChannel(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    const Channel to = {period.DestinationSamples(), 2}, from = {period.SourceSamples(), 2};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Operation(to, from, period.frames));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Bytes(state));
}

// Layouts: false for interleaved frames, true for planar channels.
template <void (*Operation)(const Channel*, const Channel*, ULONG, LONG*), bool PlanarTo,
          bool PlanarFrom, bool Peaks>
void BothChannels(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    Channel to[2], from[2];
    PlanarTo ? period.Planar(period.DestinationSamples(), to)
             : period.Frames(period.DestinationSamples(), to);
    PlanarFrom ? period.Planar(period.SourceSamples(), from)
               : period.Frames(period.SourceSamples(), from);
    LONG peaks[2];
    for (auto _ : state) {
        Operation(to, from, period.frames, Peaks ? peaks : nullptr);
        benchmark::DoNotOptimize(peaks);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Bytes(state));
}

void Memcpy(benchmark::State& state) {
    Period period(ULONG(state.range(0)));
    for (auto _ : state) {
        std::memcpy(period.DestinationSamples(), period.SourceSamples(), size_t(Bytes(state)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * Bytes(state));
}

void ChannelCopy(benchmark::State& state) {
    OneChannel<Channel::Copy>(state);
}
void ChannelMix(benchmark::State& state) {
    OneChannel<Channel::Mix>(state);
}
// Whole frames with both peaks: the routes the meters show.
void ChannelCopyPair(benchmark::State& state) {
    BothChannels<Channel::CopyPair, false, false, true>(state);
}
void ChannelMixPair(benchmark::State& state) {
    BothChannels<Channel::MixPair, false, false, true>(state);
}
// Whole frames without peaks: the loopbacks.
void ChannelCopyPairNoPeaks(benchmark::State& state) {
    BothChannels<Channel::CopyPair, false, false, false>(state);
}
void ChannelMixPairNoPeaks(benchmark::State& state) {
    BothChannels<Channel::MixPair, false, false, false>(state);
}
// An ASIO client's planar outputs mixed into the frames, and the frames
// copied out to its planar inputs.
void ChannelMixPairFromPlanar(benchmark::State& state) {
    BothChannels<Channel::MixPair, false, true, false>(state);
}
void ChannelCopyPairToPlanar(benchmark::State& state) {
    BothChannels<Channel::CopyPair, true, false, false>(state);
}

} // namespace

BENCHMARK(Memcpy)->Apply(Single)->Apply(Pair);
BENCHMARK(ChannelCopy)->Apply(Single);
BENCHMARK(ChannelMix)->Apply(Single);
BENCHMARK(ChannelCopyPair)->Apply(Pair);
BENCHMARK(ChannelMixPair)->Apply(Pair);
BENCHMARK(ChannelCopyPairNoPeaks)->Apply(Pair);
BENCHMARK(ChannelMixPairNoPeaks)->Apply(Pair);
BENCHMARK(ChannelMixPairFromPlanar)->Apply(Pair);
BENCHMARK(ChannelCopyPairToPlanar)->Apply(Pair);

int main(int argc, char** argv) {
    return bench::RunWithMemcpyRatios(argc, argv);
}
