/*
 * Keeps the bookkeeping behind the simulated kernel's rule checks and delivers violations. Report
 * gives a violation to the installed handler or, with none, prints it and aborts the process. Lock
 * order is a directed graph in lockOrder_: DeclareLockOrder adds edges, FindLockOrder and
 * BreaksLockOrder query them, and ForgetLocks prunes them. Pool usage is summed on demand from the
 * kernel's map of live blocks, while ShouldFailAllocation consults a countdown and a tag list set
 * up beforehand.
 */
#include "KernelImpl.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {

const char* ToString(ViolationKind kind) {
    switch (kind) {
    case ViolationKind::WaitAtDispatch:
        return "WaitAtDispatch";
    case ViolationKind::PagedPoolAtDispatch:
        return "PagedPoolAtDispatch";
    case ViolationKind::PagedCode:
        return "PagedCode";
    case ViolationKind::MappingAtDispatch:
        return "MappingAtDispatch";
    case ViolationKind::StallAtDispatch:
        return "StallAtDispatch";
    case ViolationKind::Irql:
        return "Irql";
    case ViolationKind::SpinLockNotHeld:
        return "SpinLockNotHeld";
    case ViolationKind::SpinLockOutOfOrder:
        return "SpinLockOutOfOrder";
    case ViolationKind::SpinLockRecursion:
        return "SpinLockRecursion";
    case ViolationKind::SpinLockHeldAcrossWait:
        return "SpinLockHeldAcrossWait";
    case ViolationKind::SpinLockContention:
        return "SpinLockContention";
    case ViolationKind::LockOrder:
        return "LockOrder";
    case ViolationKind::MutexNotOwned:
        return "MutexNotOwned";
    case ViolationKind::UntaggedPool:
        return "UntaggedPool";
    case ViolationKind::PoolLeak:
        return "PoolLeak";
    case ViolationKind::BadFree:
        return "BadFree";
    case ViolationKind::PoolCorruption:
        return "PoolCorruption";
    case ViolationKind::IrpDoubleCompletion:
        return "IrpDoubleCompletion";
    case ViolationKind::IrpFreedWhilePending:
        return "IrpFreedWhilePending";
    case ViolationKind::BadMapping:
        return "BadMapping";
    case ViolationKind::BugCheck:
        return "BugCheck";
    }
    return "?";
}

// Reads the tag from its low byte up, so 0x64636261 gives 'abcd'. One unprintable byte discards
// the text built so far and the whole tag is shown in hex: 1 gives 0x00000001.
std::string FormatPoolTag(ULONG tag) {
    std::string text = "'";
    for (int i = 0; i < 4; ++i) {
        // Unsigned because std::isprint is undefined for the negative values that bytes from 0x80
        // up could have as plain char.
        unsigned char c = (tag >> (8 * i)) & 0xFF;
        if (!std::isprint(c)) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", tag);
            return hex;
        }
        text += char(c);
    }
    return text + "'";
}

void Verifier::SetHandler(Handler handler) {
    handler_ = std::move(handler);
}

// Returns when a handler is set, so callers must be able to carry on after a violation; without
// one it does not return.
void Verifier::Report(ViolationKind kind, std::string message) {
    Violation violation{kind, std::move(message)};
    if (handler_) {
        handler_(violation);
        return;
    }
    std::fprintf(stderr, "verifier: %s: %s\n", ToString(kind), violation.message.c_str());
    // abort need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void Verifier::DeclareLockOrder(const void* outer, const void* inner) {
    std::vector<const void*>& after = lockOrder_[outer];
    if (std::find(after.begin(), after.end(), inner) == after.end())
        after.push_back(inner);
}

// Covers addresses from start up to but not including start + bytes, so a new lock at a reused
// address does not inherit old orders. Forgetting B also cuts the chain A, B, C.
void Verifier::ForgetLocks(const void* start, SIZE_T bytes) {
    if (lockOrder_.empty())
        return;
    // Slots hold raw address pairs, which could match a later lock at the same address.
    knownOrders_.fill({});
    const auto* first = static_cast<const char*>(start);
    auto inside = [first, bytes](const void* lock) {
        return static_cast<const char*>(lock) >= first &&
               static_cast<const char*>(lock) < first + bytes;
    };
    std::erase_if(lockOrder_, [&](const auto& entry) { return inside(entry.first); });
    for (auto& [outer, after] : lockOrder_)
        std::erase_if(after, inside);
}

// Answers for directly declared pairs; chains are left to BreaksLockOrder. A hit overwrites
// whatever pair occupied its slot, and a miss is not cached.
bool Verifier::FindLockOrder(const void* outer, const void* inner) const {
    auto it = lockOrder_.find(outer);
    if (it == lockOrder_.end() ||
        std::find(it->second.begin(), it->second.end(), inner) == it->second.end())
        return false;
    knownOrders_[KnownOrderSlot(outer, inner)] = {outer, inner};
    return true;
}

// With A before B and B before C declared, acquiring A while holding C walks A, then B, finds C
// and returns true. Acquiring C while holding A returns false, as does a pair with no declared
// relation.
bool Verifier::BreaksLockOrder(const void* lock, const void* held) const {
    // Acquiring `lock` while holding `held` breaks the order when `lock` is
    // known to come before `held`, directly or through a chain.
    std::vector<const void*> pending{lock};
    // Keeps the walk finite when the declared orders form a cycle.
    std::vector<const void*> seen{lock};
    while (!pending.empty()) {
        auto it = lockOrder_.find(pending.back());
        pending.pop_back();
        if (it == lockOrder_.end())
            continue;
        for (const void* inner : it->second) {
            if (inner == held)
                return true;
            if (std::find(seen.begin(), seen.end(), inner) != seen.end())
                continue;
            seen.push_back(inner);
            pending.push_back(inner);
        }
    }
    return false;
}

std::map<ULONG, Verifier::PoolUsage> Verifier::PoolByTag() const {
    std::map<ULONG, PoolUsage> byTag;
    for (const auto& [start, block] : kernel_.Internals().pool) {
        PoolUsage& usage = byTag[block.tag];
        ++usage.blocks;
        usage.bytes += block.size;
    }
    return byTag;
}

// Sends one report per tag, with blocks of 16 and 32 bytes under one tag counted as 2 blocks, 48
// bytes. It frees nothing, so a second call repeats the reports.
void Verifier::CheckPoolLeaks() {
    for (const auto& [tag, usage] : PoolByTag())
        Report(ViolationKind::PoolLeak, "pool blocks not freed: tag " + FormatPoolTag(tag) + ": " +
                                            std::to_string(usage.blocks) + " blocks, " +
                                            std::to_string(usage.bytes) + " bytes");
}

// With n = 3 two checks pass, the third fails and the countdown is then spent; 0 disarms it.
void Verifier::FailNthAllocation(ULONG n) {
    failCountdown_ = n;
}

void Verifier::FailAllocationsWithTag(ULONG tag) {
    failTags_.push_back(tag);
}

void Verifier::ClearAllocationFailures() {
    failCountdown_ = 0;
    failTags_.clear();
}

// Call once per allocation: each call uses up a step of a running countdown, whatever the tag. Tag
// failures last until ClearAllocationFailures.
bool Verifier::ShouldFailAllocation(ULONG tag) {
    if (failCountdown_ > 0 && --failCountdown_ == 0)
        return true;
    return std::find(failTags_.begin(), failTags_.end(), tag) != failTags_.end();
}

} // namespace sim
