#include <sim/Scheduler.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr uint8_t kDispatchLevel = 2;
constexpr const char* kJoinWait = "Join";

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "machine: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

TimeNs SaturatingAdd(TimeNs a, TimeNs b) {
    return a > kInfinite - b ? kInfinite : a + b;
}

// How a thread receives the token. In real time the taker spins a little
// before it sleeps: the token usually comes back within microseconds, and a
// futex wake-up costs more than that; a thread that becomes ready is woken
// early (Prod), so that it is spinning by the time the token reaches it. In
// virtual time a hand-over happens only between two threads that both have
// work, so the taker sleeps at once and no CPU is spent waiting.
class Baton {
public:
    void Give() {
        if (state_.exchange(kGiven, std::memory_order_release) == kSleeping)
            Wake();
    }

    void Prod() {
        uint32_t expected = kSleeping;
        if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_relaxed))
            Wake();
    }

    void Take(bool spin) {
        for (;;) {
            if (spin && Spin())
                return;
            uint32_t expected = kEmpty;
            if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acquire)) {
                if (expected == kGiven) {
                    state_.store(kEmpty, std::memory_order_relaxed);
                    return;
                }
                continue;
            }
            while (state_.load(std::memory_order_acquire) == kSleeping)
                syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
    }

private:
    bool Spin() {
        const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 64; ++i) {
                if (state_.load(std::memory_order_acquire) == kGiven) {
                    state_.store(kEmpty, std::memory_order_relaxed);
                    return true;
                }
                __builtin_ia32_pause();
            }
        } while (std::chrono::steady_clock::now() < spinUntil);
        return false;
    }

    void Wake() { syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

    static constexpr uint32_t kEmpty = 0, kGiven = 1, kSleeping = 2;
    static constexpr std::chrono::microseconds kSpin{50};
    std::atomic<uint32_t> state_{kEmpty};
};

// The pending events: a pool of nodes that is reused, found by slot and
// generation from an EventId, and a binary heap ordered by (time, scheduling
// order). The heap holds the keys themselves, so that sifting never leaves it;
// each node knows its place in the heap, so that a cancel takes it out at once.
// The event that runs leaves its key at the top until it has run: most
// callbacks schedule a follow-up (a timer re-armed, the next transfer), which
// then takes the top's place, one sift instead of two.
// The kernel's timers, DPCs and waits and the bus's transfers schedule a plain
// routine; the few events that are a std::function keep it beside the pool, so
// that the routines' path never touches one.
class EventQueue {
public:
    // What runs: taken out of the pool before it runs, so that the callback
    // may schedule and cancel freely. A null routine runs the function taken
    // out with TakeFunction.
    struct Due {
        TimeNs at;
        Scheduler::EventRoutine routine;
        void* context;
        uint32_t slot;
    };

    // Inline, as RunNext is in Pass: the path of every event.
    [[gnu::always_inline]] Scheduler::EventId Add(TimeNs at, Scheduler::EventRoutine routine,
                                                  void* context) {
        uint32_t slot;
        if (!free_.empty()) {
            slot = free_.back();
            free_.pop_back();
        } else {
            slot = NewSlot();
        }
        uint64_t following;
        if (__builtin_add_overflow(nextOrder_, kOrderStep, &following)) [[unlikely]]
            OutOfOrders();
        Node& n = nodes_[slot];
        n.routine = routine;
        n.context = context;
        const Key key{at, nextOrder_ | slot};
        nextOrder_ = following;
        if (vacant_) {
            // Later than the event that ran, as every pending one is.
            vacant_ = false;
            SiftDown(0, key);
        } else {
            heap_.push_back({});
            SiftUp(uint32_t(heap_.size() - 1), key);
        }
        return Scheduler::EventId(n.generation) << 32 | (slot + 1);
    }

    Scheduler::EventId Add(TimeNs at, std::function<void()> fn) {
        const Scheduler::EventId id = Add(at, nullptr, nullptr);
        const uint32_t slot = uint32_t(id & 0xFFFFFFFFu) - 1;
        if (slot >= functions_.size())
            functions_.resize(slot + 1);
        functions_[slot] = std::move(fn);
        return id;
    }

