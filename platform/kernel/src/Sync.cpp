/*
 * Simulates the kernel's IRQL, spin lock, event, mutex and wait calls on simulated threads, and
 * hands broken rules to the verifier, after which the call usually carries on in a defined way. A
 * wait first tries to take its objects at once. If it cannot, it links a block into every object's
 * wait list and sleeps on the simulated clock. Setting an event or freeing a mutex walks that list
 * through Signal, which takes the object on the sleeper's behalf before waking it. Spin locks and
 * mutexes share one per-thread list of held locks, in order of acquisition, which the lock-order,
 * release-order and blocking checks read.
 */
#include "KernelImpl.h"

#include <algorithm>

namespace sim {

namespace {

// One sleeping wait, kept on the waiting thread's stack. The KWAIT_BLOCKs point back to it, so it
// must stay alive until they are unlinked from every object.
struct WaitContext {
    WaitBlock block;
    SimThread* thread;
    WAIT_TYPE type;
    ULONG count;
    PKWAIT_BLOCK blocks;
    // Written by Signal before it satisfies the block, and read by the waiter once it resumes.
    NTSTATUS status = STATUS_SUCCESS;
};

// A mutex also counts as signaled for the thread that owns it, which is what makes recursive
// acquisition possible when its state is 0 or below.
bool SignaledFor(const DISPATCHER_HEADER* object, SimThread* thread) {
    if (object->Type == MutantObject)
        return object->SignalState > 0 || reinterpret_cast<const KMUTEX*>(object)->OwnerThread ==
                                              reinterpret_cast<PKTHREAD>(thread);
    return object->SignalState > 0;
}

// What satisfying a wait does to the object.
void Consume(DISPATCHER_HEADER* object, SimThread* thread) {
    // Types that fall to the default, such as notification events and timers, stay signaled, so
    // one signal can release many waiters.
    switch (object->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        object->SignalState = 0;
        break;
    case MutantObject: {
        auto* mutex = reinterpret_cast<PKMUTEX>(object);
        // A recursive acquisition changes the count alone. The held list thus gets one entry per
        // owned mutex, however deep the recursion, and the final release removes it.
        if (mutex->OwnerThread != reinterpret_cast<PKTHREAD>(thread)) {
            mutex->OwnerThread = reinterpret_cast<PKTHREAD>(thread);
            StateOf(thread).held.push_back({mutex, false});
        }
        // A free mutex has state 1. The first acquisition makes it 0, a recursive one -1, and as
        // many releases bring it back to 1.
        --object->SignalState;
        break;
    }
    default:
        break;
    }
}

// Converts a kernel time-out in 100 ns units to nanoseconds from now: null waits forever, negative
// is relative, zero polls, positive is an absolute system time. For example, -10000 gives 1000000
// ns, or 1 ms.
TimeNs ToTimeout(const Kernel::Impl& k, const LARGE_INTEGER* timeout) {
    if (!timeout)
        return kInfinite;
    // The range test comes before the multiplication, so a huge relative time-out becomes infinite
    // instead of overflowing.
    if (timeout->QuadPart < 0)
        return timeout->QuadPart < -(kInfinite / 100) ? kInfinite : -timeout->QuadPart * 100;
    if (timeout->QuadPart == 0)
        return 0;
    // An absolute time is rebased to boot, where the simulated clock starts. With a time-out 50000
    // units after boot and the clock at 2000000 ns, at is 5000000 and 3000000 ns remain. A time
    // already past is clamped to 0 and becomes a poll.
    const TimeNs at = (timeout->QuadPart - k.bootSystemTime) * 100;
    return std::max<TimeNs>(at - k.clock.Now(), 0);
}

// Returns the oldest spin lock still held, or null. Mutexes are passed over because blocking while
// owning one is allowed.
const void* FirstSpinLock(SimThread* self) {
    for (const HeldLock& h : StateOf(self).held)
        if (h.spinLock)
            return h.lock;
    return nullptr;
}

std::string DescribeTimeout(TimeNs timeout) {
    return timeout == kInfinite ? "without time-out"
                                : "with a time-out of " + std::to_string(timeout / 1000) + " us";
}

// The spin-lock and IRQL calls run several times per period: their reports
// are out of their way.
[[gnu::cold, gnu::noinline]] void ReportLoweredInCallback(Kernel::Impl& k, KIRQL irql,
                                                          const char* call) {
    k.verifier.Report(ViolationKind::Irql, std::string(call) + ": lowers the IRQL to " +
                                               IrqlName(irql) + " in a DPC or callback");
}

[[gnu::cold, gnu::noinline]] void ReportRaisedByLower(Kernel::Impl& k, SimThread* self, KIRQL irql,
                                                      const char* call) {
    k.verifier.Report(ViolationKind::Irql, std::string(call) + ": \"lowers\" the IRQL from " +
                                               IrqlName(self->Irql()) + " to " + IrqlName(irql));
}

void SetIrql(Kernel::Impl& k, SimThread* self, KIRQL irql, const char* call) {
    // DPCs and callbacks must stay at DISPATCH_LEVEL or above, so a lower request is reported and
    // the current IRQL kept.
    if (self->IsInterrupt() && irql < DISPATCH_LEVEL) [[unlikely]] {
        ReportLoweredInCallback(k, irql, call);
        return;
    }
    self->SetIrql(irql);
}

void LowerIrql(Kernel::Impl& k, SimThread* self, KIRQL irql, const char* call) {
    // Only a strictly higher target is an error. An equal one passes, as happens when a nested
    // spin lock is released with the DISPATCH_LEVEL its acquisition returned.
    if (irql > self->Irql()) [[unlikely]] {
        ReportRaisedByLower(k, self, irql, call);
        return;
    }
    SetIrql(k, self, irql, call);
}

[[gnu::cold, gnu::noinline]] void ReportRecursion(Kernel::Impl& k, SimThread* self,
                                                  PKSPIN_LOCK lock, const char* call) {
    k.verifier.Report(ViolationKind::SpinLockRecursion,
                      std::string(call) + ": spin lock " + Hex(lock) +
                          " acquired again by its holder (thread " + self->Name() + ")");
}

[[gnu::cold, gnu::noinline]] void ReportContention(Kernel::Impl& k, PKSPIN_LOCK lock,
                                                   const char* call) {
    k.verifier.Report(ViolationKind::SpinLockContention,
                      std::string(call) + ": spin lock " + Hex(lock) +
                          " is held by another thread, which can only be waiting: on a "
                          "real machine this spins forever");
}

[[gnu::always_inline]] inline void AcquireSpin(Kernel::Impl& k, SimThread* self, PKSPIN_LOCK lock,
                                               const char* call) {
    // The lock word holds the owning SimThread pointer, and zero means free.
    if (auto* owner = reinterpret_cast<SimThread*>(*lock)) [[unlikely]] {
        // The recursive acquisition leaves no second entry in the held list, so a single release
        // frees the lock.
        if (owner == self) {
            ReportRecursion(k, self, lock, call);
            return;
        }
        // There is no return here: after the report this thread takes the lock over, so the
        // simulation goes on instead of hanging. The earlier holder's release will then find
        // another owner in the lock word.
        ReportContention(k, lock, call);
    }
    KThreadState& state = StateOf(self);
    // The order check must see the list before the new lock is added, or the lock would be
    // compared with itself.
    CheckLockOrder(k, state.held, lock, call);
    *lock = reinterpret_cast<KSPIN_LOCK>(self);
    // The flag marks a spin lock; Consume adds mutexes to the same list with false.
    state.held.push_back({lock, true});
}

[[gnu::cold, gnu::noinline]] void ReportNotHeld(Kernel::Impl& k, SimThread* self, PKSPIN_LOCK lock,
                                                const char* call) {
    k.verifier.Report(ViolationKind::SpinLockNotHeld,
                      std::string(call) + ": spin lock " + Hex(lock) +
                          " is not held by this thread (" + self->Name() + ")");
}

// A held spin lock released before one acquired after it.
[[gnu::cold, gnu::noinline]] void ReleaseOutOfOrder(Kernel::Impl& k, std::vector<HeldLock>& held,
                                                    PKSPIN_LOCK lock, const char* call) {
    // The search runs from the newest entry backwards, since locks are mostly released soon after
    // they are taken.
    auto it = std::find_if(held.rbegin(), held.rend(),
                           [lock](const HeldLock& h) { return h.lock == lock; });
    *lock = 0;
    if (it == held.rend())
        return; // taken over after a contention report
    // Compares with the newest spin lock, not the newest entry, so a mutex acquired later does not
    // make this release out of order.
    auto last =
        std::find_if(held.rbegin(), held.rend(), [](const HeldLock& h) { return h.spinLock; });
    if (it != last)
        k.verifier.Report(ViolationKind::SpinLockOutOfOrder,
                          std::string(call) + ": spin lock " + Hex(lock) + " released before " +
                              Hex(last->lock) + ", which was acquired after it");
    // Turns the reverse iterator into a forward one to the same element. With A, B, C held and it
    // at B, it.base() would point to C, while std::next(it).base() points to B.
    held.erase(std::next(it).base());
}

[[gnu::always_inline]] inline void ReleaseSpin(Kernel::Impl& k, SimThread* self, PKSPIN_LOCK lock,
                                               const char* call) {
    // A lock that is free or owned by another thread is reported and its word left alone, so a
    // stray release cannot take it away from its real owner.
    if (reinterpret_cast<SimThread*>(*lock) != self) [[unlikely]] {
        ReportNotHeld(k, self, lock, call);
        return;
    }
    auto& held = StateOf(self).held;
    if (!held.empty() && held.back().lock == lock) [[likely]] {
        // Released in the reverse order of acquisition: nothing to check.
        held.pop_back();
        *lock = 0;
        return;
    }
    ReleaseOutOfOrder(k, held, lock, call);
}

} // namespace

std::string IrqlName(KIRQL irql) {
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        return "IRQL " + std::to_string(irql);
    }
}

