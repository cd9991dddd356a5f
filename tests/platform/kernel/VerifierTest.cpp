/*
 * Provokes the kernel verifier's checks one by one and compares the reports with the rule broken
 * and the object involved. In the fixture, ExpectViolation announces a violation, the offending
 * calls run, and Violations() collects the report, so that the test goes on; each case must
 * therefore leave IRQL, locks and pool as it found them. Further tests cover lock orders learnt
 * from use, injected allocation failures and the guard pages around pool blocks. Faults that end
 * the process are checked in death tests, which build their own machine in the child process.
 */
#include "support/KernelTest.h"
#include "support/TestPool.h"

#include <wdm.h>

#include <cstdio>
#include <functional>
#include <string>

using namespace sim;
using Kind = ViolationKind;

namespace {

using VerifierTest = KernelTest;

// Formats an address the way the verifier's messages do, in lower case without padding. The buffer
// has room for the prefix, 16 digits and the terminator, 19 characters in all.
std::string Hex(const void* p) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(ULONG_PTR(p)));
    return text;
}

// The context is the event to wait on. Although no time-out is given, STATUS_TIMEOUT is expected:
// the reported wait polls the clear event instead of blocking.
void WaitAtDispatchInADpc(PKDPC, PVOID context, PVOID, PVOID) {
    EXPECT_EQ(KeWaitForSingleObject(context, Executive, KernelMode, FALSE, nullptr),
              STATUS_TIMEOUT);
}

