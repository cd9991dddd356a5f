/*
 * Sets up and tears down the machine's single kernel, and ends the program with a message when a
 * call is made without one. The constructor publishes the kernel in g_kernel, through which
 * KernelFor finds it, and raises g_generation, which makes the thread states left by an earlier
 * kernel stale.
 */
#include "KernelImpl.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>

namespace sim {

Kernel* g_kernel = nullptr;
// Ties a thread's kernel state to the kernel that made it, so a later kernel on
// the same scheduler starts afresh.
uint64_t g_generation = 0;

namespace {

// 2024-01-01 00:00 UTC: the fixed boot time of a virtual-time machine, so that
// its system time is the same on every run.
constexpr LONGLONG kVirtualBootTime = 133485408000000000LL;
constexpr LONGLONG kUnixEpochAsSystemTime = 116444736000000000LL;

} // namespace

void Fatal(const std::string& message) {
    std::fprintf(stderr, "kernel: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

std::string Hex(ULONG_PTR value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string Hex(const void* p) {
    return Hex(reinterpret_cast<ULONG_PTR>(p));
}

// Reached from KernelFor when either check fails; the thread is tested first, so an outside thread
// gets that message even if there is no kernel.
void KernelMissing(const char* call) {
    if (!CurrentThread())
        Fatal(std::string(call) + " called from an OS thread that has not entered the machine");
    Fatal(std::string(call) + " called while the machine has no kernel");
}

Kernel::Impl* KernelIfEntered() {
    return CurrentThread() && g_kernel ? &g_kernel->Internals() : nullptr;
}

// Stamps the state with the current generation, without which StateOf would replace it at every
// call. The thread owns the state afterwards, and setting it drops the old one.
KThreadState& FreshStateOf(SimThread* thread) {
    auto fresh = std::make_unique<KThreadState>();
    fresh->kernel = g_generation;
    KThreadState& state = *fresh;
    thread->SetExtension(kKernelExtension, std::move(fresh));
    return state;
}

Kernel::Kernel(Scheduler& scheduler) : impl_(std::make_unique<Impl>(*this, scheduler)) {
    SimThread* self = CurrentThread();
    if (!self || &self->Owner() != &scheduler)
        Fatal("the Kernel must be constructed on a simulated thread of its scheduler");
    if (g_kernel)
        Fatal("a second Kernel was constructed while another exists");
    // System time counts 100 ns units, so the host's seconds are multiplied by 10000000 and added
    // to the Unix epoch.
    impl_->bootSystemTime = scheduler.Mode() == TimeMode::Virtual
                                ? kVirtualBootTime
                                : kUnixEpochAsSystemTime + LONGLONG(std::time(nullptr)) * 10000000;
    // g_kernel is still null here, so nothing in this step may go through KernelFor.
    impl_->InitializeObjects();
    g_kernel = this;
    ++g_generation;
}

Kernel::~Kernel() {
    // Must come before g_kernel is cleared: hooks such as OnFileDestroyed still call KernelFor.
    impl_->ReleaseEverything();
    g_kernel = nullptr;
    if (SimThread* self = CurrentThread())
        self->SetExtension(kKernelExtension, nullptr);
}

Kernel& Kernel::Current(const char* caller) {
    KernelFor(caller);
    return *g_kernel;
}

Scheduler& Kernel::Clock() const {
    return impl_->clock;
}

sim::Verifier& Kernel::Verifier() {
    return impl_->verifier;
}

} // namespace sim

VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                  ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4) {
    using sim::Hex;
    sim::KernelFor("KeBugCheckEx")
        .verifier.Report(sim::ViolationKind::BugCheck,
                         "KeBugCheckEx(" + Hex(BugCheckCode) + ", " + Hex(BugCheckParameter1) +
                             ", " + Hex(BugCheckParameter2) + ", " + Hex(BugCheckParameter3) +
                             ", " + Hex(BugCheckParameter4) + ")");
    std::abort();
}
