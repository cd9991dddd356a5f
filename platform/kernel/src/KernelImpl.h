// What the kernel's modules share: the kernel's state, the per-thread state and
// the object manager's layouts.
#pragma once

#include <sim/Kernel.h>

#include <map>
#include <string>
#include <unordered_set>
#include <vector>

namespace sim {

[[noreturn]] void Fatal(const std::string& message);
std::string Hex(const void* p);
std::string Hex(ULONG_PTR value);

constexpr ULONG kTagNone = 0x656E6F4E; // 'None': what untagged allocations are charged to
constexpr ULONG kTagIrp = 0x20707249;  // 'Irp '
constexpr ULONG kTagMdl = 0x206C644D;  // 'Mdl '
constexpr ULONG_PTR kKernelHandleBit = ULONG_PTR(1) << 63;
constexpr ULONG kStallLimitUs = 50;

struct HeldLock {
    const void* lock;
    bool spinLock; // else a kernel mutex
};

// The kernel's view of one simulated thread.
struct KThreadState : ThreadExtension {
    PEPROCESS process = nullptr;             // null: the system process
    std::vector<HeldLock> held;              // in acquisition order
    struct _ETHREAD* threadObject = nullptr; // for threads made by PsCreateSystemThread
    ULONG threadId = 0;                      // given at the thread's first need of one
    LONG priority = 0;                       // as SysSetThreadPriority recorded it
    uint64_t kernel = 0;                     // the generation of the kernel that made it
};

extern uint64_t g_generation; // of the current kernel
// A state left by an earlier kernel on the same scheduler is replaced.
KThreadState& FreshStateOf(SimThread* thread);
// The spin-lock calls ask for it several times each: inline.
inline KThreadState& StateOf(SimThread* thread) {
    auto* state = static_cast<KThreadState*>(thread->Extension(kKernelExtension));
    if (state && state->kernel == g_generation) [[likely]]
        return *state;
    return FreshStateOf(thread);
}

struct PoolBlock {
    SIZE_T size;
    ULONG tag;
    // The memfd behind a block a process has had a view of, else -1 (private
    // pages). A shared block is never reused: a view may outlive its free.
    int fd = -1;
    void* reservation = nullptr; // its pages with the guard page before and after them
    SIZE_T reservationLength = 0;
};

// Address space the pool carves its blocks from, reserved and inaccessible:
// a block's pages are mapped in it, and the pages between blocks stay
// unmapped, the blocks' guards. No address is handed out twice.
struct PoolArena {
    char* base;
    SIZE_T length;
    SIZE_T used; // from base: the blocks so far and the guard after the last
};

struct HandleEntry {
    PVOID object;
    ACCESS_MASK granted;
};

struct MappingRecord {
    Kernel::Mapping mapping;
    void* base; // page-aligned start of the user view
    SIZE_T length;
};

} // namespace sim

struct _OBJECT_TYPE {
    std::string name;
    sim::Kernel::ObjectTypeHooks hooks;
    void (*finalize)(PVOID body); // runs the body's destructor for the kernel's own types
    bool waitable;
};

struct _EPROCESS {
    DISPATCHER_HEADER Header; // signalled when the process is closed
    std::string name;
    HANDLE id;
    std::map<ULONG_PTR, sim::HandleEntry> handles;
    ULONG_PTR nextHandle = 4;
    std::vector<sim::MappingRecord> mappings;
    bool closed = false;
    ULONG priorityClass = 0x20; // NORMAL_PRIORITY_CLASS
    bool priorityBoostDisabled = false;
};

struct _ETHREAD {
    DISPATCHER_HEADER Header; // signalled when the thread ends
    NTSTATUS exitStatus;
    sim::SimThread* thread; // null once the thread has ended
};

namespace sim {

struct alignas(16) ObjectHeader {
    POBJECT_TYPE type;
    LONG_PTR references;
    ULONG handles;
};

struct Kernel::Impl {
    explicit Impl(Kernel& kernel, Scheduler& clock) : clock(clock), verifier(kernel) {}

    Scheduler& clock;
    sim::Verifier verifier;
    LONGLONG bootSystemTime = 0; // 100 ns units since 1601

    std::map<ULONG_PTR, PoolBlock> pool; // by address
    // Freed blocks kept for reuse by the block's page count, their pages
    // inaccessible until then (PoolCache in Pool.cpp).
    std::multimap<SIZE_T, PoolBlock> freedBlocks;
    SIZE_T freedBytes = 0;
    std::vector<PoolArena> arenas;
    std::unordered_set<PVOID> objects; // live object bodies
    std::vector<std::unique_ptr<_OBJECT_TYPE>> types;
    _OBJECT_TYPE* eventType = nullptr;
    _OBJECT_TYPE* processType = nullptr;
    _OBJECT_TYPE* threadType = nullptr;
    _OBJECT_TYPE* fileType = nullptr;
    _OBJECT_TYPE* deviceType = nullptr;
    _OBJECT_TYPE* driverType = nullptr;
    PEPROCESS system = nullptr;
    ULONG systemThreads = 0;
    KSPIN_LOCK cancelLock = 0;