TEST_F(VerifierTest, EachCheckReportsTheCallAndTheObject) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK a, b, c;
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    KeInitializeSpinLock(&c);
    KMUTEX outerMutex, innerMutex;
    KeInitializeMutex(&outerMutex, 0);
    KeInitializeMutex(&innerMutex, 0);
    // Declares a before b and b before c. The order of a and c is not declared, so the chain case
    // below depends on the verifier combining the two.
    Verifier().DeclareLockOrder(&a, &b);
    Verifier().DeclareLockOrder(&b, &c);
    Verifier().DeclareLockOrder(&outerMutex, &innerMutex);
    // Runs the body at DISPATCH_LEVEL and restores the previous level. The bodies use no fatal
    // assertion, which would return from the body alone.
    auto atDispatch = [](const std::function<void()>& body) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        body();
        KeLowerIrql(old);
    };
    // Takes a mutex without a time-out, so the mutex has to be free or already owned by the
    // calling thread.
    auto acquire = [](PVOID mutex) {
        EXPECT_EQ(KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
    };

    // The provoke function must cause exactly one violation, of the given kind, and clean up after
    // itself, since all cases share the locks and the event declared above.
    struct Case {
        const char* name;
        Kind kind;
        std::string fragment; // of the message
        std::function<void()> provoke;
    };
    // The event's address is part of the expected text, so the name is built at run time.
    const std::string eventName = "KEVENT " + Hex(&event);
    const Case cases[] = {
        {"blocking wait at DISPATCH_LEVEL", Kind::WaitAtDispatch,
         "KeWaitForSingleObject on " + eventName + " with a time-out of 10000 us at DISPATCH_LEVEL",
         [&] {
             atDispatch([&] {
                 LARGE_INTEGER timeout;
                 // 100000 units of 100 ns are 10 ms, which the message prints as 10000 us.
                 timeout.QuadPart = -100000;
                 // Compared after the wait to show that no simulated time passed, in spite of the
                 // time-out.
                 const TimeNs before = Clock().Now();
                 EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
                           STATUS_TIMEOUT);
                 EXPECT_EQ(Clock().Now(), before) << "polls instead";
             });
         }},
        {"wait in a DPC", Kind::WaitAtDispatch, "without time-out at DISPATCH_LEVEL in a DPC",
         [&] {
             KDPC dpc;
             KeInitializeDpc(&dpc, WaitAtDispatchInADpc, &event);
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
             // Makes the DPC run now, while both it and the expected violation belong to this
             // case.
             KeFlushQueuedDpcs();
         }},
        {"spin lock held across a wait", Kind::SpinLockHeldAcrossWait,
         "KeDelayExecutionThread with a time-out of 1000 us while holding spin lock " + Hex(&a),
         [&] {
             KIRQL old;
             KeAcquireSpinLock(&a, &old);
             LARGE_INTEGER interval;
             // 10000 units of 100 ns are 1 ms, or 1000 us in the message. Holding the lock also
             // means DISPATCH_LEVEL, yet the one report expected is about the lock.
             interval.QuadPart = -10000;
             KeDelayExecutionThread(KernelMode, FALSE, &interval);
             KeReleaseSpinLock(&a, old);
         }},
        {"paged pool at DISPATCH_LEVEL", Kind::PagedPoolAtDispatch,
         "ExAllocatePoolWithTag(PagedPool, 64 bytes) at DISPATCH_LEVEL",
         [&] {
             atDispatch([] {
                 // The allocation is reported but still succeeds, so the block has to be freed.
                 PVOID p = ExAllocatePoolWithTag(PagedPool, 64, kTestTag);
                 EXPECT_NE(p, nullptr);
                 ExFreePoolWithTag(p, kTestTag);
             });
         }},
        {"PAGED_CODE at DISPATCH_LEVEL", Kind::PagedCode,
         "PAGED_CODE() in operator() at DISPATCH_LEVEL", [&] { atDispatch([] { PAGED_CODE(); }); }},
        {"long stall at DISPATCH_LEVEL", Kind::StallAtDispatch,
         "KeStallExecutionProcessor(51 us) at DISPATCH_LEVEL",
         [&] {
             KeStallExecutionProcessor(500); // fine at PASSIVE_LEVEL
             atDispatch([] {
                 // The limit is inclusive: 50 us passes without a report and 51 us is the one
                 // violation of this case.
                 KeStallExecutionProcessor(50);
                 KeStallExecutionProcessor(51);
             });
         }},
        {"user-mode mapping at DISPATCH_LEVEL", Kind::MappingAtDispatch,
         "MmMapLockedPagesSpecifyCache(UserMode) of MDL",
         [&] {
             // The setup stays at PASSIVE_LEVEL, so the mapping is the only call made at
             // DISPATCH_LEVEL.
             PEPROCESS process = Kernel().CreateProcess("app");
             PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTestTag);
             PMDL mdl = IoAllocateMdl(block, PAGE_SIZE, FALSE, FALSE, nullptr);
             MmBuildMdlForNonPagedPool(mdl);
             {
                 // A user-mode mapping goes into the current process, so app must be current both
                 // for mapping and for unmapping.
                 ProcessScope scope(process);
                 PVOID user = nullptr;
                 atDispatch([&] {
                     user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                         NormalPagePriority);
                 });
                 EXPECT_NE(user, nullptr);
                 // Undone in reverse order: the mapping goes before its MDL, the MDL before the
                 // block it describes, and the process last.
                 MmUnmapLockedPages(user, mdl);
             }
             IoFreeMdl(mdl);
             ExFreePoolWithTag(block, kTestTag);
             Kernel().CloseProcess(process);
         }},
        {"release of a lock not held", Kind::SpinLockNotHeld,
         "KeReleaseSpinLock: spin lock " + Hex(&c) + " is not held by this thread (main)",
         [&] {
             // The IRQL passed in equals the current one, so the check below shows that the
             // rejected release leaves the level unchanged.
             KeReleaseSpinLock(&c, PASSIVE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"release out of order", Kind::SpinLockOutOfOrder,
         "spin lock " + Hex(&a) + " released before " + Hex(&b),
         [&] {
             KIRQL oldA, oldB;
             KeAcquireSpinLock(&a, &oldA);
             KeAcquireSpinLock(&b, &oldB);
             // The saved levels are swapped on purpose: oldB is DISPATCH_LEVEL, so the level stays
             // raised while b is still held, and the release of b then restores PASSIVE_LEVEL from
             // oldA.
             KeReleaseSpinLock(&a, oldB);
             KeReleaseSpinLock(&b, oldA);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"recursive acquisition", Kind::SpinLockRecursion,
         "spin lock " + Hex(&a) + " acquired again by its holder (thread main)",
         [&] {
             KIRQL old, again;
             KeAcquireSpinLock(&a, &old);
             // A real spin lock would hang here. The simulated call reports and returns, and a
             // single release with the first saved level is enough to get back to PASSIVE_LEVEL.
             KeAcquireSpinLock(&a, &again);
             KeReleaseSpinLock(&a, old);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"spin lock order", Kind::LockOrder, "acquiring " + Hex(&a) + " while holding " + Hex(&b),
         [&] {
             KIRQL oldB;
             KeAcquireSpinLock(&b, &oldB);
             // Breaks the declared order a, b.
             KeAcquireSpinLockAtDpcLevel(&a);
             KeReleaseSpinLockFromDpcLevel(&a);
             KeReleaseSpinLock(&b, oldB);
         }},
        {"spin lock order through a chain", Kind::LockOrder,
         "acquiring " + Hex(&a) + " while holding " + Hex(&c),
         [&] {
             KIRQL oldC;
             KeAcquireSpinLock(&c, &oldC);
             // There is no direct rule for a and c; the violation follows from a before b and b
             // before c.
             KeAcquireSpinLockAtDpcLevel(&a);
             KeReleaseSpinLockFromDpcLevel(&a);
             KeReleaseSpinLock(&c, oldC);
         }},
        {"mutex order", Kind::LockOrder,
         "KeWaitForSingleObject: acquiring " + Hex(&outerMutex) + " while holding " +
             Hex(&innerMutex),
         [&] {
             acquire(&innerMutex);
             // The order is broken by this second wait, which still acquires the mutex, so both
             // have to be released.
             acquire(&outerMutex);
             KeReleaseMutex(&outerMutex, FALSE);
             KeReleaseMutex(&innerMutex, FALSE);
         }},
        {"mutex released by a thread that does not own it", Kind::MutexNotOwned,
         "KeReleaseMutex: KMUTEX " + Hex(&outerMutex) + " is not owned",
         [&] { EXPECT_EQ(KeReleaseMutex(&outerMutex, FALSE), 1); }},
        {"IRQL lowered to a higher level", Kind::Irql,
         "KeLowerIrql: \"lowers\" the IRQL from PASSIVE_LEVEL to DISPATCH_LEVEL",
         [&] {
             // The level asked for is above the current one, so the call is reported and the IRQL
             // stays at PASSIVE_LEVEL.
             KeLowerIrql(DISPATCH_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
         }},
        {"untagged pool", Kind::UntaggedPool, "ExAllocatePoolWithTag(24 bytes) without a pool tag",
         [&] { ExFreePool(ExAllocatePoolWithTag(NonPagedPoolNx, 24, 0)); }},
        {"ExAllocatePool", Kind::UntaggedPool, "ExAllocatePool(24 bytes) without a pool tag",
         [&] { ExFreePool(ExAllocatePool(NonPagedPoolNx, 24)); }},
        {"free of what is not a pool block", Kind::BadFree,
         "ExFreePool: " + Hex(&event) + " is not a live pool block", [&] { ExFreePool(&event); }},
        {"free with another tag", Kind::BadFree, "has tag 'Test', freed with tag 'Uest'",
         [&] {
             // A tag's lowest byte is its first character, so adding 1 turns 'Test' into 'Uest'.
             ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 8, kTestTag), kTestTag + 1);
         }},
        {"leak check", Kind::PoolLeak, "tag 'Test': 2 blocks, 4144 bytes",
         [&] {
             // The two blocks add up to 48 + 4096 = 4144 bytes, the total in the expected message.
             PVOID small = ExAllocatePoolWithTag(NonPagedPoolNx, 48, kTestTag);
             PVOID large = ExAllocatePoolWithTag(NonPagedPoolNx, 4096, kTestTag);
             // Must run while both blocks are live; they are freed right after, so that they count
             // as leaks only for this check.
             Verifier().CheckPoolLeaks();
             ExFreePool(small);
             ExFreePool(large);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Violations pile up over the cases, so each case is measured against the count before it.
        const size_t before = Violations().size();
        // Has to come before the provoking call, since the report is made during it.
        ExpectViolation(c.kind);
        c.provoke();
        // Fatal on purpose: the lines below read the last entry, which would belong to an earlier
        // case if nothing had been reported.
        ASSERT_EQ(Violations().size(), before + 1);
        EXPECT_EQ(Violations().back().kind, c.kind);
        EXPECT_NE(Violations().back().message.find(c.fragment), std::string::npos)
            << Violations().back().message;
    }
}

// Nothing is declared: each order is learnt from the acquisitions themselves.
TEST_F(VerifierTest, TheLockOrderIsLearntFromNestedAcquisitions) {
    // Lives in one pool block, so that freeing the block ends the life of all its locks together.
    struct Locks {
        KSPIN_LOCK spin[3];
        KMUTEX mutex[2];
    };
    // Takes the inner lock while holding the outer one, which teaches the verifier that order or
    // breaks one already learnt.
    auto nested = [](PKSPIN_LOCK outer, PKSPIN_LOCK inner) {
        KIRQL old;
        KeAcquireSpinLock(outer, &old);
        KeAcquireSpinLockAtDpcLevel(inner);
        KeReleaseSpinLockFromDpcLevel(inner);
        KeReleaseSpinLock(outer, old);
    };
    // The same for mutexes, acquired by waiting and released in reverse order.
    auto nestedMutexes = [](PKMUTEX outer, PKMUTEX inner) {
        for (PKMUTEX m : {outer, inner})
            EXPECT_EQ(KeWaitForSingleObject(m, Executive, KernelMode, FALSE, nullptr),
                      STATUS_SUCCESS);
        KeReleaseMutex(inner, FALSE);
        KeReleaseMutex(outer, FALSE);
    };
    // First teach runs without any expected report, then provoke; the flag tells whether provoke
    // must be reported as a broken lock order.
    struct Case {
        const char* name;
        std::function<void(Locks&)> teach;
        std::function<void(Locks&)> provoke;
        bool reported;
    };
    const Case cases[] = {
        {"the same order again", [&](Locks& l) { nested(&l.spin[0], &l.spin[1]); },
         [&](Locks& l) { nested(&l.spin[0], &l.spin[1]); }, false},
        {"the opposite order", [&](Locks& l) { nested(&l.spin[0], &l.spin[1]); },
         [&](Locks& l) { nested(&l.spin[1], &l.spin[0]); }, true},
        {"the opposite of a chain",
         [&](Locks& l) {
             // Teaches 0 before 1 and 1 before 2; taking 0 while holding 2 then contradicts the
             // chain, although that pair was not seen together.
             nested(&l.spin[0], &l.spin[1]);
             nested(&l.spin[1], &l.spin[2]);
         },
         [&](Locks& l) { nested(&l.spin[2], &l.spin[0]); }, true},
        {"unrelated locks", [&](Locks& l) { nested(&l.spin[0], &l.spin[1]); },
         [&](Locks& l) { nested(&l.spin[2], &l.spin[0]); }, false},
        {"mutexes in the opposite order",
         [&](Locks& l) { nestedMutexes(&l.mutex[0], &l.mutex[1]); },
         [&](Locks& l) { nestedMutexes(&l.mutex[1], &l.mutex[0]); }, true},
        {"a lock initialised again is a new lock",
         [&](Locks& l) {
             nested(&l.spin[0], &l.spin[1]);
             // Initialising the lock drops what was learnt about its address, so the opposite
             // order that follows counts as new.
             KeInitializeSpinLock(&l.spin[0]);
         },
         [&](Locks& l) { nested(&l.spin[1], &l.spin[0]); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a block of its own and frees it at the end, so orders learnt in one case
        // cannot turn into reports in the next.
        auto* locks =
            static_cast<Locks*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(Locks), kTestTag));
        ASSERT_NE(locks, nullptr);
        for (KSPIN_LOCK& lock : locks->spin)
            KeInitializeSpinLock(&lock);
        for (KMUTEX& mutex : locks->mutex)
            KeInitializeMutex(&mutex, 0);
        c.teach(*locks);
        const size_t before = Violations().size();
        // Announced only after teaching, so that teach itself has to be free of violations.
        if (c.reported)
            ExpectViolation(Kind::LockOrder);
        c.provoke(*locks);
        EXPECT_EQ(Violations().size(), before + (c.reported ? 1 : 0));
        // Freed storage takes what was learnt about it along.
        const PVOID first = &locks->spin[0];
        const PVOID second = &locks->spin[1];
        // The two addresses were saved before this call. Afterwards they serve only as keys for
        // the queries below and are not dereferenced. Both directions are asked, because either
        // order may have been learnt.
        ExFreePool(locks);
        EXPECT_FALSE(Verifier().BreaksLockOrder(second, first));
        EXPECT_FALSE(Verifier().BreaksLockOrder(first, second));
    }
}

TEST_F(VerifierTest, InjectedAllocationFailures) {
    // Tags and results run in parallel: entry i tells whether allocation i is expected to succeed
    // once arm has been called.
    struct Case {
        const char* name;
        std::function<void()> arm;
        std::vector<ULONG> tags; // allocated in this order
        std::vector<bool> succeeds;
    };
    constexpr ULONG other = 0x72687442; // 'Bthr'
    const Case cases[] = {
        {"the third from now",
         [&] { Verifier().FailNthAllocation(3); },
         {kTestTag, other, kTestTag, other},
         {true, true, false, true}},
        {"every one of a tag",
         [&] { Verifier().FailAllocationsWithTag(kTestTag); },
         {kTestTag, other, kTestTag},
         {false, true, false}},
        {"cleared",
         [&] {
             // Arms both kinds of failure, so that clearing has to cancel both.
             Verifier().FailAllocationsWithTag(kTestTag);
             Verifier().FailNthAllocation(1);
             Verifier().ClearAllocationFailures();
         },
         {kTestTag, kTestTag},
         {true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm();
        for (size_t i = 0; i < c.tags.size(); ++i) {
            PVOID p = ExAllocatePoolWithTag(NonPagedPoolNx, 32, c.tags[i]);
            // With a count of 3, index 2 fails and index 3 succeeds again: that failure happens
            // once, whereas failure by tag lasts until it is cleared.
            EXPECT_EQ(p != nullptr, c.succeeds[i]) << "allocation " << i;
            if (p)
                ExFreePool(p);
        }
        // Failure by tag would otherwise still be armed for the next case.
        Verifier().ClearAllocationFailures();
    }
    Verifier().FailAllocationsWithTag(0x20707249); // 'Irp '
    // The tag is set to fail instead of the next allocation, which shows that the IRP is allocated
    // under this tag.
    EXPECT_EQ(IoAllocateIrp(2, FALSE), nullptr) << "IRPs come from the pool";
    Verifier().ClearAllocationFailures();
}

TEST(PoolTag, PrintsAsTextWhenPrintable) {
    // The bytes read from the lowest up: 4D, 74, 64, 72 give M, t, d, r. A tag with an unprintable
    // byte is shown as eight hex digits instead.
    EXPECT_EQ(FormatPoolTag(0x7264744D), "'Mtdr'");
    EXPECT_EQ(FormatPoolTag(0x20707249), "'Irp '");
    EXPECT_EQ(FormatPoolTag(0x00000001), "0x00000001");
}

// The special pool: every block ends at a guard page, up to the pool's 16-byte
// alignment, so any overrun faults; one inside the alignment slack is reported
// when the block is freed.
TEST_F(VerifierTest, EveryPoolBlockEndsAtAGuardPage) {
    for (SIZE_T size : {SIZE_T(0), SIZE_T(1), SIZE_T(16), SIZE_T(100), SIZE_T(PAGE_SIZE),
                        SIZE_T(3 * PAGE_SIZE + 5), SIZE_T(409600)}) {
        // A size of 0 is expected to give a valid pointer too, not null.
        auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTestTag));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % 16, 0u) << size;
        // Rounds the end of the block up to 16 bytes. For 100 bytes that is 112, so the block
        // starts 112 bytes before the page boundary and 12 bytes of slack follow it.
        const ULONG_PTR end = (reinterpret_cast<ULONG_PTR>(p) + size + 15) & ~ULONG_PTR(15);
        // An empty block has no last byte, so its position relative to the page is left open.
        if (size) {
            EXPECT_EQ(end % PAGE_SIZE, 0u) << size;
        }
        // Writes the whole block, so a guard page placed too early would fault here.
        RtlFillMemory(p, size, 0xA5);
        // Comparing the block with itself shifted by one byte proves that all bytes are equal. The
        // guard also keeps size - 1 from wrapping round for an empty block.
        if (size > 1) {
            EXPECT_EQ(RtlCompareMemory(p, p + 1, size - 1), size - 1);
        }
        ExFreePool(p);
    }
}

// A block the driver has not written holds no zeros, a fresh block or one
// reused after a free alike, so a byte read before it is written shows.
TEST_F(VerifierTest, AFreshPoolBlockIsNotCleared) {
    // The second round can be given storage that the first one zeroed and freed, which must have
    // been filled again.
    for (int round = 0; round < 2; round++)
        for (SIZE_T size : {SIZE_T(24), SIZE_T(2 * PAGE_SIZE)}) {
            auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, size, kTestTag));
            ASSERT_NE(p, nullptr);
            EXPECT_NE(p[0], 0) << size;
            // All bytes equal the first one, which is not zero, so the block holds no zero byte.
            EXPECT_EQ(RtlCompareMemory(p, p + 1, size - 1), size - 1) << size;
            // Leaves zeros behind, so that a block reused without being refilled would fail the
            // check in the next round.
            RtlZeroMemory(p, size);
            ExFreePool(p);
        }
}

