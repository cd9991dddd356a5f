/*
 * Exercises the simulation's scheduler, which runs timed events and passes a single turn among the
 * threads of one machine. Each test builds its own Scheduler, and the thread that does so takes
 * part as "main". Events and other threads get to run when the current thread blocks in RunFor,
 * Wait or Join, and in virtual time this is also what moves the clock. That makes times and order
 * exact, so the virtual-time tests mostly compare whole traces, while the tests that involve the
 * host's clock or its own threads check lower bounds and outcomes.
 */
#include <gtest/gtest.h>

#include <sim/Scheduler.h>

#include <atomic>
#include <compare>
#include <functional>
#include <random>
#include <set>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

using namespace sim;

namespace {

struct TimedEvent {
    TimeNs at;
    const char* name;
};

TEST(Scheduler, EventsRunInTimeThenSchedulingOrderAtTheirTime) {
    Scheduler s;
    // Moves the clock off zero first, so that an event 5 ms in the past still has a positive time.
    s.RunFor(10 * kMillisecond);
    // Times relative to now; the negative one is in the past: it runs at the next chance.
    const TimedEvent events[] = {
        {3 * kMillisecond, "c"},
        {1 * kMillisecond, "a"},
        {3 * kMillisecond, "d"},
        {-5 * kMillisecond, "past"},
        {0, "now"},
        {2 * kMillisecond, "b"},
    };
    const TimeNs base = s.Now();
    std::vector<std::string> trace;
    for (const auto& e : events) {
        s.ScheduleAt(base + e.at, [&, e] {
            // The clock never runs backwards: the event due at -5 ms runs at base, together with
            // "now", and ahead of it because its due time is earlier.
            EXPECT_EQ(s.Now(), base + std::max<TimeNs>(e.at, 0)) << e.name;
            ASSERT_NE(CurrentThread(), nullptr);
            EXPECT_TRUE(CurrentThread()->IsInterrupt());
            EXPECT_EQ(CurrentThread()->Irql(), 2); // DISPATCH_LEVEL
            trace.push_back(e.name);
        });
    }
    s.RunFor(5 * kMillisecond);
    EXPECT_EQ(trace, (std::vector<std::string>{"past", "now", "a", "b", "c", "d"}));
    EXPECT_EQ(s.Now(), base + 5 * kMillisecond);
    // The events ran at level 2 as the interrupt thread; main must be back at its own level 0
    // afterwards.
    EXPECT_EQ(CurrentThread()->Irql(), 0);
}

TEST(Scheduler, CancelReportsWhetherTheEventWasPending) {
    Scheduler s;
    int ran = 0;
    auto first = s.ScheduleAt(kMillisecond, [&] { ++ran; });
    auto second = s.ScheduleAt(2 * kMillisecond, [&] { ran += 10; });
    EXPECT_TRUE(s.Cancel(second));
    EXPECT_FALSE(s.Cancel(second));
    s.RunFor(3 * kMillisecond);
    // The second event would have added 10, so a total of 1 shows that only the first one ran.
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(s.Cancel(first));
}

TEST(Scheduler, ACancelledOrRunEventsIdDoesNotReachTheEventThatReusesItsPlace) {
    Scheduler s;
    std::vector<std::string> trace;
    const auto ran = s.ScheduleAt(kMillisecond, [&] { trace.push_back("ran"); });
    const auto cancelled = s.ScheduleAt(kMillisecond, [&] { trace.push_back("cancelled"); });
    EXPECT_TRUE(s.Cancel(cancelled));
    s.RunFor(2 * kMillisecond);
    // Two events ended, one by running and one by cancellation, so two new ones are scheduled to
    // take up both freed places. The old ids must then fail to cancel, and both new events must
    // still run.
    s.ScheduleAt(s.Now() + kMillisecond, [&] { trace.push_back("second"); });
    s.ScheduleAt(s.Now() + kMillisecond, [&] { trace.push_back("third"); });
    EXPECT_FALSE(s.Cancel(ran));
    EXPECT_FALSE(s.Cancel(cancelled));
    s.RunFor(2 * kMillisecond);
    EXPECT_EQ(trace, (std::vector<std::string>{"ran", "second", "third"}));
}

// Callbacks that schedule follow-ups (some due at once) and cancel pending
// events, as timers, DPCs and transfers do: every event runs at its time, in
// scheduling order among equal times, and NothingElseDueNow answers for what
// is still pending, checked against a plain ordered set.
TEST(Scheduler, EventsScheduledAndCancelledByCallbacksKeepTheirOrder) {
    Scheduler s;
    // The fixed seed gives the same sequence of choices on every run, so a failure can be
    // repeated.
    std::mt19937 random(12);
    struct Pending {
        TimeNs at;
        int serial;
        Scheduler::EventId id;
        // Orders by time, then by scheduling order, which is the order the scheduler promises. The
        // id stays out of it, as it is not known until ScheduleAt returns.
        auto operator<=>(const Pending& other) const {
            return std::tie(at, serial) <=> std::tie(other.at, other.serial);
        }
    };
    std::set<Pending> pending;
    int serial = 0;
    int ran = 0;
    int cancelled = 0;
    std::function<void(TimeNs)> add = [&](TimeNs delay) {
        const Pending event{s.Now() + delay, serial++, 0};
        auto id = s.ScheduleAt(event.at, [&, event] {
            ASSERT_FALSE(pending.empty());
            // The event now running must be the smallest in the model set. Comparing serials also
            // catches a swap between events due at the same time.
            EXPECT_EQ(pending.begin()->serial, event.serial);
            EXPECT_EQ(s.Now(), event.at);
            // The running event no longer counts as pending, so it has to leave the set before
            // NothingElseDueNow is compared with it.
            pending.erase(pending.begin());
            ++ran;
            EXPECT_EQ(s.NothingElseDueNow(), pending.empty() || pending.begin()->at > s.Now());
            if (!pending.empty() && random() % 4 == 0) {
                auto victim = std::next(pending.begin(), random() % pending.size());
                EXPECT_TRUE(s.Cancel(victim->id));
                EXPECT_FALSE(s.Cancel(victim->id));
                pending.erase(victim);
                ++cancelled;
            }
            // Each event adds one to three more until 3000 have been scheduled. It cancels at most
            // one, so the chain cannot die out early; after that the remaining events drain. About
            // a third of the follow-ups are due at once.
            if (serial < 3000)
                for (int n = random() % 3; n >= 0; --n)
                    add(random() % 3 == 0 ? 0 : TimeNs(random() % 500) * kMicrosecond);
        });
        // The id is needed for later cancellation, so the event enters the set after ScheduleAt.
        // This relies on ScheduleAt never running the callback itself, even when it is due at
        // once.
        pending.insert({event.at, event.serial, id});
    };
    for (int i = 0; i < 8; ++i)
        add(TimeNs(i) * 100 * kMicrosecond);
    s.RunFor(10 * kSecond);
    EXPECT_TRUE(pending.empty());
    // Every serial number handed out must be accounted for exactly once, as run or as cancelled.
    EXPECT_EQ(ran + cancelled, serial);
    EXPECT_GE(serial, 3000);
}

// In virtual time no OS thread of the machine's own runs the events: the
// simulated thread that blocked with nothing else ready runs them, as the
// interrupt thread.
TEST(Scheduler, VirtualTimeRunsEventsOnTheThreadThatWaits) {
    Scheduler s;
    struct Seen {
        std::thread::id os;
        bool interrupt;
    };
    std::vector<Seen> seen;
    auto record = [&] {
        seen.push_back({std::this_thread::get_id(), CurrentThread()->IsInterrupt()});
    };
    s.ScheduleAt(kMillisecond, record);
    s.RunFor(2 * kMillisecond);
    std::thread::id workerOs;
    SimThread* worker = s.StartThread("worker", [&] {
        workerOs = std::this_thread::get_id();
        s.ScheduleAt(s.Now() + kMillisecond, record);
        s.RunFor(2 * kMillisecond);
    });
    s.Join(worker); // main blocks first; the worker then blocks with nothing ready
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].os, std::this_thread::get_id());
    EXPECT_EQ(seen[1].os, workerOs);
    EXPECT_TRUE(seen[0].interrupt && seen[1].interrupt);
    // Main ran an event as the interrupt thread, but that identity lasts only as long as the
    // event.
    EXPECT_FALSE(CurrentThread()->IsInterrupt());
}