    bool Remove(Scheduler::EventId id) {
        const uint64_t slot = (id & 0xFFFFFFFFu) - 1;
        if (slot >= nodes_.size())
            return false;
        Node& n = nodes_[slot];
        if (n.generation != uint32_t(id >> 32) || n.place == kNowhere)
            return false;
        TakeOut(n.place);
        if (!Release(uint32_t(slot)).routine)
            functions_[slot] = nullptr;
        return true;
    }

    bool Empty() const { return heap_.size() == size_t(vacant_); }
    TimeNs NextAt() const {
        if (!vacant_)
            return heap_.front().at;
        // The earlier of the top's children: only the time is asked.
        return heap_.size() > 2 ? std::min(heap_[1].at, heap_[2].at) : heap_[1].at;
    }

    // The next event, for running it: its key stays at the top, vacant,
    // until the first event scheduled meanwhile or Settle fills the place.
    Due TakeNext() {
        const Key next = heap_.front();
        vacant_ = true;
        const uint32_t slot = next.Slot();
        const Node& n = Release(slot);
        return {next.at, n.routine, n.context, slot};
    }

    // After the event taken has run.
    void Settle() {
        if (vacant_) {
            vacant_ = false;
            TakeOut(0);
        }
    }

    // The function of a Due without a routine, before anything else is scheduled.
    std::function<void()> TakeFunction(const Due& due) { return std::move(functions_[due.slot]); }

private:
    static constexpr uint32_t kNowhere = UINT32_MAX;

    struct Node {
        Scheduler::EventRoutine routine = nullptr; // null: functions_[slot]
        void* context = nullptr;
        uint32_t generation = 1;
        uint32_t place = kNowhere; // index in the heap
    };

    // 16 bytes: the order, unique, and the slot share one word.
    struct Key {
        TimeNs at;
        uint64_t orderAndSlot; // order << kSlotBits | slot
        uint32_t Slot() const { return uint32_t(orderAndSlot) & ((1u << kSlotBits) - 1); }
    };
    static constexpr unsigned kSlotBits = 24;                        // 16 M pending at once
    static constexpr uint64_t kOrderStep = uint64_t(1) << kSlotBits; // a trillion events in all

    [[gnu::cold, gnu::noinline, noreturn]] static void OutOfOrders() {
        Fatal("more events scheduled than the scheduler can order");
    }

    [[gnu::noinline]] uint32_t NewSlot() {
        if (nodes_.size() == size_t(1) << kSlotBits)
            Fatal("more events pending at once than the scheduler can hold");
        nodes_.emplace_back();
        return uint32_t(nodes_.size() - 1);
    }

    static bool Before(const Key& x, const Key& y) {
        return x.at != y.at ? x.at < y.at : x.orderAndSlot < y.orderAndSlot;
    }

    void Put(uint32_t place, const Key& key) {
        heap_[place] = key;
        nodes_[key.Slot()].place = place;
    }

    // Puts `key` at `place` or above it.
    void SiftUp(uint32_t place, const Key& key) {
        while (place > 0) {
            const uint32_t parent = (place - 1) / 2;
            if (!Before(key, heap_[parent]))
                break;
            Put(place, heap_[parent]);
            place = parent;
        }
        Put(place, key);
    }

    // Puts `key` at `place` or below it.
    void SiftDown(uint32_t place, const Key& key) {
        const uint32_t size = uint32_t(heap_.size());
        for (;;) {
            uint32_t child = 2 * place + 1;
            if (child >= size)
                break;
            if (child + 1 < size && Before(heap_[child + 1], heap_[child]))
                ++child;
            if (!Before(heap_[child], key))
                break;
            Put(place, heap_[child]);
            place = child;
        }
        Put(place, key);
    }