// Names an object for reports. The pointer must lead to a DISPATCHER_HEADER, because its Type is
// read to choose the word; unlisted types come out as "object".
std::string Describe(const void* dispatcherObject) {
    const char* kind = "object";
    switch (static_cast<const DISPATCHER_HEADER*>(dispatcherObject)->Type) {
    case EventNotificationObject:
    case EventSynchronizationObject:
        kind = "KEVENT";
        break;
    case MutantObject:
        kind = "KMUTEX";
        break;
    case TimerNotificationObject:
    case TimerSynchronizationObject:
        kind = "KTIMER";
        break;
    case ThreadObject:
        kind = "thread";
        break;
    case ProcessObject:
        kind = "process";
        break;
    }
    return std::string(kind) + " " + Hex(dispatcherObject);
}

// Returns the time-out the caller may really use. A forbidden blocking wait is reported and turned
// into 0, so the caller polls and never sleeps in a state where it must not.
TimeNs CheckBlockingWait(Kernel::Impl& k, SimThread* self, const char* call, const void* object,
                         TimeNs timeout) {
    // Polling is legal at DISPATCH_LEVEL and under a spin lock, so it skips the checks.
    if (timeout == 0)
        return 0;
    // A lambda, so that the text is built only when there is something to report.
    auto what = [&] { return std::string(call) + (object ? " on " + Describe(object) : ""); };
    // Tested before the IRQL: a thread holding a spin lock is normally at DISPATCH_LEVEL too, and
    // gets just this more precise report.
    if (const void* lock = FirstSpinLock(self)) {
        k.verifier.Report(ViolationKind::SpinLockHeldAcrossWait,
                          what() + " " + DescribeTimeout(timeout) + " while holding spin lock " +
                              Hex(lock));
        return 0;
    }
    if (self->IsInterrupt() || self->Irql() >= DISPATCH_LEVEL) {
        k.verifier.Report(ViolationKind::WaitAtDispatch,
                          what() + " " + DescribeTimeout(timeout) + " at DISPATCH_LEVEL" +
                              (self->IsInterrupt() ? " in a DPC or callback" : ""));
        return 0;
    }
    return timeout;
}

