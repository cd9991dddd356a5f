// The machine's cost per timed event and per thread wake-up in virtual time: a
// simulated hour of streaming is about 15 million short events.
#include <benchmark/benchmark.h>

#include <sim/Kernel.h>
#include <wdm.h>

#include <vector>

namespace {

void CountRun(void* ran) {
    ++*static_cast<int64_t*>(ran);
}

// Timed events 125 us apart, each a std::function or (`plain`) a plain routine
// and its context: the path of the kernel's timers and DPCs and of the USB
// host controller's transfers, which allocates nothing per event.
void RunTimedEvents(benchmark::State& state, bool plain) {
    sim::Scheduler clock;
    const int64_t batch = state.range(0);
    int64_t ran = 0;
    for (auto _ : state) {
        const sim::TimeNs start = clock.Now();
        for (int64_t i = 0; i < batch; ++i) {
            const sim::TimeNs at = start + i * 125 * sim::kMicrosecond;
            if (plain)
                clock.ScheduleAt(at, CountRun, &ran);
            else
                clock.ScheduleAt(at, [&ran] { ++ran; });
        }
        clock.RunFor(batch * 125 * sim::kMicrosecond);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(ran);
}

void BM_TimedEvents(benchmark::State& state) {
    RunTimedEvents(state, false);
}
BENCHMARK(BM_TimedEvents)->Arg(100000)->UseRealTime();

void BM_TimedRoutines(benchmark::State& state) {
    RunTimedEvents(state, true);
}
BENCHMARK(BM_TimedRoutines)->Arg(100000)->UseRealTime();

// Events that schedule their own follow-up as they run, eight chains with
// periods from 125 to 300 us: the path of a one-shot timer re-armed from its
// DPC and of a transfer scheduled from the completion before it.
struct Chain {
    sim::Scheduler* clock;
    sim::TimeNs period;
    int64_t* ran;
};

void RunChain(void* context) {
    auto& chain = *static_cast<Chain*>(context);
    ++*chain.ran;
    chain.clock->ScheduleAt(chain.clock->Now() + chain.period, RunChain, &chain);
}

void BM_ChainedRoutines(benchmark::State& state) {
    sim::Scheduler clock;
    int64_t ran = 0;
    std::vector<Chain> chains;
    for (int i = 0; i < 8; ++i)
        chains.push_back({&clock, (125 + 25 * i) * sim::kMicrosecond, &ran});
    for (Chain& chain : chains)
        clock.ScheduleAt(clock.Now() + chain.period, RunChain, &chain);
    for (auto _ : state)
        clock.RunFor(100 * sim::kMillisecond);
    state.SetItemsProcessed(ran);
}
BENCHMARK(BM_ChainedRoutines)->UseRealTime();

// Time-outs scheduled and cancelled before they are due, as a wait's time-out
// that its event beats, among up to a thousand pending events.
void BM_CancelledEvents(benchmark::State& state) {
    sim::Scheduler clock;
    int64_t ran = 0;
    int64_t cancelled = 0;
    for (auto _ : state) {
        const sim::TimeNs start = clock.Now();
        for (int i = 0; i < 1000; ++i) {
            const auto timeout = clock.ScheduleAt(start + sim::kSecond, CountRun, &ran);
            clock.ScheduleAt(start + i * sim::kMicrosecond, CountRun, &ran);
            cancelled += clock.Cancel(timeout);
        }
        clock.RunFor(sim::kMillisecond);
    }
    benchmark::DoNotOptimize(ran);
    state.SetItemsProcessed(cancelled);
}
BENCHMARK(BM_CancelledEvents)->UseRealTime();

struct Waker {
    KEVENT event;
    KTIMER timer;
    KDPC dpc;
};

VOID Wake(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(&static_cast<Waker*>(context)->event, IO_NO_INCREMENT, FALSE);
}

// Threads woken every millisecond by timer DPCs: one simulated second per iteration.
void BM_TimerWakeups(benchmark::State& state) {
    sim::Scheduler clock;
    sim::Kernel kernel(clock);
    const int threads = int(state.range(0));
    std::vector<Waker> wakers(threads);
    int64_t wakeups = 0;
    for (auto _ : state) {
        const sim::TimeNs end = clock.Now() + sim::kSecond;
        std::vector<sim::SimThread*> running;
        for (Waker& w : wakers) {
            KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
            KeInitializeTimer(&w.timer);
            KeInitializeDpc(&w.dpc, Wake, &w);
            LARGE_INTEGER due;
            due.QuadPart = -10000;
            KeSetTimerEx(&w.timer, due, 1, &w.dpc);
            running.push_back(clock.StartThread("waiter", [&] {
                while (clock.Now() < end) {
                    KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, nullptr);
                    ++wakeups;
                }
            }));
        }
        for (sim::SimThread* t : running)
            clock.Join(t);
        for (Waker& w : wakers)
            KeCancelTimer(&w.timer);
        KeFlushQueuedDpcs();
    }
    state.SetItemsProcessed(wakeups);
    state.counters["simulated_s_per_s"] =
        benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimerWakeups)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two spin locks taken nested and released, as the engine's period takes its
// lock and then the client list's: the verifier's IRQL and ownership checks
// and the lock order, known after the first pass, checked at every pass.
void BM_NestedSpinLocks(benchmark::State& state) {
    sim::Scheduler clock;
    sim::Kernel kernel(clock);
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    for (auto _ : state) {
        const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&outer);
        KeAcquireSpinLockAtDpcLevel(&inner);
        KeReleaseSpinLockFromDpcLevel(&inner);
        KeReleaseSpinLock(&outer, irql);
    }
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_NestedSpinLocks);

// A kernel's first pool blocks, as a driver start allocates them (three
// 128 KiB buffers, a 1.6 MB and two 800 KB rings, a hundred small objects),
// each with its own pages and guard pages, then the kernel's end releasing
// them: the fixed cost of the special pool in every run.
void BM_FirstPoolBlocks(benchmark::State& state) {
    constexpr ULONG kTag = 0x68636E42; // 'Bnch'
    sim::Scheduler clock;
    std::vector<SIZE_T> sizes = {131072, 131072, 131072, 1638400, 819200, 819200};
    sizes.resize(sizes.size() + 100, 256);
    for (auto _ : state) {
        sim::Kernel kernel(clock);
        std::vector<PVOID> blocks;
        for (SIZE_T size : sizes)
            blocks.push_back(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTag));
        for (PVOID block : blocks)
            ExFreePoolWithTag(block, kTag);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(sizes.size()));
}
BENCHMARK(BM_FirstPoolBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