TEST(PoolDeathTest, AnOverrunOfAnyBlockFaultsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // All three sizes are multiples of 16, so there is no slack and the byte at index size is the
    // first of the guard page. The statement runs in a child process, and the empty pattern
    // accepts any output.
    for (SIZE_T size : {SIZE_T(48), SIZE_T(PAGE_SIZE), SIZE_T(409600)})
        EXPECT_DEATH(
            {
                Scheduler clock;
                Kernel kernel(clock);
                auto* p = static_cast<volatile UCHAR*>(
                    ExAllocatePoolWithTag(NonPagedPoolNx, size, kTestTag));
                p[size] = 1;
            },
            "")
            << size;
}

// Blocks allocated one after the other share no page: the page after one
// and before the next is a guard, whichever side is run over.
TEST(PoolDeathTest, ThePageBetweenTwoBlocksFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Tries the gap from both sides: one byte before the second block, and one byte past the
    // first, which is a full page long.
    for (const bool intoTheSecond : {false, true})
        EXPECT_DEATH(
            {
                Scheduler clock;
                Kernel kernel(clock);
                auto* first = static_cast<volatile UCHAR*>(
                    ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTestTag));
                auto* second = static_cast<volatile UCHAR*>(
                    ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE, kTestTag));
                if (intoTheSecond)
                    second[-1] = 1;
                else
                    first[PAGE_SIZE] = 1;
            },
            "")
            << intoTheSecond;
}

