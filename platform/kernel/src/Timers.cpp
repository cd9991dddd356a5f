/*
 * Implements timers, DPCs and time queries as events on the simulated clock. Setting a timer
 * schedules its expiry, which signals the timer, re-arms it if periodic, and runs or queues its
 * DPC. ExpiryEvent and QueuedEvent hold the handle of the pending event, with 0 meaning none, so
 * they must be cleared as soon as the event fires or is cancelled. The clock counts nanoseconds,
 * while due times and the time queries use 100 ns units, hence the factors of 100.
 */
#include "KernelImpl.h"

#include <algorithm>
#include <chrono>

namespace sim {

namespace {

constexpr LONGLONG kPerformanceFrequency = 10000000; // 100 ns ticks, as on current systems

void ArmTimer(Kernel::Impl& k, PKTIMER timer, TimeNs at);

LONGLONG SystemTime(const Kernel::Impl& k) {
    return k.bootSystemTime + k.clock.Now() / 100;
}

// A timer's expiry on the interrupt thread: signal its waiters, re-arm a
// periodic timer from its due time (not from now, so it does not drift),
// then its DPC: queued, or run at once when it would run next anyway (one
// event fewer per expiry, the same order).
void ExpireTimer(Kernel::Impl& k, PKTIMER timer) {
    // The event has fired, so its handle is dropped before a periodic re-arm stores a new one.
    timer->ExpiryEvent = 0;
    timer->Header.SignalState = 1;
    if (!IsListEmpty(&timer->Header.WaitListHead))
        k.Signal(&timer->Header);
    // With DueTime at 50000 units and a period of 10 ms, the next expiry is at 5 ms + 10 ms = 15
    // ms, however late this one ran. Re-arming comes before the DPC, so a routine that cancels or
    // resets its timer acts on the new event.
    if (timer->Period > 0)
        ArmTimer(k, timer, TimeNs(timer->DueTime.QuadPart) * 100 + timer->Period * kMillisecond);
    if (PKDPC dpc = timer->Dpc) {
        LARGE_INTEGER now;
        now.QuadPart = SystemTime(k);
        const auto low = reinterpret_cast<PVOID>(ULONG_PTR(now.LowPart));
        const auto high = reinterpret_cast<PVOID>(ULONG_PTR(now.HighPart));
        // A DPC that is already queued must not run directly, since RunDpc would clear the handle
        // of its pending event. KeInsertQueueDpc leaves such a DPC as it is.
        if (!dpc->QueuedEvent && k.clock.NothingElseDueNow()) {
            dpc->SystemArgument1 = low;
            dpc->SystemArgument2 = high;
            k.RunDpc(dpc);
        } else {
            KeInsertQueueDpc(dpc, low, high);
        }
    }
}

void OnTimerDue(void* timer) {
    ExpireTimer(KernelFor("timer expiry"), static_cast<PKTIMER>(timer));
}

void ArmTimer(Kernel::Impl& k, PKTIMER timer, TimeNs at) {
    // DueTime is kept as time since boot, whatever form the caller used, and is the base for the
    // next period.
    timer->DueTime.QuadPart = ULONGLONG(at / 100);
    timer->ExpiryEvent = k.clock.ScheduleAt(at, OnTimerDue, timer);
}

void OnDpcDue(void* dpc) {
    KernelFor("DPC").RunDpc(static_cast<PKDPC>(dpc));
}

void OnFlushed(void* flushed) {
    static_cast<WaitBlock*>(flushed)->Satisfy();
}

} // namespace

void Kernel::Impl::RunDpc(PKDPC dpc) {
    // Cleared before the call, so the routine can queue its own DPC again. After the routine
    // returns, only the address of the KDPC is used, as the routine may have freed it.
    dpc->QueuedEvent = 0;
    dpc->DeferredRoutine(dpc, dpc->DeferredContext, dpc->SystemArgument1, dpc->SystemArgument2);
    SimThread* self = CurrentThread();
    if (self->Irql() != DISPATCH_LEVEL) {
        verifier.Report(ViolationKind::Irql, "DPC routine of KDPC " + Hex(dpc) + " returned at " +
                                                 IrqlName(self->Irql()));
        // Put the level back after the report, so the wrong IRQL does not carry over into the next
        // event on this thread.
        self->SetIrql(DISPATCH_LEVEL);
    }
}

} // namespace sim

using namespace sim;

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    Dpc->Type = DpcObject;
    Dpc->Importance = 1;
    Dpc->Number = 0;
    Dpc->QueuedEvent = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = nullptr;
    Dpc->SystemArgument2 = nullptr;
    Dpc->DpcData = nullptr;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    auto& k = KernelFor("KeInsertQueueDpc");
    // A queued DPC is not queued twice: the call returns FALSE and the arguments of the first
    // request stand.
    if (Dpc->QueuedEvent)
        return FALSE;
    Dpc->SystemArgument1 = SystemArgument1;
    Dpc->SystemArgument2 = SystemArgument2;
    // Scheduled for the current time, so the routine runs as a clock event and not inside this
    // call.
    Dpc->QueuedEvent = k.clock.ScheduleAt(k.clock.Now(), OnDpcDue, Dpc);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    auto& k = KernelFor("KeRemoveQueueDpc");
    const bool queued = Dpc->QueuedEvent && k.clock.Cancel(Dpc->QueuedEvent);
    Dpc->QueuedEvent = 0;
    return queued;
}