    void TakeOut(uint32_t place) {
        const Key last = heap_.back();
        heap_.pop_back();
        if (place == heap_.size())
            return;
        if (place > 0 && Before(last, heap_[(place - 1) / 2]))
            SiftUp(place, last);
        else
            SiftDown(place, last);
    }

    Node& Release(uint32_t slot) {
        Node& n = nodes_[slot];
        n.place = kNowhere;
        ++n.generation;
        free_.push_back(slot);
        return n;
    }

    std::vector<Node> nodes_;
    std::vector<std::function<void()>> functions_; // by slot, for the events without a routine
    std::vector<uint32_t> free_;
    std::vector<Key> heap_;
    bool vacant_ = false;    // heap_[0] is the key of the event running
    uint64_t nextOrder_ = 0; // the next event's order, shifted above the slot
};

} // namespace

constinit thread_local SimThread* detail::t_current __attribute__((tls_model("initial-exec"))) =
    nullptr;
using detail::t_current;

struct SimThread::Impl {
    enum class State { Ready, Running, Blocked, Finished };
    Baton token;
    State state = State::Ready;
    const char* waitWhat = nullptr;
    const void* waitObject = nullptr;
    std::thread os;
    std::vector<WaitBlock*> joiners;
};

SimThread::SimThread(Scheduler& owner, std::string name, bool interrupt)
    : owner_(owner), name_(std::move(name)), interrupt_(interrupt),
      impl_(std::make_unique<Impl>()) {
    if (interrupt)
        irql_ = kDispatchLevel;
}

SimThread::~SimThread() = default;

using State = SimThread::Impl::State;

// Guards the ready queue, the threads' states and (in real time) the events.
// In real time the interrupt thread and the simulated threads race for them.
// In virtual time only the token holder, which runs the events too, ever
// touches them, so the lock is none there; an OS thread entering through a
// ThreadScope queues itself on the arrivals instead, under the mutex.
class StateLock {
public:
    StateLock(std::mutex& m, bool real) : lock_(m, std::defer_lock), real_(real) { lock(); }
    void lock() {
        if (real_)
            lock_.lock();
    }
    void unlock() {
        if (real_)
            lock_.unlock();
    }
    std::unique_lock<std::mutex>& Held() { return lock_; } // real time: what the idle wait takes

private:
    std::unique_lock<std::mutex> lock_;
    const bool real_;
};

struct Scheduler::Impl {
    Impl(Scheduler& scheduler, TimeMode mode) : scheduler(scheduler), mode(mode) {}

    Scheduler& scheduler;
    const TimeMode mode;
    const bool real = mode == TimeMode::Real;
    const bool spin = real;

    std::mutex m;
    std::condition_variable idle; // wakes the interrupt thread while it waits for wall time
    bool idling = false;
    bool stopping = false;
    SimThread* main = nullptr;
    SimThread* interrupt = nullptr; // in real time with an OS thread of its own
    std::deque<SimThread*> ready;
    std::vector<SimThread*> threads; // every live simulated thread but the interrupt thread
    std::thread interruptOs;
    // Virtual time: OS threads that entered through a ThreadScope, under `m`
    // until the token holder takes them into `ready`.
    std::vector<SimThread*> arrivals;
    std::atomic<bool> arrived{false};

    EventQueue events;

    StateLock Lock() { return StateLock(m, real); }

    // Hands the token to `next`: called with the lock held, returns without it.
    void Give(SimThread* next, StateLock& lock) {
        next->impl_->state = State::Running;
        lock.unlock();
        next->impl_->token.Give();
    }

    // Virtual time: the threads that entered meanwhile become ready.
    void TakeArrivals() {
        std::lock_guard guard(m);
        for (SimThread* t : arrivals) {
            threads.push_back(t);
            ready.push_back(t);
        }
        arrivals.clear();
        arrived.store(false, std::memory_order_relaxed);
    }