TEST(Scheduler, ThreadsTakeTurnsInFifoOrderAndOnlyInWaits) {
    Scheduler s;
    std::vector<std::string> trace;
    auto worker = [&](std::string name) {
        return [&, name] {
            for (int i = 0; i < 3; ++i) {
                // Entries read like a1@1: thread a, round 1, at 1 ms. Both threads wake at the
                // same times, and a stays ahead of b in every round.
                trace.push_back(name + std::to_string(i) + "@" +
                                std::to_string(s.Now() / kMillisecond));
                s.RunFor(kMillisecond);
            }
        };
    };
    SimThread* a = s.StartThread("a", worker("a"));
    SimThread* b = s.StartThread("b", worker("b"));
    trace.push_back("main"); // the new threads have not run: main still holds the token
    s.Join(a);
    s.Join(b);
    EXPECT_EQ(trace,
              (std::vector<std::string>{"main", "a0@0", "b0@0", "a1@1", "b1@1", "a2@2", "b2@2"}));
    // The third round begins at 2 ms and still waits 1 ms, so both threads end at 3 ms.
    EXPECT_EQ(s.Now(), 3 * kMillisecond);
}

TEST(Scheduler, WaitEndsBySatisfactionOrTimeOut) {
    struct Case {
        const char* name;
        TimeNs satisfyAt; // -1: never; 0: before the wait starts
        TimeNs timeout;
        bool satisfied;
        TimeNs endsAt;
    };
    const Case cases[] = {
        {"satisfied by an event", 3 * kMillisecond, kInfinite, true, 3 * kMillisecond},
        {"satisfied before the time-out", 3 * kMillisecond, 5 * kMillisecond, true,
         3 * kMillisecond},
        {"times out", 7 * kMillisecond, 5 * kMillisecond, false, 5 * kMillisecond},
        {"already satisfied", 0, 5 * kMillisecond, true, 0},
        {"poll", -1, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scheduler s;
        WaitBlock block;
        bool late = false;
        if (c.satisfyAt == 0)
            EXPECT_TRUE(block.Satisfy());
        else if (c.satisfyAt > 0)
            s.ScheduleAt(c.satisfyAt, [&] { late = !block.Satisfy(); });
        EXPECT_EQ(s.Wait(block, c.timeout, "test"), c.satisfied);
        EXPECT_EQ(s.Now(), c.endsAt);
        EXPECT_FALSE(block.Armed());
        // Runs on past the time-out so that a satisfying event still outstanding gets its chance.
        // In the "times out" case the wait ends at 5 ms and the event fires at 7 ms.
        s.RunFor(10 * kMillisecond);
        EXPECT_EQ(late, c.satisfyAt > c.timeout); // a wait that timed out cannot be satisfied
    }
}

TEST(Scheduler, AThreadSatisfiesAnotherThreadsWait) {
    Scheduler s;
    WaitBlock block;
    SimThread* setter = s.StartThread("setter", [&] {
        s.RunFor(4 * kMillisecond);
        EXPECT_TRUE(block.Satisfy());
    });
    EXPECT_TRUE(s.Wait(block, kInfinite, "test"));
    EXPECT_EQ(s.Now(), 4 * kMillisecond);
    s.Join(setter);
}

TEST(Scheduler, TwoRunsGiveTheSameTrace) {
    auto run = [] {
        Scheduler s;
        std::vector<std::string> trace;
        std::vector<SimThread*> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(s.StartThread("t" + std::to_string(t), [&, t] {
                for (int i = 0; i < 50; ++i) {
                    // Event delays are 0 to 4 us and the threads wait 3, 6, 9 or 12 us, so many
                    // events and wake-ups fall on the same moment. Those ties are where an order
                    // that is not fixed would show.
                    s.ScheduleAt(s.Now() + (i * 7 + t * 3) % 5 * kMicrosecond, [&, t, i] {
                        trace.push_back("e" + std::to_string(t) + "." + std::to_string(i) + "@" +
                                        std::to_string(s.Now()));
                    });
                    s.RunFor((t + 1) * 3 * kMicrosecond);
                    trace.push_back("t" + std::to_string(t) + "@" + std::to_string(s.Now()));
                }
            }));
        }
        for (SimThread* t : threads)
            s.Join(t);
        return trace;
    };
    auto first = run();
    // Four threads with 50 rounds each add one event entry and one thread entry a round, 400 in
    // all. Checking this first keeps two equally short traces from passing as equal.
    EXPECT_EQ(first.size(), 400u);
    EXPECT_EQ(first, run());
}