// Records "held before lock" unless the opposite order is already known. If A then B was seen and
// a thread holding B now acquires A, the report names A before B, and the known order stays as it
// was, without the contradicting pair.
void LearnLockOrder(Kernel::Impl& k, const void* held, const void* lock, const char* call) {
    if (k.verifier.BreaksLockOrder(lock, held))
        k.verifier.Report(ViolationKind::LockOrder,
                          std::string(call) + ": acquiring " + Hex(lock) + " while holding " +
                              Hex(held) + " breaks the lock order (" + Hex(lock) + " before " +
                              Hex(held) + ", seen or declared earlier)");
    else
        k.verifier.DeclareLockOrder(held, lock);
}

// Offers a signaled object to its waiters in arrival order. The loop stops once Consume has used
// up the signal: a synchronization event wakes one eligible waiter, while a notification event
// keeps its state and reaches the whole list. The caller sets SignalState first.
void Kernel::Impl::Signal(DISPATCHER_HEADER* object) {
    PLIST_ENTRY entry = object->WaitListHead.Flink;
    while (entry != &object->WaitListHead && object->SignalState > 0) {
        auto* wait = CONTAINING_RECORD(entry, KWAIT_BLOCK, WaitListEntry);
        // Advance before looking at the waiter, so that each continue below moves on to the next
        // one.
        entry = entry->Flink;
        // The Thread field carries the WaitContext set by WaitForObjects, not a thread pointer.
        auto* context = static_cast<WaitContext*>(wait->Thread);
        if (!context->block.Armed())
            continue; // timed out, not yet resumed
        if (context->type == WaitAny) {
            // The object is taken here, for the waiter and before it runs, so no other thread can
            // grab it in between. A mutex is therefore entered in the waiter's held list, not in
            // the signaling thread's.
            Consume(object, context->thread);
            // WaitKey is the object's index in the caller's array, which a wait for any object
            // must return.
            context->status = STATUS_WAIT_0 + wait->WaitKey;
            context->block.Satisfy();
            continue;
        }
        // A wait for all objects takes nothing until every one is signaled, so a partly met wait
        // leaves the others available. The test is made for the waiting thread, whose own mutexes
        // count as signaled.
        bool all = true;
        for (ULONG i = 0; i < context->count && all; ++i)
            all = SignaledFor(static_cast<DISPATCHER_HEADER*>(context->blocks[i].Object),
                              context->thread);
        if (!all)
            continue;
        for (ULONG i = 0; i < context->count; ++i)
            Consume(static_cast<DISPATCHER_HEADER*>(context->blocks[i].Object), context->thread);
        context->status = STATUS_SUCCESS;
        context->block.Satisfy();
    }
}

} // namespace sim

