/*
 * Drives kernel timers and DPCs with a simulated clock and compares exact expiry times. A timer is
 * initialised, set with a relative or absolute due time, and then observed through a wait or
 * through a DPC that records when it ran. Timers and DPCs are locals referred to by address, so
 * they are cancelled, expired or flushed before leaving scope. The last test runs a whole rig of
 * timers and waiting threads twice and expects identical traces.
 */
#include "support/KernelTest.h"

#include <wdm.h>

#include <string>
#include <vector>

using namespace sim;

namespace {

using TimerTest = KernelTest;

// Both vectors grow together, one entry per DPC run, so the same index describes the same run.
struct DpcLog {
    std::vector<TimeNs> times;
    std::vector<LONGLONG> systemTimes; // from SystemArgument1/2, as a timer queues its DPC
};

// Logs the run and checks the context every DPC should have: DISPATCH_LEVEL on an interrupt
// thread. The context holds only the log, so the clock is reached through the current kernel.
VOID LogDpc(PKDPC, PVOID context, PVOID argument1, PVOID argument2) {
    auto* log = static_cast<DpcLog*>(context);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(CurrentThread()->IsInterrupt());
    log->times.push_back(Kernel::Current("test").Clock().Now());
    LARGE_INTEGER systemTime;
    // The 64-bit system time arrives as two 32-bit halves, low in the first argument and high in
    // the second. With 0x1234 and null, the result is 0x1234.
    systemTime.LowPart = ULONG(reinterpret_cast<ULONG_PTR>(argument1));
    systemTime.HighPart = LONG(reinterpret_cast<ULONG_PTR>(argument2));
    log->systemTimes.push_back(systemTime.QuadPart);
}

TEST_F(TimerTest, SetResetAndCancel) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due = Relative(10 * kMillisecond);
    // KeSetTimer and KeCancelTimer return whether the timer was pending, so the first set gives
    // FALSE.
    EXPECT_FALSE(KeSetTimer(&timer, due, nullptr));
    Clock().RunFor(4 * kMillisecond);
    // Setting a pending timer replaces its due time: the new one counts from 4 ms, giving 14 ms
    // rather than 10.
    EXPECT_TRUE(KeSetTimer(&timer, due, nullptr)) << "re-set while pending";
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), 14 * kMillisecond);
    EXPECT_TRUE(KeReadStateTimer(&timer)) << "a notification timer stays signalled";
    EXPECT_FALSE(KeCancelTimer(&timer)) << "already expired";

    due = Relative(5 * kMillisecond);
    EXPECT_FALSE(KeSetTimer(&timer, due, nullptr));
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting clears the signal";
    EXPECT_TRUE(KeCancelTimer(&timer));
    // The cancelled timer would have been due after 5 ms, so a time-out of 20 ms shows that it no
    // longer expires.
    LARGE_INTEGER timeout = Relative(20 * kMillisecond);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout),
              STATUS_TIMEOUT);
}

TEST_F(TimerTest, AbsoluteDueTimeAndSynchronizationTimer) {
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LARGE_INTEGER due;
    KeQuerySystemTime(&due);
    // System time counts units of 100 ns, so 70000 of them make 7 ms; being positive, the value is
    // an absolute time.
    due.QuadPart += 70000; // 7 ms
    KeSetTimer(&timer, due, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), 7 * kMillisecond);
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "the wait consumed the signal";
}

TEST_F(TimerTest, PeriodicTimerQueuesItsDpcEveryPeriodUntilCancelled) {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LogDpc, &log);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER start;
    KeQuerySystemTime(&start);
    // The due time is in units of 100 ns but the period is in milliseconds, so the DPC is due at 5
    // ms and every 5 ms after that.
    KeSetTimerEx(&timer, Relative(5 * kMillisecond), 5, &dpc);
    // Covers the expiries at 5, 10, 15 and 20 ms and stops before the one at 25.
    Clock().RunFor(22 * kMillisecond);
    // A periodic timer is still pending after it has expired, so the cancel returns TRUE.
    EXPECT_TRUE(KeCancelTimer(&timer));
    // Long enough for several more periods, to show that none of them queues the DPC again.
    Clock().RunFor(20 * kMillisecond);
    const std::vector<TimeNs> expected = {5 * kMillisecond, 10 * kMillisecond, 15 * kMillisecond,
                                          20 * kMillisecond};
    EXPECT_EQ(log.times, expected);
    ASSERT_EQ(log.systemTimes.size(), expected.size());
    // Each DPC receives the system time of its expiry: the one at 5 ms is 50000 units after the
    // start.
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(log.systemTimes[i], start.QuadPart + expected[i] / 100);
}

TEST_F(TimerTest, DpcQueueRemoveAndFlush) {
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LogDpc, &log);
    // Queuing does not run the DPC on the spot, which leaves room to queue it twice and remove it.
    // A DPC can be in the queue only once.
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&dpc));
    Clock().RunFor(kMillisecond);
    EXPECT_TRUE(log.times.empty()) << "a removed DPC does not run";

    EXPECT_TRUE(KeInsertQueueDpc(&dpc, reinterpret_cast<PVOID>(0x1234), nullptr));
    KeFlushQueuedDpcs();
    // The clock stands at 1 ms from the RunFor above, and the flush runs the DPC without moving
    // it.
    EXPECT_EQ(log.times, std::vector<TimeNs>{kMillisecond}) << "ran, and no time passed";
    EXPECT_EQ(log.systemTimes, std::vector<LONGLONG>{0x1234});
    EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr)) << "can be queued again once it ran";
    // Runs the DPC queued by the line above while it and its log still exist.
    KeFlushQueuedDpcs();
}

