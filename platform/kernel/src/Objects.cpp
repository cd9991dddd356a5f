/*
 * Keeps the kernel objects of a simulated machine alive and reachable: events, processes, threads,
 * files and driver-defined types share one counted header placed in front of the body. NewObject
 * hands out a body with one reference, InsertHandle adds another for the handle, and Dereference
 * destroys the object when the count reaches zero. The Sys calls serve threads inside a user
 * process and go through the same handle tables and reference counts as the Ob, Ps and Zw routines
 * called by drivers. A thread's state says which process it is in, and a thread in none counts as
 * part of the system process. InitializeObjects must run before objects are made, and
 * ReleaseEverything ends them all without running their hooks.
 */
#include "KernelImpl.h"

#include <sim/SystemCalls.h>

#include <atomic>
#include <cstring>
#include <new>

#include <unistd.h>

namespace sim {

namespace {

// Copies of the running kernel's types, exported by address at the end of this section of globals.
// They are null until InitializeObjects and again after ReleaseEverything.
POBJECT_TYPE g_eventType = nullptr;
POBJECT_TYPE g_processType = nullptr;
POBJECT_TYPE g_threadType = nullptr;
POBJECT_TYPE g_fileType = nullptr;

// Used for both the allocation and the delete of an object, since an aligned operator new must be
// paired with a delete of the same alignment.
constexpr std::align_val_t kObjectAlignment{alignof(ObjectHeader)};

// Thrown by PsTerminateSystemThread, caught where the system thread started.
struct SystemThreadExit {
    NTSTATUS status;
};

// Leaves the object not signaled and with no waiters. Processes and threads start this way and
// become signaled once, when they end.
void InitializeHeader(DISPATCHER_HEADER* header, UCHAR type) {
    header->Type = type;
    header->SignalState = 0;
    InitializeListHead(&header->WaitListHead);
}

// Process and thread ids are unique over every machine this program builds,
// so user-mode state kept by id never meets an id of an earlier machine.
std::atomic<ULONG_PTR> g_nextProcessId{4};
std::atomic<ULONG> g_nextThreadId{0};

PEPROCESS NewProcess(Kernel::Impl& k, std::string name) {
    // The block from NewObject is only zeroed, so the body is constructed in place for the sake of
    // members such as the name. The finalizer of the process type runs the matching destructor.
    auto* process = new (k.NewObject(k.processType, sizeof(_EPROCESS))) _EPROCESS;
    InitializeHeader(&process->Header, ProcessObject);
    process->name = std::move(name);
    // The counter starts at 4 and is raised before use, so the first process gets id 8, the next
    // 12.
    process->id = reinterpret_cast<HANDLE>(g_nextProcessId += 4);
    return process;
}

// Gives the calling thread's process, or ends in Fatal if that is the system process. Sys calls
// use it even where they drop the result, to insist on a user-mode caller.
PEPROCESS UserProcess(Kernel::Impl& k, const char* call) {
    PEPROCESS process = k.CurrentProcess();
    if (process == k.system)
        Fatal(std::string(call) + " called from a thread that is not in a user process (see "
                                  "sim::ProcessScope)");
    return process;
}

} // namespace

// Types are held through unique_ptr, so the returned pointer stays valid when the vector grows.
// Object headers keep that pointer for life.
_OBJECT_TYPE* Kernel::Impl::AddType(std::string name, ObjectTypeHooks hooks,
                                    void (*finalize)(PVOID), bool waitable) {
    types.push_back(std::make_unique<_OBJECT_TYPE>(
        _OBJECT_TYPE{std::move(name), std::move(hooks), finalize, waitable}));
    return types.back().get();
}

void Kernel::Impl::InitializeObjects() {
    eventType = AddType("Event", {}, nullptr, true);
    // Of the types made here, only a process has a body with a destructor to run; the bodies of
    // events and threads are plain zeroed memory.
    processType = AddType(
        "Process", {}, [](PVOID body) { static_cast<_EPROCESS*>(body)->~_EPROCESS(); }, true);
    threadType = AddType("Thread", {}, nullptr, true);
    fileType = AddType("File", FileObjectHooks(), nullptr, false);
    deviceType = AddType("Device", {}, nullptr, false);
    driverType = AddType("Driver", {}, nullptr, false);
    g_eventType = eventType;
    g_processType = processType;
    g_threadType = threadType;
    g_fileType = fileType;
    // Comes last because NewProcess needs processType.
    system = NewProcess(*this, "System");
}

// Tears down in dependency order: pool memory first, then the views that processes mapped, then
// the object bodies. The views are found through the process bodies, so those must still exist in
// that pass.
void Kernel::Impl::ReleaseEverything() {
    // A block has a descriptor only once it was shared with a process. Closing it leaves existing
    // views mapped; these are removed below.
    for (const auto& entry : pool)
        if (entry.second.fd >= 0)
            close(entry.second.fd);
    pool.clear();
    freedBlocks.clear(); // private: no memfd
    freedBytes = 0;
    ReleaseArenas();
    for (PVOID body : objects) {
        ObjectHeader* header = HeaderOf(body);
        if (header->type == processType)
            for (const MappingRecord& record : static_cast<PEPROCESS>(body)->mappings)
                UnmapUserView(record);
    }
    // Close hooks would reach drivers that are gone: only the bodies are released.
    for (PVOID body : objects) {
        ObjectHeader* header = HeaderOf(body);
        if (header->type->finalize)
            header->type->finalize(body);
        // Reference counts are ignored here: an object goes even if handles or pointers to it
        // remain.
        header->~ObjectHeader();
        ::operator delete(header, kObjectAlignment);
    }
    objects.clear();
    g_eventType = g_processType = g_threadType = g_fileType = nullptr;
}

// Returns the body, which follows directly after the header. The caller owns the one reference the
// object starts with and must drop it or pass it on.
PVOID Kernel::Impl::NewObject(POBJECT_TYPE type, SIZE_T bodySize) {
    const SIZE_T size = sizeof(ObjectHeader) + bodySize;
    void* raw = ::operator new(size, kObjectAlignment);
    // No constructor runs for the body, so zeroing gives plain bodies their starting values, such
    // as a thread's exit status of 0.
    std::memset(raw, 0, size);
    auto* header = new (raw) ObjectHeader{type, 1, 0};
    // The size of a type is a multiple of its alignment, so the body is aligned as strictly as the
    // header.
    PVOID body = header + 1;
    objects.insert(body);
    return body;
}

// The destroy hook runs before the finalizer, while the body is still whole. The body pointer must
// not be used after this call unless the caller holds another reference.
void Kernel::Impl::Dereference(PVOID body) {
    ObjectHeader* header = HeaderOf(body);
    if (--header->references > 0)
        return;
    if (header->type->hooks.destroy)
        header->type->hooks.destroy(body);
    if (header->type->finalize)
        header->type->finalize(body);
    objects.erase(body);
    header->~ObjectHeader();
    ::operator delete(header, kObjectAlignment);
}

NTSTATUS Kernel::Impl::InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK granted,
                                    PHANDLE handle) {
    // Membership is tested before the header is read, because the pointer may be stale. A closed
    // process takes no new handles, as nothing would close them again.
    if (!objects.contains(object) || process->closed)
        return STATUS_INVALID_PARAMETER;
    ObjectHeader* header = HeaderOf(object);
    // The handle owns a reference of its own, so the caller still has to drop the one it came
    // with.
    ++header->references;
    ++header->handles;
    ULONG_PTR value = process->nextHandle;
    // Values go up by 4 and are not handed out again: after 8 comes 12, even if 8 has been closed.
    process->nextHandle += 4;
    // The mark is part of the key in the system table, so Lookup and CloseHandle search with the
    // full handle value and do not strip it.
    if (process == system)
        value |= kKernelHandleBit;
    process->handles.emplace(value, HandleEntry{object, granted});
    *handle = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

NTSTATUS Kernel::Impl::CloseHandle(PEPROCESS process, HANDLE handle) {
    auto it = process->handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->handles.end())
        return STATUS_INVALID_HANDLE;
    // Copied because the erase destroys the entry. The erase comes first, so the close hook
    // already finds the handle gone from the table.
    const HandleEntry entry = it->second;
    process->handles.erase(it);
    ObjectHeader* header = HeaderOf(entry.object);
    // Lowered before the hook, which thus receives the number of handles left: 0 means the last
    // one was closed. The object itself may live on through plain references.
    --header->handles;
    if (header->type->hooks.close)
        header->type->hooks.close(process, entry.object, header->handles);
    // After the hook, since this may free the object the hook works on.
    Dereference(entry.object);
    return STATUS_SUCCESS;
}

