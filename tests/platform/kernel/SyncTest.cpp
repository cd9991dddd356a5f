/*
 * Checks waits, events, mutexes, spin locks and IRQL changes on the simulated kernel. The test
 * body is itself a simulated thread: a blocking wait or RunFor lets the clock advance and other
 * threads and scheduled callbacks run. Each case arranges a signal at a known time, waits, and
 * compares the status, the elapsed time and the state left in the object. Callbacks and threads
 * capture locals by reference, so they must be finished or cancelled before those locals go.
 */
#include "support/KernelTest.h"

#include <wdm.h>

#include <vector>

using namespace sim;

namespace {

using SyncTest = KernelTest;

// Turns an offset from now into an absolute due time. System time counts units of 100 ns, so 3 ms,
// or 3000000 ns, adds 30000. The result depends on the moment of the call, so it is taken right
// before the wait.
LARGE_INTEGER SystemTimeIn(TimeNs t) {
    LARGE_INTEGER li;
    KeQuerySystemTime(&li);
    li.QuadPart += t / 100;
    return li;
}

TEST_F(SyncTest, WaitForSingleObjectOnAnEvent) {
    enum class Timeout { None, Relative10ms, Absolute3ms, Poll };
    // Times are offsets from the start of the case, because the clock runs on from one case to the
    // next. The expected state tells whether the wait consumed the signal: 1 for a notification
    // event that was set, 0 for a synchronization event that satisfied the wait.
    struct Case {
        const char* name;
        EVENT_TYPE type;
        bool initiallySet;
        TimeNs setAt; // -1: never
        Timeout timeout;
        NTSTATUS status;
        TimeNs returnsAfter;
        LONG stateAfter;
    };
    const Case cases[] = {
        {"notification set later", NotificationEvent, false, 5 * kMillisecond, Timeout::None,
         STATUS_SUCCESS, 5 * kMillisecond, 1},
        {"synchronization resets on wake", SynchronizationEvent, false, 5 * kMillisecond,
         Timeout::Relative10ms, STATUS_SUCCESS, 5 * kMillisecond, 0},
        {"relative time-out", NotificationEvent, false, -1, Timeout::Relative10ms, STATUS_TIMEOUT,
         10 * kMillisecond, 0},
        {"absolute time-out", SynchronizationEvent, false, -1, Timeout::Absolute3ms, STATUS_TIMEOUT,
         3 * kMillisecond, 0},
        {"set after the time-out", NotificationEvent, false, 20 * kMillisecond,
         Timeout::Relative10ms, STATUS_TIMEOUT, 10 * kMillisecond, 0},
        {"poll of a set synchronization event", SynchronizationEvent, true, -1, Timeout::Poll,
         STATUS_SUCCESS, 0, 0},
        {"poll of a clear event", NotificationEvent, false, -1, Timeout::Poll, STATUS_TIMEOUT, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KEVENT event;
        KeInitializeEvent(&event, c.type, c.initiallySet);
        const TimeNs start = Clock().Now();
        // Stays 0 when the case schedules no setter.
        Scheduler::EventId setter = 0;
        if (c.setAt >= 0)
            setter = Clock().ScheduleAt(start + c.setAt, [&] { KeSetEvent(&event, 0, FALSE); });
        // Zero by default, which would mean a poll; the case without a time-out therefore passes a
        // null pointer instead of this value.
        LARGE_INTEGER timeout{};
        switch (c.timeout) {
        case Timeout::None:
            break;
        case Timeout::Relative10ms:
            timeout = Relative(10 * kMillisecond);
            break;
        case Timeout::Absolute3ms:
            timeout = SystemTimeIn(3 * kMillisecond);
            break;
        case Timeout::Poll:
            timeout.QuadPart = 0;
            break;
        }
        EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                        c.timeout == Timeout::None ? nullptr : &timeout),
                  c.status);
        EXPECT_EQ(Clock().Now() - start, c.returnsAfter);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
        // With the setter due at 20 ms and the wait over at 10 ms, the callback is still pending
        // here. Left alone, it would run during a later case and set an event that no longer
        // exists.
        Clock().Cancel(setter);
    }
}

