// Test fixture for code that runs on the kernel: a virtual-time machine on the
// test's thread, a verifier that fails the test on any report it does not
// expect, and the pool leak check at teardown.
#pragma once

#include <gtest/gtest.h>

#include <sim/Kernel.h>
#include <sim/Scheduler.h>
#include <sim/Verifier.h>

#include <map>
#include <vector>

// `t` from now, as the kernel's waits and timers take a relative time.
inline LARGE_INTEGER Relative(sim::TimeNs t) {
    LARGE_INTEGER li;
    li.QuadPart = -(t / 100);
    return li;
}

class KernelTest : public ::testing::Test {
protected:
    KernelTest() : kernel_(clock_) {
        kernel_.Verifier().SetHandler([this](const sim::Violation& v) { OnViolation(v); });
    }

    void TearDown() override {
        kernel_.Verifier().CheckPoolLeaks();
        for (const auto& [kind, missing] : expected_)
            EXPECT_EQ(missing, 0) << "expected verifier report " << sim::ToString(kind)
                                  << " was not made";
    }

    // The next `count` reports of `kind` are expected: recorded, not failures.
    void ExpectViolation(sim::ViolationKind kind, int count = 1) { expected_[kind] += count; }

    // The expected reports seen so far, in order.
    const std::vector<sim::Violation>& Violations() const { return violations_; }

    sim::Scheduler& Clock() { return clock_; }
    sim::Kernel& Kernel() { return kernel_; }
    sim::Verifier& Verifier() { return kernel_.Verifier(); }

private:
    void OnViolation(const sim::Violation& v) {
        auto it = expected_.find(v.kind);
        if (it == expected_.end() || it->second == 0) {
            ADD_FAILURE() << "unexpected verifier report " << sim::ToString(v.kind) << ": "
                          << v.message;
            return;
        }
        --it->second;
        violations_.push_back(v);
    }

    sim::Scheduler clock_;
    sim::Kernel kernel_;
    std::map<sim::ViolationKind, int> expected_;
    std::vector<sim::Violation> violations_;
};