const HandleEntry* Kernel::Impl::Lookup(HANDLE handle, KPROCESSOR_MODE mode) const {
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    PEPROCESS process = CurrentProcess();
    // A marked handle means the system table whichever process the thread is in, so a driver can
    // use it in any context. User mode gets null, as for an unknown handle.
    if (value & kKernelHandleBit) {
        if (mode != KernelMode)
            return nullptr;
        process = system;
    }
    auto it = process->handles.find(value);
    return it == process->handles.end() ? nullptr : &it->second;
}

PEPROCESS Kernel::Impl::CurrentProcess() const {
    PEPROCESS process = StateOf(CurrentThread()).process;
    return process ? process : system;
}

PEPROCESS Kernel::SystemProcess() const {
    return impl_->system;
}

PEPROCESS Kernel::CreateProcess(std::string name) {
    return NewProcess(*impl_, std::move(name));
}

// Ends a process: closes its handles, removes its views, wakes those waiting on it and gives up
// the creation reference. Afterwards the pointer is good only while someone else holds a
// reference, such as a running thread or a ProcessScope.
void Kernel::CloseProcess(PEPROCESS process) {
    Impl& k = *impl_;
    if (process == k.system)
        Fatal("CloseProcess: the system process cannot be closed");
    if (process->closed)
        return;
    // Takes the first entry anew each round because CloseHandle erases it, which would invalidate
    // an iterator kept across the call.
    while (!process->handles.empty())
        k.CloseHandle(process, reinterpret_cast<HANDLE>(process->handles.begin()->first));
    for (const MappingRecord& record : process->mappings)
        Impl::UnmapUserView(record);
    // Emptied so that ReleaseEverything does not unmap the same views again if the body is still
    // alive then.
    process->mappings.clear();
    process->closed = true;
    // The state is set before the waiters are woken. This is what ends a UserWait of the process's
    // own threads.
    process->Header.SignalState = 1;
    k.Signal(&process->Header);
    // Must stay last, as it may free the process.
    k.Dereference(process);
}