VOID KeFlushQueuedDpcs() {
    auto& k = KernelFor("KeFlushQueuedDpcs");
    // The requested time-out is infinite, so 0 can only mean that a violation was reported and
    // blocking is not allowed.
    if (CheckBlockingWait(k, CurrentThread(), "KeFlushQueuedDpcs", nullptr, kInfinite) == 0)
        return;
    // DPCs are events due now; one more event due now runs after all of them.
    WaitBlock flushed;
    k.clock.ScheduleAt(k.clock.Now(), OnFlushed, &flushed);
    k.clock.Wait(flushed, kInfinite, "KeFlushQueuedDpcs");
}

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    // A satisfied wait resets a synchronization timer and leaves a notification timer signaled.
    Timer->Header.Type =
        Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject;
    Timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    Timer->Header.SignalState = 0;
    InitializeListHead(&Timer->Header.WaitListHead);
    Timer->DueTime.QuadPart = 0;
    Timer->ExpiryEvent = 0;
    Timer->Dpc = nullptr;
    Timer->Processor = 0;
    Timer->Period = 0;
}

namespace {

// Both entry points in one: a one-shot poll re-arms its timer through
// KeSetTimer at every expiry.
BOOLEAN SetTimer(Kernel::Impl& k, PKTIMER timer, LARGE_INTEGER dueTime, LONG period, PKDPC dpc) {
    // The old expiry is cancelled before a new one is armed, so a timer has at most one pending
    // event. A DPC already queued by an earlier expiry stays queued.
    const bool wasSet = timer->ExpiryEvent && k.clock.Cancel(timer->ExpiryEvent);
    timer->ExpiryEvent = 0;
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = period;
    // An absolute time (system time) already past, 0 included, expires at once.
    const LONGLONG sinceBoot = dueTime.QuadPart - k.bootSystemTime;
    // A negative due time is relative: -50000 gives now + 5000000 ns. A positive one is an
    // absolute system time, rebased to boot and never earlier than now.
    const TimeNs at = dueTime.QuadPart < 0 ? k.clock.Now() - dueTime.QuadPart * 100
                      : sinceBoot <= 0     ? k.clock.Now()
                                           : std::max(k.clock.Now(), TimeNs(sinceBoot) * 100);
    ArmTimer(k, timer, at);
    return wasSet;
}

} // namespace

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return SetTimer(KernelFor("KeSetTimer"), Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    return SetTimer(KernelFor("KeSetTimerEx"), Timer, DueTime, Period, Dpc);
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    auto& k = KernelFor("KeCancelTimer");
    // Cancelling leaves the signal state and any queued DPC alone. It also ends a periodic timer,
    // because the next period is armed only at an expiry.
    const bool wasSet = Timer->ExpiryEvent && k.clock.Cancel(Timer->ExpiryEvent);
    Timer->ExpiryEvent = 0;
    return wasSet;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    return Timer->Header.SignalState > 0;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto& k = KernelFor("KeStallExecutionProcessor");
    SimThread* self = CurrentThread();
    // The limit applies where the stall would hold up other work: at DISPATCH_LEVEL or above, or
    // in a DPC or callback. The stall itself is still carried out.
    if ((self->IsInterrupt() || self->Irql() >= DISPATCH_LEVEL) && MicroSeconds > kStallLimitUs)
        k.verifier.Report(ViolationKind::StallAtDispatch,
                          "KeStallExecutionProcessor(" + std::to_string(MicroSeconds) +
                              " us) at DISPATCH_LEVEL: more than " + std::to_string(kStallLimitUs) +
                              " us");
    // Only real-time mode spins. In other modes the call returns at once and does not move the
    // clock.
    if (k.clock.Mode() == TimeMode::Real) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(MicroSeconds);
        while (std::chrono::steady_clock::now() < end) {
        }
    }
}

ULONGLONG KeQueryInterruptTime() {
    return ULONGLONG(KernelFor("KeQueryInterruptTime").clock.Now() / 100);
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = SystemTime(KernelFor("KeQuerySystemTime"));
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
    auto& k = KernelFor("KeQueryPerformanceCounter");
    // The frequency is optional. The counter advances in the same 100 ns units as the interrupt
    // time, matching the reported frequency.
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = kPerformanceFrequency;
    LARGE_INTEGER counter;
    counter.QuadPart = k.clock.Now() / 100;
    return counter;
}
