// Ring::Write followed by Ring::Read on the engine's 819200-byte ring, next to
// two memcpy calls moving the same bytes through a buffer of the same size.
#include <benchmark/benchmark.h>

#include "MemcpyRatio.h"

#include "usb/Ring.h"

#include <sim/Kernel.h>
#include <sim/Scheduler.h>

#include <cstring>
#include <vector>

namespace {

constexpr ULONG RING_HALF = 409600; // the engine allocates its rings with this
constexpr ULONG RING_BYTES = 2 * RING_HALF;

// Chunk sizes: one 1 ms packet of 48 kHz stereo, one 2048-frame period, half the ring.
void Chunks(benchmark::internal::Benchmark* b) {
    for (int bytes : {384, 16384, int(RING_HALF)})
        b->Arg(bytes);
}

void RingWriteRead(benchmark::State& state) {
    const ULONG chunk = ULONG(state.range(0));
    std::vector<UCHAR> in(chunk, 0x5A), out(chunk);
    Ring ring;
    if (ring.Allocate(RING_HALF) != RING_SUCCESS) {
        state.SkipWithError("ring allocation failed");
        return;
    }
    for (auto _ : state) {
        if (ring.Write(in.data(), chunk) != RING_SUCCESS ||
            ring.Read(out.data(), chunk) != RING_SUCCESS) {
            state.SkipWithError("ring refused a chunk");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}

// The same traffic without the ring's bookkeeping: in at an advancing
// position, straight out again, wrapping like the ring does.
void Memcpy(benchmark::State& state) {
    const ULONG chunk = ULONG(state.range(0));
    std::vector<UCHAR> in(chunk, 0x5A), out(chunk), buffer(RING_BYTES);
    ULONG position = 0;
    for (auto _ : state) {
        ULONG first = chunk < RING_BYTES - position ? chunk : RING_BYTES - position;
        // Clobbered after every copy: none may be merged with or dropped for another.
        std::memcpy(buffer.data() + position, in.data(), first);
        benchmark::ClobberMemory();
        std::memcpy(buffer.data(), in.data() + first, chunk - first);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), buffer.data() + position, first);
        benchmark::ClobberMemory();
        std::memcpy(out.data() + first, buffer.data(), chunk - first);
        benchmark::ClobberMemory();
        position = (position + chunk) % RING_BYTES;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chunk);
}

} // namespace

BENCHMARK(Memcpy)->Apply(Chunks);
BENCHMARK(RingWriteRead)->Apply(Chunks);

// The ring allocates from pool, so the benchmarks run inside a machine: the
// scheduler makes this thread a simulated one, on which the kernel lives.
int main(int argc, char** argv) {
    sim::Scheduler scheduler;
    sim::Kernel kernel(scheduler);
    return bench::RunWithMemcpyRatios(argc, argv);
}