std::vector<Kernel::Mapping> Kernel::Mappings(PEPROCESS process) const {
    std::vector<Mapping> mappings;
    for (const MappingRecord& record : process->mappings)
        mappings.push_back(record.mapping);
    return mappings;
}

// Types made this way have no finalizer and are not waitable, so the Sys waits answer their
// handles with STATUS_OBJECT_TYPE_MISMATCH.
POBJECT_TYPE Kernel::CreateObjectType(std::string name, ObjectTypeHooks hooks) {
    return impl_->AddType(std::move(name), std::move(hooks), nullptr, false);
}

PVOID Kernel::CreateObject(POBJECT_TYPE type, SIZE_T bodySize) {
    return impl_->NewObject(type, bodySize);
}

NTSTATUS Kernel::InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK grantedAccess,
                              PHANDLE handle) {
    return impl_->InsertHandle(process, object, grantedAccess, handle);
}

NTSTATUS Kernel::CloseHandle(PEPROCESS process, HANDLE handle) {
    return impl_->CloseHandle(process, handle);
}

// Puts the calling thread into the process until the scope ends. Scopes can nest, as the former
// process is remembered, and both ends must run on the same thread because the state belongs to
// it.
ProcessScope::ProcessScope(PEPROCESS process) : process_(process) {
    KernelFor("ProcessScope");
    KThreadState& state = StateOf(CurrentThread());
    previous_ = state.process;
    state.process = process;
    // Keeps the process body valid for the whole scope, even if CloseProcess runs meanwhile.
    ++HeaderOf(process)->references;
}