TEST(Scheduler, AnOsThreadEntersTheMachineThroughAThreadScope) {
    Scheduler s(TimeMode::Real);
    WaitBlock block;
    std::string seenName;
    std::thread os([&] {
        ThreadScope scope(s, "visitor");
        seenName = CurrentThread()->Name();
        block.Satisfy();
    });
    // The 60 s are an upper bound for a slow host; the wait ends as soon as the visitor satisfies
    // the block.
    EXPECT_TRUE(s.Wait(block, 60 * kSecond, "test"));
    os.join();
    EXPECT_EQ(seenName, "visitor");
    EXPECT_EQ(CurrentThread()->Name(), "main");
}

// In virtual time the OS thread's arrival is the host's business: the
// machine takes it in at its next hand-over, here one of main's short waits.
TEST(Scheduler, AnOsThreadEntersAVirtualTimeMachineThroughAThreadScope) {
    Scheduler s;
    // Atomic because main polls it while the other thread runs. The name and time are read only
    // after join, which orders those accesses.
    std::atomic<bool> visited{false};
    std::string seenName;
    TimeNs seenAt = -1;
    std::thread os([&] {
        ThreadScope scope(s, "visitor");
        seenName = CurrentThread()->Name();
        seenAt = s.Now();
        s.RunFor(kMillisecond);
        visited = true;
    });
    while (!visited)
        s.RunFor(kMicrosecond);
    os.join();
    EXPECT_EQ(seenName, "visitor");
    // How often main loops before the visitor gets in depends on the host, so only a lower bound
    // on the final time can be checked.
    EXPECT_GE(s.Now(), seenAt + kMillisecond);
    EXPECT_EQ(CurrentThread()->Name(), "main");
}

