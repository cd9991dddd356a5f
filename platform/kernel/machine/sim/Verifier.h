// The kernel's verifier: checks what the driver does with the kernel API and
// reports every violation through one handler.
#pragma once

#include <wdm.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace sim {

enum class ViolationKind {
    WaitAtDispatch,      // a blocking wait (non-zero time-out) at DISPATCH_LEVEL
    PagedPoolAtDispatch, // a paged pool allocation at DISPATCH_LEVEL
    PagedCode,           // PAGED_CODE() at DISPATCH_LEVEL
    MappingAtDispatch,   // a user-mode mapping at DISPATCH_LEVEL
    StallAtDispatch,     // KeStallExecutionProcessor above 50 us at DISPATCH_LEVEL
    Irql,            // raising to a lower or lowering to a higher IRQL, a DPC level call below it
    SpinLockNotHeld, // a spin lock released that the thread does not hold
    SpinLockOutOfOrder, // spin locks released in another order than acquired
    SpinLockRecursion,  // a spin lock acquired again by its holder
    SpinLockHeldAcrossWait,
    SpinLockContention, // a spin lock acquired while another thread holds it
    LockOrder,          // two locks taken in the order opposite to one seen or declared before
    MutexNotOwned,      // a kernel mutex released by a thread that does not own it
    UntaggedPool,       // a pool allocation with tag 0 or through ExAllocatePool
    PoolLeak,           // pool blocks still allocated at the leak check (one report per tag)
    BadFree,            // freeing what is not a live pool block, or with another tag
    PoolCorruption,     // a pool block written past its end (found at its free)
    IrpDoubleCompletion,
    IrpFreedWhilePending,
    BadMapping, // unmapping what is not mapped in the current process
    BugCheck,   // KeBugCheckEx, or a misuse the kernel cannot recover from
};

const char* ToString(ViolationKind kind);

struct Violation {
    ViolationKind kind;
    std::string message; // names the call and the object
};

// Tags print as their four characters (first character = lowest byte) when
// printable, else as hex.
std::string FormatPoolTag(ULONG tag);

class Kernel;

class Verifier {
public:
    explicit Verifier(Kernel& kernel) : kernel_(kernel) {}

    using Handler = std::function<void(const Violation&)>;

    // An empty handler restores the default: print the report to stderr and
    // abort, like a bug check. Under a handler that returns, the offending call
    // carries on as harmlessly as it can (a wait at DISPATCH_LEVEL polls).
    void SetHandler(Handler handler);
    void Report(ViolationKind kind, std::string message);

    // The lock order, as the deadlock detection of a driver verifier keeps it:
    // every spin lock or kernel mutex acquired while another is held records
    // that the held one comes first, and a later acquisition in the opposite
    // order, directly or through a chain, is reported before it can deadlock.
    // No lock needs naming: the whole driver's order is learnt on any machine
    // that runs it. A test may declare an order before anything is acquired.
    void DeclareLockOrder(const void* outer, const void* inner);
    // A lock whose storage is initialised again or freed is a new lock: what
    // was learnt about the address is forgotten.
    void ForgetLocks(const void* start, SIZE_T bytes);

    // Reports every live pool block, one report per tag with counts and bytes.
    // The PnP manager calls it at driver unload; tests at teardown.
    void CheckPoolLeaks();
    // The live pool blocks by tag: what an operation left behind is the
    // difference between the usage before it and after it.
    struct PoolUsage {
        ULONG blocks = 0;
        SIZE_T bytes = 0;
        bool operator==(const PoolUsage&) const = default;
    };
    std::map<ULONG, PoolUsage> PoolByTag() const;

    // Low-resources simulation. n = 1 fails the next pool allocation.
    void FailNthAllocation(ULONG n);
    // Whether the allocation FailNthAllocation asked to fail has not come yet:
    // a sweep over every allocation of a path ends when this stays true.
    bool AllocationFailurePending() const { return failCountdown_ > 0; }
    void FailAllocationsWithTag(ULONG tag);
    void ClearAllocationFailures();

    // Used by the kernel: whether this allocation must fail, and whether
    // acquiring `lock` while holding `held` breaks the order.
    bool ShouldFailAllocation(ULONG tag);
    bool BreaksLockOrder(const void* lock, const void* held) const;
    // `outer` is known to come directly before `inner`. Asked at every nested
    // acquisition: the pairs found lately are answered inline.
    bool KnowsLockOrder(const void* outer, const void* inner) const {
        const auto& slot = knownOrders_[KnownOrderSlot(outer, inner)];
        return (slot.first == outer && slot.second == inner && outer) ||
               FindLockOrder(outer, inner);
    }

private:
    // Fibonacci hashing of the pair: locks sit at like offsets in their blocks.
    static size_t KnownOrderSlot(const void* outer, const void* inner) {
        constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
        const uint64_t a = reinterpret_cast<uintptr_t>(outer);
        const uint64_t b = reinterpret_cast<uintptr_t>(inner);
        return ((a * kGolden ^ b) * kGolden) >> 58;
    }
    // KnowsLockOrder past the pairs found lately; remembers a pair it finds.
    bool FindLockOrder(const void* outer, const void* inner) const;

    Kernel& kernel_;
    Handler handler_;
    ULONG failCountdown_ = 0;
    std::vector<ULONG> failTags_;
    // Each lock with the locks known to come after it.
    std::unordered_map<const void*, std::vector<const void*>> lockOrder_;
    // Pairs found in lockOrder_ lately, by a hash of the pair: the driver
    // takes the same few nested locks at every period. Emptied when an order
    // is forgotten; learning one never makes an entry wrong.
    static constexpr size_t kKnownOrderSlots = 64; // the hash's top six bits
    mutable std::array<std::pair<const void*, const void*>, kKnownOrderSlots> knownOrders_{};
};

} // namespace sim
