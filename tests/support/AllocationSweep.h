// Low-memory sweeps: an operation run again and again with its first, second,
// third ... pool allocation failed, until a run completes without meeting the
// failure. After each run the pool must hold what it held before it (the
// operation undone), and the operation must then succeed with the failure
// cleared.
#pragma once

#include <sim/Verifier.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

// The same number of blocks of each tag in `after` as in `before`: an
// operation left none behind. Sizes may differ, where a record was replaced
// by one of another size (an interface's selection).
inline void ExpectPoolAsBefore(const std::map<ULONG, sim::Verifier::PoolUsage>& before,
                               const std::map<ULONG, sim::Verifier::PoolUsage>& after) {
    std::map<ULONG, bool> tags;
    for (const auto& [tag, usage] : before)
        tags[tag] = true;
    for (const auto& [tag, usage] : after)
        tags[tag] = true;
    for (const auto& [tag, unused] : tags) {
        const auto was = before.find(tag);
        const auto is = after.find(tag);
        const sim::Verifier::PoolUsage a =
            was == before.end() ? sim::Verifier::PoolUsage{} : was->second;
        const sim::Verifier::PoolUsage b =
            is == after.end() ? sim::Verifier::PoolUsage{} : is->second;
        EXPECT_EQ(a.blocks, b.blocks)
            << "pool tag " << sim::FormatPoolTag(tag) << ": " << a.blocks << " blocks (" << a.bytes
            << " bytes) before, " << b.blocks << " (" << b.bytes << " bytes) after";
    }
}

// Sweeps the pool allocations of `failing`: for n = 1, 2, ... it runs
// `failing()` with the n-th allocation from its start failed, then, with the
// failure cleared, `recovering()`, which must find the device usable again.
// The pool is compared before and after each of the two. Ends with the
// first run that did not reach its failed allocation; returns the number of
// allocations swept. `recovering()` runs once before the sweep, so that
// what the driver keeps for later runs (a queue's grown free list) is there
// before the first comparison.
template <class Failing, class Recovering>
ULONG SweepAllocations(sim::Verifier& verifier, Failing failing, Recovering recovering) {
    constexpr ULONG kLimit = 10000; // far more than any operation of the driver makes
    recovering();
    for (ULONG n = 1; n < kLimit; ++n) {
        SCOPED_TRACE("pool allocation " + std::to_string(n) + " failed");
        auto before = verifier.PoolByTag();
        verifier.FailNthAllocation(n);
        failing();
        const bool reached = !verifier.AllocationFailurePending();
        verifier.ClearAllocationFailures();
        ExpectPoolAsBefore(before, verifier.PoolByTag());
        if (!reached)
            return n - 1;
        before = verifier.PoolByTag();
        recovering();
        ExpectPoolAsBefore(before, verifier.PoolByTag());
        if (::testing::Test::HasFailure()) // the first fault found is enough to mend
            return n;
    }
    ADD_FAILURE() << "the operation made more than " << kLimit << " pool allocations";
    return kLimit;
}