    // The token holder `self` has blocked or finished: the token goes to the
    // next ready thread; while none is ready, time advances. In virtual time
    // `self` runs the due events itself, as the interrupt thread; in real time
    // the interrupt thread does. Called with the lock held; returns without it,
    // once `self` holds the token again (at once if it is the next ready
    // thread) or, for a thread that has finished, once the token has gone.
    void Pass(SimThread* self, StateLock& lock) {
        if (real)
            PassIn<true>(self, lock);
        else
            PassIn<false>(self, lock);
    }

    template <bool kReal> void PassIn(SimThread* self, StateLock& lock) {
        const bool finished = self->impl_->state == State::Finished;
        for (;;) {
            if (!kReal && arrived.load(std::memory_order_acquire)) [[unlikely]]
                TakeArrivals();
            if (!ready.empty()) {
                SimThread* next = ready.front();
                ready.pop_front();
                if (next == self) {
                    self->impl_->state = State::Running;
                    lock.unlock();
                    return;
                }
                Give(next, lock);
                break;
            }
            if (kReal) {
                Give(interrupt, lock);
                break;
            }
            if (events.Empty())
                Deadlock();
            RunNext<false>(lock, self);
        }
        if (!finished)
            self->impl_->token.Take(kReal);
    }

    // Runs the next event as the interrupt thread, at its time. Called and
    // returns with the lock held (in virtual time there is none). An event
    // callback that throws ends the machine, as on the interrupt thread.
    template <bool kReal>
    [[gnu::always_inline]] void RunNext(StateLock& lock, SimThread* self) noexcept {
        const EventQueue::Due due = events.TakeNext();
        if (!kReal && due.at > scheduler.virtualNow_.load(std::memory_order_relaxed))
            scheduler.virtualNow_.store(due.at, std::memory_order_relaxed);
        if (due.routine) {
            if (kReal)
                lock.unlock();
            t_current = interrupt;
            due.routine(due.context);
        } else {
            std::function<void()> fn = events.TakeFunction(due);
            if (kReal)
                lock.unlock();
            t_current = interrupt;
            fn();
            fn = nullptr; // its captures go before the token moves on
        }
        t_current = self;
        if (kReal)
            lock.lock();
        events.Settle();
    }

    template <typename... Event> EventId Schedule(TimeNs at, Event&&... event) {
        if (!real)
            return events.Add(std::max(at, scheduler.Now()), std::forward<Event>(event)...);
        std::lock_guard guard(m);
        const EventId id = events.Add(std::max(at, scheduler.Now()), std::forward<Event>(event)...);
        if (idling)
            idle.notify_one();
        return id;
    }

    // The calling thread gives the token up until someone makes it ready again.
    void Block(SimThread* self, const char* what, const void* object) {
        StateLock lock = Lock();
        self->impl_->state = State::Blocked;
        self->impl_->waitWhat = what;
        self->impl_->waitObject = object;
        Pass(self, lock);
        self->impl_->waitWhat = nullptr;
        self->impl_->waitObject = nullptr;
    }

    void MakeReady(SimThread* thread) {
        {
            StateLock lock = Lock();
            thread->impl_->state = State::Ready;
            ready.push_back(thread);
            if (idling)
                idle.notify_one();
        }
        if (spin)
            thread->impl_->token.Prod();
    }

    SimThread* RequireWaiter(const char* call) const {
        SimThread* self = t_current;
        if (!self || &self->owner_ != &scheduler)
            Fatal(std::string(call) + " called from a thread that is not in this machine");
        if (self->interrupt_)
            Fatal(std::string(call) + " called on the interrupt thread, which cannot wait");
        return self;
    }

    [[noreturn]] void Deadlock() {
        std::string message =
            "deadlock: every simulated thread waits without time-out and no event is pending:";
        for (SimThread* t : threads) {
            message += "\n  " + t->name_ + ": ";
            const SimThread::Impl& ti = *t->impl_;
            if (ti.waitWhat == kJoinWait) {
                message += "Join(" + static_cast<const SimThread*>(ti.waitObject)->name_ + ")";
            } else {
                char object[32];
                std::snprintf(object, sizeof object, " %p", ti.waitObject);
                message +=
                    std::string(ti.waitWhat ? ti.waitWhat : "?") + (ti.waitObject ? object : "");
            }
        }
        Fatal(message);
    }