using namespace sim;

KIRQL KeGetCurrentIrql() {
    KernelFor("KeGetCurrentIrql");
    return CurrentThread()->Irql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    auto& k = KernelFor("KeRaiseIrql");
    SimThread* self = CurrentThread();
    *OldIrql = self->Irql();
    // The old IRQL is already stored at this point, so the caller can restore a valid level even
    // when the raise is refused.
    if (NewIrql < self->Irql()) {
        k.verifier.Report(ViolationKind::Irql, "KeRaiseIrql: \"raises\" the IRQL from " +
                                                   IrqlName(self->Irql()) + " to " +
                                                   IrqlName(NewIrql));
        return;
    }
    self->SetIrql(NewIrql);
}

VOID KeLowerIrql(KIRQL NewIrql) {
    auto& k = KernelFor("KeLowerIrql");
    LowerIrql(k, CurrentThread(), NewIrql, "KeLowerIrql");
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
    // Drops what the verifier knows about this memory, so a new lock at a reused address does not
    // inherit the order of an old one. Initialization also works with no kernel entered.
    if (Kernel::Impl* k = KernelIfEntered())
        k->verifier.ForgetLocks(SpinLock, sizeof *SpinLock);
}

// Returns the IRQL to hand back to KeReleaseSpinLock. Taking A at PASSIVE_LEVEL returns
// PASSIVE_LEVEL, and taking B inside it returns DISPATCH_LEVEL; releasing B then changes nothing
// and releasing A restores PASSIVE_LEVEL.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    auto& k = KernelFor("KeAcquireSpinLock");
    SimThread* self = CurrentThread();
    const KIRQL old = self->Irql();
    if (old < DISPATCH_LEVEL)
        self->SetIrql(DISPATCH_LEVEL);
    AcquireSpin(k, self, SpinLock, "KeAcquireSpinLock");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    auto& k = KernelFor("KeReleaseSpinLock");
    SimThread* self = CurrentThread();
    // The lock is freed before the IRQL drops, so it is not held below DISPATCH_LEVEL. The IRQL is
    // restored even if the release was reported.
    ReleaseSpin(k, self, SpinLock, "KeReleaseSpinLock");
    LowerIrql(k, self, NewIrql, "KeReleaseSpinLock");
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& k = KernelFor("KeAcquireSpinLockAtDpcLevel");
    SimThread* self = CurrentThread();
    // This variant leaves the IRQL alone and relies on the caller having raised it. A call from
    // too low a level is reported, but still takes the lock.
    if (self->Irql() < DISPATCH_LEVEL)
        k.verifier.Report(ViolationKind::Irql, "KeAcquireSpinLockAtDpcLevel: spin lock " +
                                                   Hex(SpinLock) + " acquired at " +
                                                   IrqlName(self->Irql()));
    AcquireSpin(k, self, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& k = KernelFor("KeReleaseSpinLockFromDpcLevel");
    SimThread* self = CurrentThread();
    if (self->Irql() < DISPATCH_LEVEL)
        k.verifier.Report(ViolationKind::Irql, "KeReleaseSpinLockFromDpcLevel: spin lock " +
                                                   Hex(SpinLock) + " released at " +
                                                   IrqlName(self->Irql()));
    ReleaseSpin(k, self, SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

void sim::CheckPagedCode(const char* function) {
    auto& k = KernelFor("PAGED_CODE");
    SimThread* self = CurrentThread();
    if (self->Irql() >= DISPATCH_LEVEL || self->IsInterrupt())
        k.verifier.Report(ViolationKind::PagedCode, std::string("PAGED_CODE() in ") + function +
                                                        " at " + IrqlName(self->Irql()));
}

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    // The type decides whether a satisfied wait resets the event: Consume clears the
    // synchronization kind only.
    Event->Header.Type =
        Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.SignalState = State ? 1 : 0;
    InitializeListHead(&Event->Header.WaitListHead);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    auto& k = KernelFor("KeSetEvent");
    const LONG previous = Event->Header.SignalState;
    // The state must be set before Signal, whose loop ends at once on an unsignaled object. With a
    // waiter on a synchronization event, it can be back at 0 when this call returns.
    Event->Header.SignalState = 1;
    k.Signal(&Event->Header);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    KernelFor("KeResetEvent");
    const LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KernelFor("KeClearEvent");
    Event->Header.SignalState = 0;
}

LONG KeReadStateEvent(PRKEVENT Event) {
    return Event->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG) {
    // As for spin locks, lock orders learned for an earlier object in this memory are forgotten.
    if (Kernel::Impl* k = KernelIfEntered())
        k->verifier.ForgetLocks(Mutex, sizeof *Mutex);
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.SignalState = 1;
    InitializeListHead(&Mutex->Header.WaitListHead);
    Mutex->OwnerThread = nullptr;
    Mutex->Abandoned = FALSE;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    auto& k = KernelFor("KeReleaseMutex");
    SimThread* self = CurrentThread();
    // A release by a thread that is not the owner is reported and leaves count and owner
    // unchanged.
    if (Mutex->OwnerThread != reinterpret_cast<PKTHREAD>(self)) {
        k.verifier.Report(ViolationKind::MutexNotOwned, "KeReleaseMutex: KMUTEX " + Hex(Mutex) +
                                                            " is not owned by this thread (" +
                                                            self->Name() + ")");
        return Mutex->Header.SignalState;
    }
    // After two acquisitions the state is -1. The first release makes it 0 and the mutex stays
    // owned; the second makes it 1 and frees it, returning 0 as the previous state.
    const LONG previous = Mutex->Header.SignalState++;
    if (Mutex->Header.SignalState == 1) {
        // The owner must be cleared before Signal, which may give the mutex to a waiter at once;
        // clearing it afterwards would erase the new owner.
        Mutex->OwnerThread = nullptr;
        std::erase_if(StateOf(self).held, [Mutex](const HeldLock& h) { return h.lock == Mutex; });
        k.Signal(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    return Mutex->Header.SignalState;
}

namespace {

// Shared body of the single and multiple waits. It validates the count, checks the rules, tries to
// take the objects without sleeping, and otherwise queues itself and sleeps until Signal or the
// time-out ends the wait.
NTSTATUS WaitForObjects(const char* call, ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
                        PLARGE_INTEGER Timeout, PKWAIT_BLOCK WaitBlockArray) {
    auto& k = KernelFor(call);
    SimThread* self = CurrentThread();
    // Without a caller's array there are only THREAD_WAIT_OBJECTS local blocks, so larger counts
    // need one. The test also comes before Object[0] is read, which needs at least one object.
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS ||
        (Count > THREAD_WAIT_OBJECTS && !WaitBlockArray))
        KeBugCheckEx(0x0C /* MAXIMUM_WAIT_OBJECTS_EXCEEDED */, Count, 0, 0, 0);
    // A forbidden wait comes back as 0 but still goes through the attempt below, so it can succeed
    // on objects that are already signaled.
    const TimeNs timeout = CheckBlockingWait(k, self, call, Object[0], ToTimeout(k, Timeout));
    auto header = [Object](ULONG i) { return static_cast<DISPATCHER_HEADER*>(Object[i]); };

    // Lock order is checked before any mutex is taken, and even if the wait later times out. A
    // mutex this thread already owns is skipped, as taking it again adds no ordering.
    for (ULONG i = 0; i < Count; ++i)
        if (header(i)->Type == MutantObject &&
            static_cast<PKMUTEX>(Object[i])->OwnerThread != reinterpret_cast<PKTHREAD>(self))
            CheckLockOrder(k, StateOf(self).held, Object[i], call);

    if (WaitType == WaitAny) {
        // The lowest signaled index wins. If objects 1 and 2 are signaled, object 1 is consumed,
        // STATUS_WAIT_0 + 1 is returned and object 2 keeps its signal.
        for (ULONG i = 0; i < Count; ++i)
            if (SignaledFor(header(i), self)) {
                Consume(header(i), self);
                return STATUS_WAIT_0 + NTSTATUS(i);
            }
    } else {
        // Test everything before consuming anything, so a failed attempt leaves all objects
        // unchanged.
        bool all = true;
        for (ULONG i = 0; i < Count && all; ++i)
            all = SignaledFor(header(i), self);
        if (all) {
            for (ULONG i = 0; i < Count; ++i)
                Consume(header(i), self);
            return STATUS_SUCCESS;
        }
    }
    if (timeout == 0)
        return STATUS_TIMEOUT;

    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    PKWAIT_BLOCK blocks = WaitBlockArray ? WaitBlockArray : local;
    WaitContext context{{}, self, WaitType, Count, blocks};
    for (ULONG i = 0; i < Count; ++i) {
        blocks[i].Thread = &context;
        blocks[i].Object = Object[i];
        blocks[i].WaitKey = USHORT(i);
        blocks[i].WaitType = UCHAR(WaitType);
        // Added at the tail, which gives Signal its first-come order.
        InsertTailList(&header(i)->WaitListHead, &blocks[i].WaitListEntry);
    }
    const bool satisfied = k.clock.Wait(context.block, timeout, call, Object[0]);
    // Unlink after a time-out as well as after success: the context, and often the blocks, are on
    // this stack frame, and the wait lists would otherwise point into it after the return.
    for (ULONG i = 0; i < Count; ++i)
        RemoveEntryList(&blocks[i].WaitListEntry);
    return satisfied ? context.status : STATUS_TIMEOUT;
}

} // namespace

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON,
                                  KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray) {
    return WaitForObjects("KeWaitForMultipleObjects", Count, Object, WaitType, Timeout,
                          WaitBlockArray);
}

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                               PLARGE_INTEGER Timeout) {
    // With one object, a wait for any returns STATUS_WAIT_0 + 0, which equals STATUS_SUCCESS.
    return WaitForObjects("KeWaitForSingleObject", 1, &Object, WaitAny, Timeout, nullptr);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    auto& k = KernelFor("KeDelayExecutionThread");
    SimThread* self = CurrentThread();
    const TimeNs timeout =
        CheckBlockingWait(k, self, "KeDelayExecutionThread", nullptr, ToTimeout(k, Interval));
    // Nothing satisfies this block, so the delay ends by its time-out. After a reported violation
    // that time-out is 0.
    WaitBlock never;
    k.clock.Wait(never, timeout, "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

PKTHREAD KeGetCurrentThread() {
    KernelFor("KeGetCurrentThread");
    // The KTHREAD pointer is the SimThread itself under another type, the same value that mutexes
    // store as OwnerThread.
    return reinterpret_cast<PKTHREAD>(CurrentThread());
}
