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

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace sim {

namespace {

constexpr uint8_t kDispatchLevel = 2;
constexpr const char* kJoinWait = "Join";

thread_local SimThread* t_current = nullptr;

[[noreturn]] void Fatal(const std::string& message) {
    std::fprintf(stderr, "machine: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

TimeNs SaturatingAdd(TimeNs a, TimeNs b) {
    return a > kInfinite - b ? kInfinite : a + b;
}

// How a thread receives the token. The taker spins a little before it sleeps:
// in virtual time the token usually comes back within microseconds, and a
// futex wake-up costs far more than that. A thread that becomes ready is woken
// early (Prod), so that it is spinning by the time the token reaches it.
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

    void Take() {
        for (;;) {
            const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
            do {
                for (int i = 0; i < 64; ++i) {
                    if (state_.load(std::memory_order_acquire) == kGiven) {
                        state_.store(kEmpty, std::memory_order_relaxed);
                        return;
                    }
                    __builtin_ia32_pause();
                }
            } while (std::chrono::steady_clock::now() < spinUntil);
            uint32_t expected = kEmpty;
            if (!state_.compare_exchange_strong(expected, kSleeping, std::memory_order_relaxed))
                continue; // given meanwhile
            while (state_.load(std::memory_order_acquire) == kSleeping)
                syscall(SYS_futex, &state_, FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
        }
    }

private:
    void Wake() { syscall(SYS_futex, &state_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

    static constexpr uint32_t kEmpty = 0, kGiven = 1, kSleeping = 2;
    static constexpr std::chrono::microseconds kSpin{50};
    std::atomic<uint32_t> state_{kEmpty};
};

} // namespace

SimThread* CurrentThread() {
    return t_current;
}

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

struct Scheduler::Impl {
    struct Entry {
        TimeNs at;
        EventId id;
    };
    // Min-heap order on (time, scheduling order): what keeps runs reproducible.
    static bool Later(const Entry& a, const Entry& b) {
        return a.at != b.at ? a.at > b.at : a.id > b.id;
    }

    Impl(Scheduler& scheduler, TimeMode mode) : scheduler(scheduler), mode(mode) {}

    Scheduler& scheduler;
    const TimeMode mode;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

    mutable std::mutex m;
    std::condition_variable idle; // wakes the interrupt thread while it waits for wall time
    bool idling = false;
    bool stopping = false;
    SimThread* running = nullptr;
    SimThread* main = nullptr;
    SimThread* interrupt = nullptr;
    std::deque<SimThread*> ready;
    std::vector<SimThread*> threads; // every live simulated thread but the interrupt thread
    std::thread interruptOs;

    std::atomic<TimeNs> virtualNow{0};
    EventId nextId = 1;
    std::vector<Entry> heap;
    std::unordered_map<EventId, std::function<void()>> pending;
    std::atomic<uint64_t> eventsRun{0};

    TimeNs Now() const {
        if (mode == TimeMode::Virtual)
            return virtualNow.load(std::memory_order_relaxed);
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }

    // Gives the token to the next ready thread, or to the interrupt thread.
    // Called with the lock held by the token holder; returns with it released.
    void Handoff(std::unique_lock<std::mutex>& lock) {
        SimThread* next = interrupt;
        if (!ready.empty()) {
            next = ready.front();
            ready.pop_front();
        }
        running = next;
        next->impl_->state = State::Running;
        lock.unlock();
        next->impl_->token.Give();
    }

    // The calling thread gives the token up until someone makes it ready again.
    void Block(SimThread* self, const char* what, const void* object) {
        std::unique_lock lock(m);
        self->impl_->state = State::Blocked;
        self->impl_->waitWhat = what;
        self->impl_->waitObject = object;
        Handoff(lock);
        self->impl_->token.Take();
        self->impl_->waitWhat = nullptr;
        self->impl_->waitObject = nullptr;
    }

    void MakeReady(SimThread* thread) {
        {
            std::lock_guard lock(m);
            thread->impl_->state = State::Ready;
            ready.push_back(thread);
            if (idling)
                idle.notify_one();
        }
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

    void InterruptMain() {
        t_current = interrupt;
        interrupt->impl_->token.Take();
        std::unique_lock lock(m);
        std::function<void()> fn;
        for (;;) {
            if (!ready.empty()) {
                Handoff(lock);
                interrupt->impl_->token.Take();
                lock.lock();
                continue;
            }
            if (stopping)
                return;
            while (!heap.empty() && !pending.contains(heap.front().id)) {
                std::pop_heap(heap.begin(), heap.end(), Later);
                heap.pop_back();
            }
            if (heap.empty())
                Deadlock();
            const Entry next = heap.front();
            if (mode == TimeMode::Real) {
                auto due = start + std::chrono::nanoseconds(next.at);
                if (std::chrono::steady_clock::now() < due) {
                    idling = true;
                    idle.wait_until(lock, due);
                    idling = false;
                    continue;
                }
            }
            std::pop_heap(heap.begin(), heap.end(), Later);
            heap.pop_back();
            auto it = pending.find(next.id);
            fn = std::move(it->second);
            pending.erase(it);
            if (mode == TimeMode::Virtual && next.at > virtualNow.load(std::memory_order_relaxed))
                virtualNow.store(next.at, std::memory_order_relaxed);
            eventsRun.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            fn();
            fn = nullptr;
            lock.lock();
        }
    }
};

bool WaitBlock::Satisfy() {
    if (state_ != State::Armed)
        return false;
    state_ = State::Satisfied;
    if (thread_)
        thread_->owner_.impl_->MakeReady(thread_);
    return true;
}

Scheduler::Scheduler(TimeMode mode) : impl_(std::make_unique<Impl>(*this, mode)) {
    if (t_current)
        Fatal("a Scheduler was constructed on a thread that is already in a machine");
    impl_->main = new SimThread(*this, "main", false);
    impl_->main->impl_->state = State::Running;
    impl_->running = impl_->main;
    impl_->threads.push_back(impl_->main);
    impl_->interrupt = new SimThread(*this, "interrupt", true);
    impl_->interrupt->impl_->state = State::Blocked;
    impl_->interruptOs = std::thread([this] { impl_->InterruptMain(); });
    t_current = impl_->main;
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
    std::unique_lock lock(s.m);
    s.stopping = true;
    s.main->impl_->state = State::Finished;
    s.Handoff(lock);
    s.interruptOs.join();
    delete s.interrupt;
    delete s.main;
    t_current = nullptr;
}

TimeMode Scheduler::Mode() const {
    return impl_->mode;
}

TimeNs Scheduler::Now() const {
    return impl_->Now();
}

Scheduler::EventId Scheduler::ScheduleAt(TimeNs at, std::function<void()> fn) {
    Impl& s = *impl_;
    std::lock_guard lock(s.m);
    at = std::max(at, s.Now());
    EventId id = s.nextId++;
    s.pending.emplace(id, std::move(fn));
    s.heap.push_back({at, id});
    std::push_heap(s.heap.begin(), s.heap.end(), Impl::Later);
    if (s.idling)
        s.idle.notify_one();
    return id;
}

bool Scheduler::Cancel(EventId id) {
    std::lock_guard lock(impl_->m);
    return impl_->pending.erase(id) > 0;
}

void Scheduler::RunFor(TimeNs duration) {
    impl_->RequireWaiter("RunFor");
    WaitBlock block;
    ScheduleAt(SaturatingAdd(Now(), std::max<TimeNs>(duration, 0)), [&block] { block.Satisfy(); });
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
    if (timeout != kInfinite) {
        timer = ScheduleAt(SaturatingAdd(Now(), timeout), [this, &block] {
            if (block.state_ != WaitBlock::State::Armed)
                return;
            block.state_ = WaitBlock::State::TimedOut;
            impl_->MakeReady(block.thread_);
        });
    }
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
        std::lock_guard lock(s.m);
        s.threads.push_back(thread);
        s.ready.push_back(thread);
    }
    thread->impl_->os = std::thread([&s, thread, body = std::move(body)]() mutable {
        t_current = thread;
        thread->impl_->token.Take();
        body();
        body = nullptr; // its captures go while this thread still holds the token
        for (WaitBlock* joiner : thread->impl_->joiners)
            joiner->Satisfy();
        std::unique_lock lock(s.m);
        thread->impl_->state = State::Finished;
        s.Handoff(lock);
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
        std::lock_guard lock(s.m);
        std::erase(s.threads, thread);
    }
    delete thread;
}

uint64_t Scheduler::EventsRun() const {
    return impl_->eventsRun.load(std::memory_order_relaxed);
}

ThreadScope::ThreadScope(Scheduler& scheduler, std::string name) : scheduler_(scheduler) {
    if (t_current)
        Fatal("ThreadScope entered on a thread that is already in a machine");
    Scheduler::Impl& s = *scheduler.impl_;
    thread_ = new SimThread(scheduler, std::move(name), false);
    {
        std::lock_guard lock(s.m);
        s.threads.push_back(thread_);
        s.ready.push_back(thread_);
        if (s.idling)
            s.idle.notify_one();
    }
    t_current = thread_;
    thread_->impl_->token.Take();
}

ThreadScope::~ThreadScope() {
    Scheduler::Impl& s = *scheduler_.impl_;
    std::unique_lock lock(s.m);
    std::erase(s.threads, thread_);
    thread_->impl_->state = State::Finished;
    s.Handoff(lock);
    t_current = nullptr;
    delete thread_;
}

} // namespace sim