    // Real time only: the interrupt thread holds the token while no simulated
    // thread is ready, and runs each event when the wall clock reaches it.
    void InterruptMain() {
        t_current = interrupt;
        interrupt->impl_->token.Take(spin);
        StateLock lock = Lock();
        for (;;) {
            if (!ready.empty()) {
                SimThread* next = ready.front();
                ready.pop_front();
                Give(next, lock);
                interrupt->impl_->token.Take(spin);
                lock.lock();
                continue;
            }
            if (stopping)
                return;
            if (events.Empty())
                Deadlock();
            const auto due = scheduler.start_ + std::chrono::nanoseconds(events.NextAt());
            if (std::chrono::steady_clock::now() < due) {
                idling = true;
                idle.wait_until(lock.Held(), due);
                idling = false;
                continue;
            }
            RunNext<true>(lock, interrupt);
        }
    }

    static void TimeOut(void* context) {
        auto& block = *static_cast<WaitBlock*>(context);
        if (block.state_ != WaitBlock::State::Armed)
            return;
        block.state_ = WaitBlock::State::TimedOut;
        block.thread_->owner_.impl_->MakeReady(block.thread_);
    }

    static void Satisfy(void* context) { static_cast<WaitBlock*>(context)->Satisfy(); }
};

bool WaitBlock::Satisfy() {
    if (state_ != State::Armed)
        return false;
    state_ = State::Satisfied;
    if (thread_)
        thread_->owner_.impl_->MakeReady(thread_);
    return true;
}

Scheduler::Scheduler(TimeMode mode)
    : virtual_(mode == TimeMode::Virtual), impl_(std::make_unique<Impl>(*this, mode)) {
    if (t_current)
        Fatal("a Scheduler was constructed on a thread that is already in a machine");
    Impl& s = *impl_;
    s.main = new SimThread(*this, "main", false);
    s.main->impl_->state = State::Running;
    s.threads.push_back(s.main);
    s.interrupt = new SimThread(*this, "interrupt", true);
    s.interrupt->impl_->state = State::Blocked;
    if (mode == TimeMode::Real)
        s.interruptOs = std::thread([this] { impl_->InterruptMain(); });
    t_current = s.main;
}

Scheduler::~Scheduler() {
    Impl& s = *impl_;
    if (t_current != s.main)
        Fatal("the Scheduler must be destroyed by the thread that constructed it");
    std::string alive;
    {
        std::lock_guard lock(s.m);
        for (SimThread* t : s.threads)
            if (t != s.main && t->impl_->state != State::Finished)
                alive += " " + t->name_;
        for (SimThread* t : s.arrivals)
            alive += " " + t->name_;
    }
    if (!alive.empty())
        Fatal("Scheduler destroyed while simulated threads are still alive:" + alive);
    for (SimThread* t : s.threads) {
        if (t == s.main)
            continue;
        t->impl_->os.join();
        delete t;
    }
    s.threads.clear();
    if (s.interruptOs.joinable()) {
        StateLock lock = s.Lock();
        s.stopping = true;
        s.main->impl_->state = State::Finished;
        s.Give(s.interrupt, lock);
        s.interruptOs.join();
    }
    delete s.interrupt;
    delete s.main;
    t_current = nullptr;
}

TimeMode Scheduler::Mode() const {
    return impl_->mode;
}

TimeNs Scheduler::RealNow() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                start_)
        .count();
}

Scheduler::EventId Scheduler::ScheduleAt(TimeNs at, std::function<void()> fn) {
    return impl_->Schedule(at, std::move(fn));
}

Scheduler::EventId Scheduler::ScheduleAt(TimeNs at, EventRoutine routine, void* context) {
    if (virtual_)
        return impl_->events.Add(std::max(at, virtualNow_.load(std::memory_order_relaxed)), routine,
                                 context);
    return impl_->Schedule(at, routine, context);
}