TEST(Scheduler, RealTimeFollowsTheWallClock) {
    Scheduler s(TimeMode::Real);
    TimeNs ranAt = -1;
    s.ScheduleAt(2 * kMillisecond, [&] { ranAt = s.Now(); });
    s.RunFor(3 * kMillisecond);
    // A real clock can make an event or a wait late but not early, so both checks are lower
    // bounds.
    EXPECT_GE(ranAt, 2 * kMillisecond);
    EXPECT_GE(s.Now(), 3 * kMillisecond);
}

TEST(SchedulerDeathTest, ADeadlockNamesTheBlockedThreads) {
    // The threadsafe style starts the test program afresh for the child process instead of only
    // forking it, which matters because the statement creates threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Main waits for "stuck", which waits without limit on a block that nobody satisfies, and no
    // event is scheduled that could change this. The message must list each thread with its wait;
    // the label and object passed to Wait appear as "Stuck 0x...".
    EXPECT_DEATH(
        {
            Scheduler s;
            WaitBlock never;
            SimThread* stuck =
                s.StartThread("stuck", [&] { s.Wait(never, kInfinite, "Stuck", &never); });
            s.Join(stuck);
        },
        "deadlock.*\n.*main: Join\\(stuck\\)\n.*stuck: Stuck 0x");
}

TEST(SchedulerDeathTest, WaitingOutsideTheMachineIsAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The new thread has no ThreadScope, so the scheduler does not know it and RunFor must end the
    // process with this message.
    EXPECT_DEATH(
        {
            Scheduler s;
            std::thread os([&] { s.RunFor(kMillisecond); });
            os.join();
        },
        "RunFor called from a thread that is not in this machine");
}

} // namespace