    // I/O manager (IoFile.cpp)
    struct SymbolicLink {
        PDEVICE_OBJECT device;
        ULONG count;
    };
    std::map<std::u16string, SymbolicLink> links; // by upper-case name
    std::map<PDEVICE_OBJECT, ULONG> openFiles;
    std::function<void(PDEVICE_OBJECT)> lastFileClosed;

    void InitializeObjects(); // the kernel's object types and the system process
    void ReleaseEverything(); // at the kernel's end: pool, mappings, objects

    // Pool (Pool.cpp)
    // `mayFail` false: an allocation the low-resources simulation leaves
    // alone, as the system's own reserve serves it when the pool is short.
    PVOID Allocate(const char* call, POOL_TYPE type, SIZE_T size, ULONG tag, bool mayFail = true);
    void Free(const char* call, PVOID p, const ULONG* tag);
    PoolBlock* BlockContaining(const void* p, SIZE_T length, ULONG_PTR* start);
    void ReleaseBlock(const PoolBlock& block);
    // The pages of a new block, with a guard page before and after them.
    char* ReserveBlockPages(SIZE_T pages);
    // At the kernel's end: every block's pages at once, views not included.
    void ReleaseArenas();
    void KeepOrReleaseBlock(const PoolBlock& block);
    bool ReuseBlock(SIZE_T pages, PoolBlock* block);
    // Backs a block of at least PAGE_SIZE by a memfd, for a user view; false
    // when the system refuses one.
    bool ShareBlock(PoolBlock& block);

    // Objects (Objects.cpp)
    _OBJECT_TYPE* AddType(std::string name, ObjectTypeHooks hooks, void (*finalize)(PVOID),
                          bool waitable);
    PVOID NewObject(POBJECT_TYPE type, SIZE_T bodySize);
    void Dereference(PVOID body);
    NTSTATUS InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK granted, PHANDLE handle);
    NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle);
    const HandleEntry* Lookup(HANDLE handle, KPROCESSOR_MODE mode) const;
    PEPROCESS CurrentProcess() const;

    // Dispatcher (Sync.cpp): wakes the waiters that the object's new state satisfies.
    void Signal(DISPATCHER_HEADER* object);

    // Mappings (Mdl.cpp)
    static void UnmapUserView(const MappingRecord& record);

    // DPCs (Timers.cpp)
    void RunDpc(PKDPC dpc);
};

extern Kernel* g_kernel; // the machine's kernel, while one exists
[[noreturn]] void KernelMissing(const char* call);
// The kernel, for a call made on a thread of the machine: every kernel call
// starts here, so the check is inline.
inline Kernel::Impl& KernelFor(const char* call) {
    if (!CurrentThread() || !g_kernel) [[unlikely]]
        KernelMissing(call);
    return g_kernel->Internals();
}
// The kernel when the calling thread has entered a machine that has one, else null.
Kernel::Impl* KernelIfEntered();
// The hooks of file objects: cleanup and close requests to their device.
Kernel::ObjectTypeHooks FileObjectHooks();
inline ObjectHeader* HeaderOf(PVOID body) {
    return static_cast<ObjectHeader*>(body) - 1;
}

// Verifier checks shared by the modules.
std::string Describe(const void* dispatcherObject);
std::string IrqlName(KIRQL irql);
// A wait that may block: reports a blocking wait at DISPATCH_LEVEL or with a
// spin lock held and returns the time-out to use instead (a poll).
TimeNs CheckBlockingWait(Kernel::Impl& k, SimThread* self, const char* call, const void* object,
                         TimeNs timeout);
// Acquiring `lock` while holding `held`: reports a break of the order learnt
// so far, else learns that `held` comes first.
void LearnLockOrder(Kernel::Impl& k, const void* held, const void* lock, const char* call);
// Checks and learns the order of `lock` after every lock the thread holds. An
// order already learnt cannot be broken by taking it again (the learnt orders
// never form a cycle), and the driver takes the same few nested locks at every
// period: those are answered inline.
inline void CheckLockOrder(Kernel::Impl& k, const std::vector<HeldLock>& held, const void* lock,
                           const char* call) {
    for (const HeldLock& h : held)
        if (!k.verifier.KnowsLockOrder(h.lock, lock)) [[unlikely]]
            LearnLockOrder(k, h.lock, lock, call);
}

} // namespace sim