#if defined(__SANITIZE_ADDRESS__)
// The block is 10 bytes over a page and rounded up to 16, which leaves 6 bytes of slack. The byte
// read is the first of them; it lies on an accessible page, so AddressSanitizer has to catch it,
// not the guard page.
TEST(PoolDeathTest, AReadIntoTheAlignmentSlackIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Scheduler clock;
            Kernel kernel(clock);
            auto* p = static_cast<volatile UCHAR*>(
                ExAllocatePoolWithTag(NonPagedPoolNx, PAGE_SIZE + 10, kTestTag));
            (void)p[PAGE_SIZE + 10];
        },
        "use-after-poison|unknown-crash");
}
#else
// Ten bytes are rounded up to 16, so index 12 lies in the slack and the write does not fault. The
// damage is found only when ExFreePool looks at the slack.
TEST_F(VerifierTest, AWriteIntoTheAlignmentSlackIsReportedAtTheFree) {
    // Must precede the free, which is where the report is made.
    ExpectViolation(ViolationKind::PoolCorruption);
    auto* p = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPoolNx, 10, kTestTag));
    p[12] = 0;
    ExFreePool(p);
    ASSERT_EQ(Violations().size(), 1u);
    EXPECT_NE(Violations()[0].message.find("10 bytes, tag"), std::string::npos)
        << Violations()[0].message;
}
#endif