bool Scheduler::Cancel(EventId id) {
    Impl& s = *impl_;
    if (!s.real)
        return s.events.Remove(id);
    std::lock_guard lock(s.m);
    return s.events.Remove(id);
}

bool Scheduler::NothingElseDueNow() const {
    const Impl& s = *impl_;
    return virtual_ && s.ready.empty() && !s.arrived.load(std::memory_order_acquire) &&
           (s.events.Empty() || s.events.NextAt() > Now());
}

void Scheduler::RunFor(TimeNs duration) {
    impl_->RequireWaiter("RunFor");
    WaitBlock block;
    ScheduleAt(SaturatingAdd(Now(), std::max<TimeNs>(duration, 0)), &Impl::Satisfy, &block);
    Wait(block, kInfinite, "RunFor");
}

bool Scheduler::Wait(WaitBlock& block, TimeNs timeout, const char* what, const void* object) {
    SimThread* self = impl_->RequireWaiter(what);
    if (block.state_ != WaitBlock::State::Armed)
        return block.state_ == WaitBlock::State::Satisfied;
    if (timeout <= 0) {
        block.state_ = WaitBlock::State::TimedOut;
        return false;
    }
    EventId timer = 0;
    if (timeout != kInfinite)
        timer = ScheduleAt(SaturatingAdd(Now(), timeout), &Impl::TimeOut, &block);
    block.thread_ = self;
    impl_->Block(self, what, object);
    block.thread_ = nullptr;
    if (timer && block.state_ == WaitBlock::State::Satisfied)
        Cancel(timer);
    return block.state_ == WaitBlock::State::Satisfied;
}

SimThread* Scheduler::StartThread(std::string name, std::function<void()> body) {
    Impl& s = *impl_;
    auto* thread = new SimThread(*this, std::move(name), false);
    {
        StateLock lock = s.Lock();
        s.threads.push_back(thread);
        s.ready.push_back(thread);
    }
    thread->impl_->os = std::thread([&s, thread, body = std::move(body)]() mutable {
        t_current = thread;
        thread->impl_->token.Take(s.spin);
        body();
        body = nullptr; // its captures go while this thread still holds the token
        for (WaitBlock* joiner : thread->impl_->joiners)
            joiner->Satisfy();
        StateLock lock = s.Lock();
        thread->impl_->state = State::Finished;
        s.Pass(thread, lock);
    });
    return thread;
}

void Scheduler::Join(SimThread* thread) {
    Impl& s = *impl_;
    s.RequireWaiter(kJoinWait);
    if (thread->impl_->state != State::Finished) {
        WaitBlock block;
        thread->impl_->joiners.push_back(&block);
        Wait(block, kInfinite, kJoinWait, thread);
    }
    thread->impl_->os.join();
    {
        StateLock lock = s.Lock();
        std::erase(s.threads, thread);
    }
    delete thread;
}

ThreadScope::ThreadScope(Scheduler& scheduler, std::string name) : scheduler_(scheduler) {
    if (t_current)
        Fatal("ThreadScope entered on a thread that is already in a machine");
    Scheduler::Impl& s = *scheduler.impl_;
    thread_ = new SimThread(scheduler, std::move(name), false);
    {
        std::lock_guard lock(s.m);
        if (s.real) {
            s.threads.push_back(thread_);
            s.ready.push_back(thread_);
            if (s.idling)
                s.idle.notify_one();
        } else {
            s.arrivals.push_back(thread_);
            s.arrived.store(true, std::memory_order_release);
        }
    }
    t_current = thread_;
    thread_->impl_->token.Take(s.spin);
}

ThreadScope::~ThreadScope() {
    Scheduler::Impl& s = *scheduler_.impl_;
    StateLock lock = s.Lock();
    std::erase(s.threads, thread_);
    thread_->impl_->state = State::Finished;
    s.Pass(thread_, lock);
    t_current = nullptr;
    delete thread_;
}

} // namespace sim