ProcessScope::~ProcessScope() {
    auto& k = KernelFor("ProcessScope");
    // The thread leaves the process before the reference goes, so its state does not point at a
    // freed body.
    StateOf(CurrentThread()).process = previous_;
    k.Dereference(process_);
}

NTSTATUS SysCreateEvent(PHANDLE handle, ACCESS_MASK access, EVENT_TYPE type, BOOLEAN initialState) {
    auto& k = KernelFor("SysCreateEvent");
    PEPROCESS process = UserProcess(k, "SysCreateEvent");
    auto* event = static_cast<PKEVENT>(k.NewObject(k.eventType, sizeof(KEVENT)));
    KeInitializeEvent(event, type, initialState);
    const NTSTATUS status = k.InsertHandle(process, event, access, handle);
    // Serves both outcomes: after success the handle's reference keeps the event alive, after a
    // failure this was the last one and the event is destroyed.
    k.Dereference(event);
    return status;
}

namespace {

// Runs the action on the event behind a handle of the calling process, holding a reference
// meanwhile. The handle must have been granted EVENT_MODIFY_STATE; on a failed lookup the action
// is not run and previousState stays unwritten.
template <typename Action> NTSTATUS WithEvent(const char* call, HANDLE handle, Action action) {
    auto& k = KernelFor(call);
    UserProcess(k, call);
    PVOID event;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                UserMode, &event, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    action(static_cast<PKEVENT>(event));
    k.Dereference(event);
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS SysSetEvent(HANDLE handle, PLONG previousState) {
    return WithEvent("SysSetEvent", handle, [previousState](PKEVENT event) {
        const LONG previous = KeSetEvent(event, IO_NO_INCREMENT, FALSE);
        if (previousState)
            *previousState = previous;
    });
}

NTSTATUS SysResetEvent(HANDLE handle, PLONG previousState) {
    return WithEvent("SysResetEvent", handle, [previousState](PKEVENT event) {
        const LONG previous = KeResetEvent(event);
        if (previousState)
            *previousState = previous;
    });
}

namespace {

// A wait of a user thread, which also ends when its process is closed: the
// thread then unwinds with ProcessTerminated, as a killed process's threads
// stop wherever they wait. Waits on all objects are not cut short.
NTSTATUS UserWait(PEPROCESS process, ULONG count, PVOID* objects, BOOLEAN waitAll,
                  PLARGE_INTEGER timeout) {
    // One place more than the largest count, for the process that is added to the caller's
    // objects.
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS + 1];
    // Adding the process here would make the wait demand that the process closes as well, so a
    // wait on all gets the caller's objects alone.
    if (waitAll)
        return KeWaitForMultipleObjects(count, objects, WaitAll, UserRequest, UserMode, FALSE,
                                        timeout, blocks);
    PVOID withProcess[MAXIMUM_WAIT_OBJECTS + 1];
    for (ULONG i = 0; i < count; ++i)
        withProcess[i] = objects[i];
    // Put last so the caller's objects keep their indexes in the returned status.
    withProcess[count] = process;
    const NTSTATUS status = KeWaitForMultipleObjects(count + 1, withProcess, WaitAny, UserRequest,
                                                     UserMode, FALSE, timeout, blocks);
    // With two objects, STATUS_WAIT_0 and STATUS_WAIT_0 + 1 are theirs and STATUS_WAIT_0 + 2 is
    // the process. With a count of 0, STATUS_WAIT_0 itself means the process was closed.
    if (status == NTSTATUS(STATUS_WAIT_0 + count))
        throw ProcessTerminated{};
    return status;
}

} // namespace

NTSTATUS SysWaitForSingleObject(HANDLE handle, PLARGE_INTEGER timeout) {
    auto& k = KernelFor("SysWaitForSingleObject");
    PEPROCESS process = UserProcess(k, "SysWaitForSingleObject");
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // A body that is not waitable need not begin with a dispatcher header, so it must not reach
    // the wait.
    if (!HeaderOf(object)->type->waitable) {
        k.Dereference(object);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    try {
        status = UserWait(process, 1, &object, FALSE, timeout);
    } catch (const ProcessTerminated&) {
        // The exception leaves the function, so the reference has to go here first.
        k.Dereference(object);
        throw;
    }
    k.Dereference(object);
    return status;
}

NTSTATUS SysWaitForMultipleObjects(ULONG count, const HANDLE* handles, BOOLEAN waitAll,
                                   PLARGE_INTEGER timeout) {
    auto& k = KernelFor("SysWaitForMultipleObjects");
    UserProcess(k, "SysWaitForMultipleObjects");
    // The count is checked before anything is stored, as the array below holds
    // MAXIMUM_WAIT_OBJECTS entries.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles)
        return STATUS_INVALID_PARAMETER;
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    NTSTATUS status = STATUS_SUCCESS;
    ULONG referenced = 0;
    // On leaving the loop, referenced is the number of objects to release, which excludes the one
    // that failed.
    for (; referenced < count; ++referenced) {
        status = ObReferenceObjectByHandle(handles[referenced], SYNCHRONIZE, nullptr, UserMode,
                                           &objects[referenced], nullptr);
        if (!NT_SUCCESS(status))
            break;
        if (!HeaderOf(objects[referenced])->type->waitable) {
            // This object is not yet counted. If the third of three handles is a file, it is
            // released here, and the cleanup below releases the other two.
            k.Dereference(objects[referenced]);
            status = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
    }
    // The exception is held back as a flag so that one cleanup loop serves success, failure and
    // termination.
    bool terminated = false;
    if (NT_SUCCESS(status)) {
        try {
            status = UserWait(k.CurrentProcess(), count, objects, waitAll, timeout);
        } catch (const ProcessTerminated&) {
            terminated = true;
        }
    }
    for (ULONG i = 0; i < referenced; ++i)
        k.Dereference(objects[i]);
    if (terminated)
        throw ProcessTerminated{};
    return status;
}

NTSTATUS SysClose(HANDLE handle) {
    auto& k = KernelFor("SysClose");
    return k.CloseHandle(UserProcess(k, "SysClose"), handle);
}

} // namespace sim

using namespace sim;

// Callers read through these pointers at the time of use, so they see the types of the kernel
// running then.
POBJECT_TYPE* ExEventObjectType = &g_eventType;
POBJECT_TYPE* PsProcessType = &g_processType;
POBJECT_TYPE* PsThreadType = &g_threadType;
POBJECT_TYPE* IoFileObjectType = &g_fileType;

// Turns a handle into an object pointer with a reference the caller must drop. The checks go in
// the order handle, type, access, and nothing is written or referenced unless all pass.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
    auto& k = KernelFor("ObReferenceObjectByHandle");
    const HandleEntry* entry = k.Lookup(Handle, AccessMode);
    if (!entry)
        return STATUS_INVALID_HANDLE;
    ObjectHeader* header = HeaderOf(entry->object);
    // A null ObjectType accepts an object of any type, which the waits rely on.
    if (ObjectType && header->type != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    // All desired bits must be granted: with 0x3 granted, 0x2 passes, but 0x6 leaves only 0x2 and
    // is denied. Kernel mode skips this test, and a desired access of 0 passes for any handle.
    if (AccessMode == UserMode && (entry->granted & DesiredAccess) != DesiredAccess)
        return STATUS_ACCESS_DENIED;
    ++header->references;
    *Object = entry->object;
    if (HandleInformation) {
        HandleInformation->HandleAttributes = 0;
        HandleInformation->GrantedAccess = entry->granted;
    }
    return STATUS_SUCCESS;
}

namespace {

// Looks the pointer up in the set of live objects without reading through it, so a stale pointer
// is reported instead of followed. The callers then return 0 and leave the counts alone.
bool IsObject(Kernel::Impl& k, PVOID object, const char* call) {
    if (k.objects.contains(object))
        return true;
    k.verifier.Report(ViolationKind::BugCheck,
                      std::string(call) + ": " + Hex(object) + " is not a live object");
    return false;
}

} // namespace

LONG_PTR ObfReferenceObject(PVOID Object) {
    auto& k = KernelFor("ObReferenceObject");
    if (!IsObject(k, Object, "ObReferenceObject"))
        return 0;
    return ++HeaderOf(Object)->references;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
    auto& k = KernelFor("ObDereferenceObject");
    if (!IsObject(k, Object, "ObDereferenceObject"))
        return 0;
    // Worked out beforehand, because the header may be gone after the call.
    const LONG_PTR left = HeaderOf(Object)->references - 1;
    k.Dereference(Object);
    return left;
}

NTSTATUS ZwClose(HANDLE Handle) {
    auto& k = KernelFor("ZwClose");
    // A marked handle is closed in the system table even when the thread is inside a user process.
    const bool kernelHandle = reinterpret_cast<ULONG_PTR>(Handle) & kKernelHandleBit;
    return k.CloseHandle(kernelHandle ? k.system : k.CurrentProcess(), Handle);
}

PEPROCESS PsGetCurrentProcess() {
    return KernelFor("PsGetCurrentProcess").CurrentProcess();
}

PEPROCESS IoGetCurrentProcess() {
    return KernelFor("IoGetCurrentProcess").CurrentProcess();
}

HANDLE PsGetCurrentProcessId() {
    return KernelFor("PsGetCurrentProcessId").CurrentProcess()->id;
}

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
                              POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle,
                              PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext) {
    auto& k = KernelFor("PsCreateSystemThread");
    if (ProcessHandle) // threads of the system process only
        return STATUS_INVALID_PARAMETER;
    auto* thread = static_cast<_ETHREAD*>(k.NewObject(k.threadType, sizeof(_ETHREAD)));
    InitializeHeader(&thread->Header, ThreadObject);
    // The handle goes into the system table if asked for, or if the caller is in the system
    // process; otherwise it belongs to the current process and is closed with it.
    const bool kernelHandle =
        (ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE)) ||
        k.CurrentProcess() == k.system;
    NTSTATUS status = k.InsertHandle(kernelHandle ? k.system : k.CurrentProcess(), thread,
                                     DesiredAccess, ThreadHandle);
    if (!NT_SUCCESS(status)) {
        // Drops the creation reference, which destroys the thread object, as no handle was made.
        k.Dereference(thread);
        return status;
    }
    const ULONG number = ++k.systemThreads;
    if (ClientId) {
        ClientId->UniqueProcess = k.system->id;
        // The third system thread of this kernel gets 12.
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(ULONG_PTR(number) * 4);
    }
    // The creation reference is the running thread's; it goes when the thread ends.
    k.clock.StartThread("system thread " + std::to_string(number), [thread, StartRoutine,
                                                                    StartContext] {
        // Marks the thread as a system thread; PsTerminateSystemThread refuses to run without it.
        StateOf(CurrentThread()).threadObject = thread;
        // A start routine that simply returns leaves the exit status at the 0 it was zeroed to.
        // Both ways of ending continue below, so the IRQL check covers both.
        try {
            StartRoutine(StartContext);
        } catch (const SystemThreadExit& exit) {
            thread->exitStatus = exit.status;
        }
        auto& kernel = KernelFor("PsTerminateSystemThread");
        if (CurrentThread()->Irql() != PASSIVE_LEVEL)
            kernel.verifier.Report(ViolationKind::Irql, "system thread " + CurrentThread()->Name() +
                                                            " ended at " +
                                                            IrqlName(CurrentThread()->Irql()));
        // The exit status is already stored, so whoever wakes finds it. The reference goes last,
        // since Signal still uses the header.
        thread->Header.SignalState = 1;
        kernel.Signal(&thread->Header);
        kernel.Dereference(thread);
    });
    return STATUS_SUCCESS;
}