// Runs without the fixture, so the verifier's default handler is in place: it prints the report
// and ends the process.
TEST(VerifierDeathTest, TheDefaultHandlerReportsAndAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The messages are regular expressions: the event's address differs from run to run and is
    // matched by a pattern, and the parentheses of the bug check are escaped.
    const std::pair<std::function<void()>, const char*> cases[] = {
        {[] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KEVENT event;
             KeInitializeEvent(&event, NotificationEvent, FALSE);
             // Without a time-out at DISPATCH_LEVEL this is reported at once, so the process ends
             // here and the raised IRQL needs no restoring.
             KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
         },
         "verifier: WaitAtDispatch: KeWaitForSingleObject on KEVENT 0x[0-9a-f]+ without time-out "
         "at DISPATCH_LEVEL"},
        {[] { KeBugCheckEx(0x44, 1, 2, 3, 4); },
         "verifier: BugCheck: KeBugCheckEx\\(0x44, 0x1, 0x2, 0x3, 0x4\\)"},
    };
    for (const auto& [provoke, message] : cases) {
        // The machine is built inside the statement, so it exists only in the child process that
        // is expected to die.
        EXPECT_DEATH(
            {
                Scheduler clock;
                Kernel kernel(clock);
                provoke();
            },
            message);
    }
}

} // namespace
