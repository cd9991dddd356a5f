// The machine's scheduler: one token, many simulated threads, one interrupt thread.
//
// At most one simulated thread runs at any moment: the one holding the token. A
// thread gives the token up only in a platform wait; the next ready thread (FIFO)
// gets it. When no thread is ready, time advances to the next timed event and
// its callback runs as the interrupt thread, at DISPATCH_LEVEL. In virtual time
// the clock jumps from event to event and the thread that gave the token up runs
// the events itself, on its own stack, until some thread is ready: no second OS
// thread takes part. In real time events fire at their wall-clock time on an OS
// thread of their own. Events are ordered by (time, scheduling order), so two
// runs of the same program give the same trace.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

using TimeNs = int64_t; // nanoseconds since the scheduler started

constexpr TimeNs kMicrosecond = 1000;
constexpr TimeNs kMillisecond = 1000 * kMicrosecond;
constexpr TimeNs kSecond = 1000 * kMillisecond;
constexpr TimeNs kInfinite = INT64_MAX; // a wait without time-out

enum class TimeMode { Virtual, Real };

class Scheduler;
class SimThread;

// Per-thread state that a layer above the scheduler attaches to a thread, one
// slot per layer (the kernel keeps its held locks and current process there).
class ThreadExtension {
public:
    virtual ~ThreadExtension() = default;
};
enum ExtensionSlot : size_t { kKernelExtension, kUserExtension, kExtensionSlots };

// One wait of a simulated thread. The thread blocks in Scheduler::Wait until
// the token holder (another thread or an event callback) calls Satisfy, or
// until the time-out.
class WaitBlock {
public:
    WaitBlock() = default;
    WaitBlock(const WaitBlock&) = delete;
    WaitBlock& operator=(const WaitBlock&) = delete;

    // Ends the wait and makes the waiting thread ready. False when the wait has
    // already ended (satisfied or timed out); the caller must then not consume
    // anything on its behalf.
    bool Satisfy();
    bool Armed() const { return state_ == State::Armed; }

private:
    friend class Scheduler;
    enum class State : uint8_t { Armed, Satisfied, TimedOut };
    State state_ = State::Armed;
    SimThread* thread_ = nullptr; // set while a thread is blocked in it
};

// A thread of the machine: created by StartThread, entered by a ThreadScope, or
// the thread that constructed the Scheduler.
class SimThread {
public:
    const std::string& Name() const { return name_; }
    Scheduler& Owner() const { return owner_; }
    bool IsInterrupt() const { return interrupt_; }

    // The thread's IRQL, kept by the kernel's raise/lower and spin-lock calls.
    uint8_t Irql() const { return irql_; }
    void SetIrql(uint8_t irql) { irql_ = irql; }

    ThreadExtension* Extension(ExtensionSlot slot) const { return extensions_[slot].get(); }
    void SetExtension(ExtensionSlot slot, std::unique_ptr<ThreadExtension> extension) {
        extensions_[slot] = std::move(extension);
    }

    struct Impl;

private:
    friend class Scheduler;
    friend class WaitBlock;
    friend class ThreadScope;
    SimThread(Scheduler& owner, std::string name, bool interrupt);
    ~SimThread();

    Scheduler& owner_;
    std::string name_;
    bool interrupt_;
    uint8_t irql_ = 0;
    std::unique_ptr<ThreadExtension> extensions_[kExtensionSlots];
    std::unique_ptr<Impl> impl_;
};

namespace detail {
// Read on every kernel call, from every library of the machine: inline, and
// with the cheapest model, since the scheduler's library is loaded with the
// program.
extern constinit thread_local SimThread* t_current __attribute__((tls_model("initial-exec")));
} // namespace detail

// The simulated thread the calling OS thread is, or null outside the machine.
inline SimThread* CurrentThread() {
    return detail::t_current;
}

class Scheduler {
public:
    // The constructing thread becomes a simulated thread ("main") holding the token.
    explicit Scheduler(TimeMode mode = TimeMode::Virtual);
    // Stops the interrupt thread; the constructing thread leaves. Every other
    // simulated thread must have finished.
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    TimeMode Mode() const;
    // Asked on every kernel call that reads the clock: inline.
    TimeNs Now() const {
        return virtual_ ? virtualNow_.load(std::memory_order_relaxed) : RealNow();
    }

    using EventId = uint64_t; // never 0
    // Runs fn on the interrupt thread, at DISPATCH_LEVEL, when time reaches `at`
    // (an `at` in the past: at the next chance, after the events already due).
    EventId ScheduleAt(TimeNs at, std::function<void()> fn);
    // The same with a plain routine and its context: the path of the kernel's
    // timers, DPCs and waits, which allocates nothing once the machine has run.
    using EventRoutine = void (*)(void* context);
    EventId ScheduleAt(TimeNs at, EventRoutine routine, void* context);
    bool Cancel(EventId id); // true when the event was still pending (it will not run)
    // Whether an event scheduled now would be the next thing the machine runs:
    // virtual time, no thread ready and no other event due by now. An event
    // callback whose follow-up would be scheduled now may then run it at once,
    // in the same order, one event fewer.
    bool NothingElseDueNow() const;

    // The calling simulated thread waits that long; the machine runs meanwhile.
    // RunFor(0) lets every thread and event that is due now run first.
    void RunFor(TimeNs duration);

    // Threads created through the platform. The new thread is ready; it runs
    // when the caller next waits.
    SimThread* StartThread(std::string name, std::function<void()> body);
    void Join(SimThread* thread); // a platform wait; the thread object is gone afterwards

    // The blocking primitive of every platform wait. Blocks the calling thread
    // until `block` is satisfied (true) or `timeout` passes (false). A zero
    // time-out polls. `what` and `object` name the wait in a deadlock report.
    bool Wait(WaitBlock& block, TimeNs timeout, const char* what, const void* object = nullptr);

    struct Impl;

private:
    friend class ThreadScope;
    friend class WaitBlock;
    TimeNs RealNow() const;

    const bool virtual_;
    std::atomic<TimeNs> virtualNow_{0}; // moved on only by the thread that runs the events
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::unique_ptr<Impl> impl_;
};

// RAII: lets another OS thread enter the machine as a simulated thread. The
// constructor waits for the token; the destructor leaves the machine. Its
// moment of entry depends on the host, so it suits real time; in virtual time a
// machine with no ready thread and no pending event reports a deadlock rather
// than wait for an OS thread that may still come.
class ThreadScope {
public:
    ThreadScope(Scheduler& scheduler, std::string name);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    Scheduler& scheduler_;
    SimThread* thread_;
};

} // namespace sim