namespace sim {

namespace {

// Gives a thread its id on first request, with 0 meaning none yet. Threads from SysCreateThread
// have theirs set at the start, so this returns the same id their creator received.
ULONG ThreadIdOf(KThreadState& state) {
    if (!state.threadId)
        state.threadId = (++g_nextThreadId) * 4;
    return state.threadId;
}

// The thread's state behind a thread handle of the calling process, or the
// calling thread's for the pseudo handle. Null for a handle to an ended thread.
NTSTATUS ThreadStateOf(Kernel::Impl& k, const char* call, HANDLE handle, KThreadState** state) {
    UserProcess(k, call);
    *state = nullptr;
    if (handle == SysCurrentThread()) {
        *state = &StateOf(CurrentThread());
        return STATUS_SUCCESS;
    }
    PVOID object;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    // The running thread clears this link when it ends, so the result is then success with a null
    // state, which callers must test for.
    if (SimThread* thread = static_cast<_ETHREAD*>(object)->thread)
        *state = &StateOf(thread);
    k.Dereference(object);
    return STATUS_SUCCESS;
}

// Only the calling process is reachable: user mode has no rights over others.
NTSTATUS ProcessOf(Kernel::Impl& k, const char* call, HANDLE handle, PEPROCESS* process) {
    *process = UserProcess(k, call);
    return handle == SysCurrentProcess() ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

} // namespace

// Starts a thread inside the calling process. Besides the handle's reference, the running thread
// holds one on its own object and one on the process, so closing either does not free what it
// still uses.
NTSTATUS SysCreateThread(PHANDLE handle, SYS_THREAD_START start, PVOID parameter, PULONG threadId) {
    auto& k = KernelFor("SysCreateThread");
    PEPROCESS process = UserProcess(k, "SysCreateThread");
    if (!handle || !start)
        return STATUS_INVALID_PARAMETER;
    auto* thread = static_cast<_ETHREAD*>(k.NewObject(k.threadType, sizeof(_ETHREAD)));
    InitializeHeader(&thread->Header, ThreadObject);
    const NTSTATUS status = k.InsertHandle(process, thread, THREAD_ALL_ACCESS, handle);
    if (!NT_SUCCESS(status)) {
        k.Dereference(thread);
        return status;
    }
    const ULONG id = (++g_nextThreadId) * 4;
    if (threadId)
        *threadId = id;
    ++HeaderOf(process)->references; // the running thread's, as its creation reference is
    thread->thread = k.clock.StartThread(
        process->name + " thread " + std::to_string(id), [thread, process, start, parameter, id] {
            KThreadState& state = StateOf(CurrentThread());
            state.threadId = id;
            {
                // The inner block ends the scope before the thread is signaled, so the thread has
                // already left the process when waiters wake.
                ProcessScope scope(process);
                try {
                    thread->exitStatus = NTSTATUS(start(parameter));
                } catch (const ProcessTerminated&) {
                    thread->exitStatus = STATUS_PROCESS_IS_TERMINATING;
                }
            }
            auto& kernel = KernelFor("SysCreateThread");
            // Cleared before the signal, so a waiter that then asks for the thread's state finds
            // none.
            thread->thread = nullptr;
            thread->Header.SignalState = 1;
            kernel.Signal(&thread->Header);
            kernel.Dereference(thread);
            // Dropped last: the process may have been closed long before, and this may then free
            // it.
            kernel.Dereference(process);
        });
    return STATUS_SUCCESS;
}

NTSTATUS SysGetExitCodeThread(HANDLE handle, PULONG exitCode) {
    auto& k = KernelFor("SysGetExitCodeThread");
    UserProcess(k, "SysGetExitCodeThread");
    PVOID object;
    const NTSTATUS status =
        ObReferenceObjectByHandle(handle, 0, *PsThreadType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* thread = static_cast<_ETHREAD*>(object);
    // The signal state tells whether the thread has ended, so a stored status is not reported
    // early. A running thread yields STATUS_PENDING.
    if (exitCode)
        *exitCode = thread->Header.SignalState ? ULONG(thread->exitStatus) : ULONG(STATUS_PENDING);
    k.Dereference(object);
    return STATUS_SUCCESS;
}

ULONG SysGetCurrentThreadId() {
    KernelFor("SysGetCurrentThreadId");
    return ThreadIdOf(StateOf(CurrentThread()));
}

ULONG SysGetCurrentProcessId() {
    auto& k = KernelFor("SysGetCurrentProcessId");
    return ULONG(reinterpret_cast<ULONG_PTR>(UserProcess(k, "SysGetCurrentProcessId")->id));
}

// Records the priority in the thread's state. For a thread that has ended there is no state, and
// the call succeeds without effect.
NTSTATUS SysSetThreadPriority(HANDLE thread, LONG priority) {
    auto& k = KernelFor("SysSetThreadPriority");
    KThreadState* state;
    const NTSTATUS status = ThreadStateOf(k, "SysSetThreadPriority", thread, &state);
    if (NT_SUCCESS(status) && state)
        state->priority = priority;
    return status;
}

NTSTATUS SysGetThreadPriority(HANDLE thread, PLONG priority) {
    auto& k = KernelFor("SysGetThreadPriority");
    KThreadState* state;
    const NTSTATUS status = ThreadStateOf(k, "SysGetThreadPriority", thread, &state);
    // An ended thread reads as priority 0.
    if (NT_SUCCESS(status) && priority)
        *priority = state ? state->priority : 0;
    return status;
}

NTSTATUS SysSetPriorityClass(HANDLE handle, ULONG priorityClass) {
    auto& k = KernelFor("SysSetPriorityClass");
    PEPROCESS process;
    const NTSTATUS status = ProcessOf(k, "SysSetPriorityClass", handle, &process);
    if (NT_SUCCESS(status))
        process->priorityClass = priorityClass;
    return status;
}

NTSTATUS SysGetPriorityClass(HANDLE handle, PULONG priorityClass) {
    auto& k = KernelFor("SysGetPriorityClass");
    PEPROCESS process;
    const NTSTATUS status = ProcessOf(k, "SysGetPriorityClass", handle, &process);
    if (NT_SUCCESS(status) && priorityClass)
        *priorityClass = process->priorityClass;
    return status;
}

NTSTATUS SysSetProcessPriorityBoost(HANDLE handle, BOOLEAN disable) {
    auto& k = KernelFor("SysSetProcessPriorityBoost");
    PEPROCESS process;
    const NTSTATUS status = ProcessOf(k, "SysSetProcessPriorityBoost", handle, &process);
    // Any nonzero value counts as true, so the getter reports 1 and not the value passed in.
    if (NT_SUCCESS(status))
        process->priorityBoostDisabled = disable != FALSE;
    return status;
}

NTSTATUS SysGetProcessPriorityBoost(HANDLE handle, PBOOLEAN disabled) {
    auto& k = KernelFor("SysGetProcessPriorityBoost");
    PEPROCESS process;
    const NTSTATUS status = ProcessOf(k, "SysGetProcessPriorityBoost", handle, &process);
    if (NT_SUCCESS(status) && disabled)
        *disabled = process->priorityBoostDisabled;
    return status;
}

NTSTATUS SysDelayExecution(PLARGE_INTEGER interval) {
    auto& k = KernelFor("SysDelayExecution");
    UserProcess(k, "SysDelayExecution");
    // A null timeout means a wait without end, so it is not let through as a delay.
    if (!interval)
        return STATUS_INVALID_PARAMETER;
    // With no objects, the process is the only thing waited on: the interval runs out, or
    // ProcessTerminated is thrown. The timeout status is the normal end of a delay, hence the
    // plain success returned.
    UserWait(k.CurrentProcess(), 0, nullptr, FALSE, interval);
    return STATUS_SUCCESS;
}

NTSTATUS SysQueryPerformanceCounter(PLARGE_INTEGER counter, PLARGE_INTEGER frequency) {
    auto& k = KernelFor("SysQueryPerformanceCounter");
    UserProcess(k, "SysQueryPerformanceCounter");
    if (!counter)
        return STATUS_INVALID_PARAMETER;
    *counter = KeQueryPerformanceCounter(frequency);
    return STATUS_SUCCESS;
}

} // namespace sim

// Does not return: the exception unwinds the driver's frames up to the start of the thread, which
// stores the status.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    KernelFor("PsTerminateSystemThread");
    // Only threads from PsCreateSystemThread have the handler that catches this exception; on
    // another thread it would go uncaught.
    if (!StateOf(CurrentThread()).threadObject)
        Fatal("PsTerminateSystemThread called on " + CurrentThread()->Name() +
              ", which is not a system thread");
    throw SystemThreadExit{ExitStatus};
}