TEST_F(SyncTest, SettingAnEventWakesOneWaiterOrAll) {
    // Pairs the event type with how many of three waiters a single KeSetEvent should wake.
    const std::pair<EVENT_TYPE, int> cases[] = {{SynchronizationEvent, 1}, {NotificationEvent, 3}};
    for (auto [type, woken] : cases) {
        KEVENT event;
        KeInitializeEvent(&event, type, FALSE);
        int awake = 0;
        std::vector<SimThread*> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(Clock().StartThread("waiter", [&] {
                EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr),
                          STATUS_SUCCESS);
                ++awake;
            }));
        // Gives all three threads time to block, so that the set finds them waiting.
        Clock().RunFor(kMillisecond);
        // Returns the previous state, 0 because the event was clear.
        EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
        Clock().RunFor(kMillisecond);
        EXPECT_EQ(awake, woken) << (type == SynchronizationEvent ? "synchronization"
                                                                 : "notification");
        // A synchronization event is spent on the one waiter it releases, while a notification
        // event stays set.
        EXPECT_EQ(KeReadStateEvent(&event), type == NotificationEvent ? 1 : 0);
        // Frees the waiters left over from the synchronization case, one per round, here two
        // rounds. Joining them earlier would block for good.
        while (awake < 3) {
            KeSetEvent(&event, 0, FALSE);
            Clock().RunFor(kMillisecond);
        }
        for (SimThread* t : waiters)
            Clock().Join(t);
    }
}

TEST_F(SyncTest, AMutexIsRecursiveAndPassesToTheNextWaiterWhenFullyReleased) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // The state counts down with each acquisition: 1 when free, 0 when owned once, -1 when owned
    // twice.
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    TimeNs acquiredAt = -1;
    SimThread* other = Clock().StartThread("other", [&] {
        KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
        acquiredAt = Clock().Now();
        EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    });
    // Lets the other thread reach its wait while this thread still owns the mutex.
    Clock().RunFor(kMillisecond);
    // The return value is the state before the release, so -1 here and 0 for the last one. After
    // this call the mutex is still owned once, and the other thread must not get it.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    Clock().RunFor(kMillisecond);
    EXPECT_EQ(acquiredAt, -1);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    Clock().Join(other);
    // Two RunFor calls of 1 ms pass before the final release, and ownership moves on without
    // further delay.
    EXPECT_EQ(acquiredAt, 2 * kMillisecond);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

TEST_F(SyncTest, WaitForMultipleObjectsAnyAndAll) {
    KEVENT a, b;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[] = {&a, &b};
    // Only the second object is set, so WaitAny reports index 1, as STATUS_WAIT_1. That wait
    // consumes b, which the WaitAll below relies on to start with both events clear.
    Clock().ScheduleAt(2 * kMillisecond, [&] { KeSetEvent(&b, 0, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_WAIT_1);
    EXPECT_EQ(Clock().Now(), 2 * kMillisecond);

    // b is set first and a 1 ms later. WaitAll must leave b alone until both are signalled, then
    // finish at 4 ms.
    Clock().ScheduleAt(3 * kMillisecond, [&] { KeSetEvent(&b, 0, FALSE); });
    Clock().ScheduleAt(4 * kMillisecond, [&] { KeSetEvent(&a, 0, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr,
                                       nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), 4 * kMillisecond);
    EXPECT_EQ(KeReadStateEvent(&b), 0); // consumed by the wait
    EXPECT_EQ(KeReadStateEvent(&a), 1);
}

TEST_F(SyncTest, SpinLocksRaiseToDispatchLevelAndRestoreTheIrql) {
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeAcquireSpinLock(&outer, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The DpcLevel pair neither raises nor restores the IRQL, so it is valid here only because the
    // outer lock already raised it; the level must still be DISPATCH_LEVEL after the inner
    // release.
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&outer, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Two raises, one lowering: old holds PASSIVE_LEVEL, the second raise returns APC_LEVEL, and
    // lowering to old undoes both at once.
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(SyncTest, KeDelayExecutionThreadLetsTimePass) {
    LARGE_INTEGER interval = Relative(7 * kMillisecond);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), 7 * kMillisecond);
}

// Uses plain TEST without the fixture, so the calling thread belongs to no machine and the call
// has to end the process with this message.
TEST(SyncDeathTest, KernelCallsOutsideTheMachineAreAnError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(KeGetCurrentIrql(), "KeGetCurrentIrql called from an OS thread that has not "
                                     "entered the machine");
}

} // namespace