// A timer's DPC comes after what its expiry made due first: a thread it woke,
// an event due at the same moment; alone, it runs at the expiry itself.
TEST_F(TimerTest, ATimersDpcComesAfterWhatItsExpiryMadeDueFirst) {
    // The expected lines give both the order and the millisecond, counted from the start of the
    // case.
    struct Case {
        const char* name;
        bool eventAtExpiry;
        bool waiter;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"alone", false, false, {"dpc@5"}},
        {"an event due at the expiry", true, false, {"event@5", "dpc@5"}},
        {"a thread the expiry wakes", false, true, {"thread@5", "dpc@5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared by the DPC, the scheduled event and the thread, so the order of the lines is the
        // order in which they ran.
        struct Trace {
            Scheduler& clock;
            TimeNs start;
            std::vector<std::string> lines;
            void Add(const char* what) {
                lines.push_back(std::string(what) + "@" +
                                std::to_string((clock.Now() - start) / kMillisecond));
            }
        } trace{Clock(), Clock().Now(), {}};
        KDPC dpc;
        KeInitializeDpc(
            &dpc,
            [](PKDPC, PVOID context, PVOID, PVOID) { static_cast<Trace*>(context)->Add("dpc"); },
            &trace);
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, Relative(5 * kMillisecond), &dpc);
        // Scheduled after the timer was set, for the same moment, and still expected before the
        // DPC: expiry queues the DPC behind what is already due.
        if (c.eventAtExpiry)
            Clock().ScheduleAt(trace.start + 5 * kMillisecond, [&] { trace.Add("event"); });
        SimThread* waiter = nullptr;
        if (c.waiter)
            waiter = Clock().StartThread("waiter", [&] {
                KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
                trace.Add("thread");
            });
        // Runs past the expiry at 5 ms, so everything has been logged before the comparison.
        Clock().RunFor(10 * kMillisecond);
        if (waiter)
            Clock().Join(waiter);
        EXPECT_EQ(trace.lines, c.expected);
    }
}

// Several threads wait on events that periodic timer DPCs set: ten simulated
// seconds, and the same trace on every run.
struct Rig {
    static constexpr int kThreads = 4;
    // One thread with the timer and DPC that wake it. The trace is shared by all workers, and the
    // index tells their lines apart.
    struct Worker {
        KEVENT event;
        KTIMER timer;
        KDPC dpc;
        std::vector<std::string>* trace;
        int index;
    };

    // Gets the worker as its context and sets only that worker's event.
    static VOID SetWorkerEvent(PKDPC, PVOID context, PVOID, PVOID) {
        KeSetEvent(&static_cast<Worker*>(context)->event, IO_NO_INCREMENT, FALSE);
    }

    // Builds a fresh scheduler and kernel on every call, so each run starts from the same state
    // and two traces can be compared line by line.
    static std::vector<std::string> Run() {
        Scheduler clock;
        Kernel kernel(clock);
        std::vector<std::string> trace;
        Worker workers[kThreads];
        std::vector<SimThread*> threads;
        for (int i = 0; i < kThreads; ++i) {
            // Refers to an element of a fixed array: the timer, the DPC and the thread keep its
            // address, so workers must not move.
            Worker& w = workers[i];
            w.trace = &trace;
            w.index = i;
            KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
            KeInitializeTimer(&w.timer);
            KeInitializeDpc(&w.dpc, SetWorkerEvent, &w);
            LARGE_INTEGER due;
            // The first expiry is at i + 1 ms, so 1, 2, 3 and 4 ms for the four workers.
            due.QuadPart = -LONGLONG(i + 1) * 10000;
            KeSetTimerEx(&w.timer, due, 2 + 3 * i, &w.dpc); // 2, 5, 8, 11 ms
            threads.push_back(clock.StartThread("worker" + std::to_string(i), [&w, &clock] {
                LARGE_INTEGER timeout;
                timeout.QuadPart = -40000; // 4 ms: some waits time out
                // The time-out guarantees that each wait returns, so the loop ends soon after 10 s
                // and the joins below complete.
                while (clock.Now() < 10 * kSecond) {
                    NTSTATUS status =
                        KeWaitForSingleObject(&w.event, Executive, KernelMode, FALSE, &timeout);
                    w.trace->push_back(std::to_string(w.index) +
                                       (status == STATUS_SUCCESS ? " set " : " timeout ") +
                                       std::to_string(clock.Now()));
                }
            }));
        }
        for (SimThread* t : threads)
            clock.Join(t);
        // The timers are periodic and would go on queuing DPCs into the workers array. They are
        // cancelled first, and the flush then runs what is already queued, before the array goes.
        for (Worker& w : workers)
            KeCancelTimer(&w.timer);
        KeFlushQueuedDpcs();
        return trace;
    }
};

TEST(TimerRig, TenSimulatedSecondsOfTimersAndWaitersGiveTheSameTraceEveryRun) {
    const std::vector<std::string> first = Rig::Run();
    // 10 s of waits of at most 4 ms, each woken every 2 to 11 ms.
    EXPECT_GT(first.size(), 4u * 10000 / 11);
    // The bounds are 40000 / 11 = 3636 lines from below and, from above, 20000 wake-ups at the
    // shortest period plus 10000 time-outs of 4 ms.
    EXPECT_LT(first.size(), 4u * 10000 / 2 + 4 * 10000 / 4);
    bool sawTimeout = false;
    for (const std::string& line : first)
        sawTimeout |= line.find("timeout") != std::string::npos;
    EXPECT_TRUE(sawTimeout);
    // The lines carry times in nanoseconds, so any difference in timing or order between the runs
    // would show.
    EXPECT_EQ(first, Rig::Run());
}

} // namespace
