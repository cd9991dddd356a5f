// kernel32: last error, handles, device files, events, waits, threads,
// priorities, time and the interlocked operations, all through the system calls.
#include "UserState.h"

#include <sim/SystemCalls.h>

#include <string>

namespace sim::user {

namespace {

// Holds the last error of each thread, keyed by thread id. A thread without an entry has not
// reported an error yet. Every access must hold ErrorLock().
std::map<ULONG, DWORD>& ThreadErrors() {
    static std::map<ULONG, DWORD> errors;
    return errors;
}

// Its own lock: calls report errors while they hold the state lock.
std::mutex& ErrorLock() {
    static std::mutex lock;
    return lock;
}

} // namespace

// One lock for the tables the files of this library share between threads: modules, registry keys,
// device sets, mutex names and timer periods. It is not recursive, so code that holds it must not
// call a function that takes it; CloseHandle is one, through ForgetMutexHandle.
std::mutex& StateLock() {
    static std::mutex lock;
    return lock;
}

void SetThreadError(DWORD error) {
    const ULONG thread = SysGetCurrentThreadId();
    std::lock_guard guard(ErrorLock());
    ThreadErrors()[thread] = error;
}

// Looks the thread up with find rather than operator[], so that reading does not add an entry; a
// thread that never failed reads ERROR_SUCCESS.
DWORD ThreadError() {
    const ULONG thread = SysGetCurrentThreadId();
    std::lock_guard guard(ErrorLock());
    auto it = ThreadErrors().find(thread);
    return it == ThreadErrors().end() ? ERROR_SUCCESS : it->second;
}

// Several statuses share one Win32 code, so the mapping cannot be reversed. A status without a
// case becomes ERROR_GEN_FAILURE; add a case here when a program has to tell it apart.
DWORD ErrorFromStatus(NTSTATUS status) {
    switch (status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_INVALID_HANDLE:
    case STATUS_OBJECT_TYPE_MISMATCH:
        return ERROR_INVALID_HANDLE;
    case STATUS_ACCESS_DENIED:
        return ERROR_ACCESS_DENIED;
    case STATUS_OBJECT_NAME_NOT_FOUND:
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_NO_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    case STATUS_BUFFER_TOO_SMALL:
        return ERROR_INSUFFICIENT_BUFFER;
    case STATUS_BUFFER_OVERFLOW:
        return ERROR_MORE_DATA;
    case STATUS_NOT_SUPPORTED:
    case STATUS_INVALID_DEVICE_REQUEST:
        return ERROR_INVALID_FUNCTION;
    case STATUS_NOT_FOUND:
        return ERROR_NOT_FOUND;
    case STATUS_DEVICE_NOT_CONNECTED:
    case STATUS_NO_SUCH_DEVICE:
    case STATUS_DELETE_PENDING:
        return ERROR_DEVICE_NOT_CONNECTED;
    case STATUS_INVALID_PARAMETER:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Turns a system call's status into the BOOL convention. Only a failure writes the thread's last
// error; a success leaves the earlier value standing, so callers that must report ERROR_SUCCESS
// set it themselves, as CreateMutexA does.
bool Succeeded(NTSTATUS status) {
    if (NT_SUCCESS(status))
        return true;
    SetThreadError(ErrorFromStatus(status));
    return false;
}

// Builds the timeout for the wait calls: null means wait without limit, a negative value is
// relative to now in units of 100 ns. 5 ms becomes -50000. The result points into the caller's
// storage, which must outlive the wait.
LARGE_INTEGER* TimeoutFor(DWORD milliseconds, LARGE_INTEGER* storage) {
    if (milliseconds == INFINITE)
        return nullptr;
    // The cast comes before the sign and the multiplication; in 32 bits both would wrap.
    storage->QuadPart = -LONGLONG(milliseconds) * 10000;
    return storage;
}

} // namespace sim::user

using namespace sim;
using namespace sim::user;

extern "C" {

DWORD WINAPI GetLastError() {
    return ThreadError();
}

void WINAPI SetLastError(DWORD error) {
    SetThreadError(error);
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    // The name record goes first. Once the handle is closed its value may be given out again, and
    // forgetting it then could erase the record of a new mutex.
    ForgetMutexHandle(handle);
    return Succeeded(SysClose(handle));
}

// Opens an existing device path synchronously. Failure is INVALID_HANDLE_VALUE, not null, so
// callers must compare with that. The share mode and security attributes are ignored.
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD creationDisposition, DWORD flagsAndAttributes,
                          HANDLE templateFile) {
    if (!fileName || templateFile || creationDisposition != OPEN_EXISTING ||
        (flagsAndAttributes & FILE_FLAG_OVERLAPPED)) {
        SetThreadError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::string name(fileName);
    if (name.rfind("\\\\?\\", 0) != 0 && name.rfind("\\\\.\\", 0) != 0) {
        SetThreadError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string path = Widen(name);
    HANDLE handle = nullptr;
    if (!Succeeded(SysCreateFile(&handle, path.c_str(), desiredAccess)))
        return INVALID_HANDLE_VALUE;
    return handle;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                            LPVOID outBuffer, DWORD outBufferSize, LPDWORD bytesReturned,
                            LPOVERLAPPED overlapped) {
    if (overlapped) {
        SetThreadError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    // The count is handed over before the status is judged, because a failing call can still have
    // moved data. STATUS_BUFFER_OVERFLOW is not a success to NT_SUCCESS: the caller gets FALSE,
    // ERROR_MORE_DATA and the count the system call left in returned.
    ULONG returned = 0;
    const NTSTATUS status = SysDeviceIoControl(device, ioControlCode, inBuffer, inBufferSize,
                                               outBuffer, outBufferSize, &returned);
    if (bytesReturned)
        *bytesReturned = returned;
    return Succeeded(status);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    if (name) { // named events are not offered
        SetThreadError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A NotificationEvent stays set until it is reset; a SynchronizationEvent lets one waiter
    // through and resets itself. Failure is null here, unlike in CreateFileA.
    HANDLE handle = nullptr;
    if (!Succeeded(SysCreateEvent(&handle, EVENT_ALL_ACCESS,
                                  manualReset ? NotificationEvent : SynchronizationEvent,
                                  initialState ? TRUE : FALSE)))
        return nullptr;
    return handle;
}

BOOL WINAPI SetEvent(HANDLE event) {
    return Succeeded(SysSetEvent(event, nullptr));
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return Succeeded(SysResetEvent(event, nullptr));
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    LARGE_INTEGER timeout;
    const NTSTATUS status = SysWaitForSingleObject(handle, TimeoutFor(milliseconds, &timeout));
    // STATUS_TIMEOUT counts as a success to NT_SUCCESS, so it has to be tested before Succeeded;
    // otherwise a timeout would be reported as a signalled object.
    if (status == STATUS_TIMEOUT)
        return WAIT_TIMEOUT;
    return Succeeded(status) ? WAIT_OBJECT_0 : WAIT_FAILED;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    LARGE_INTEGER timeout;
    const NTSTATUS status = SysWaitForMultipleObjects(count, handles, waitAll ? TRUE : FALSE,
                                                      TimeoutFor(milliseconds, &timeout));
    if (status == STATUS_TIMEOUT)
        return WAIT_TIMEOUT;
    if (!Succeeded(status))
        return WAIT_FAILED;
    // When waiting for any one object the status carries the index of the one that ended the wait:
    // STATUS_WAIT_0 + 2 becomes WAIT_OBJECT_0 + 2. When waiting for all there is no single index
    // to report.
    return waitAll ? WAIT_OBJECT_0 : WAIT_OBJECT_0 + DWORD(status - STATUS_WAIT_0);
}

void WINAPI Sleep(DWORD milliseconds) {
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(milliseconds) * 10000;
    SysDelayExecution(&interval);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    // LockCount is one less than the number of holds and waiters together: -1 is free, 0 is held
    // once, and each recursive entry or waiting thread adds one.
    section->LockCount = -1;
    section->RecursionCount = 0;
    section->OwningThread = 0;
    section->LockSemaphore = nullptr; // made at the first contention
}

// The section must be free and without waiters, since the event they would wait on is closed here.
// Clearing the field makes a second delete do nothing.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (section->LockSemaphore)
        CloseHandle(section->LockSemaphore);
    section->LockSemaphore = nullptr;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    const DWORD self = GetCurrentThreadId();
    // Only the owning thread can find its own id here, so the test needs no lock. Recursion raises
    // both counts, and LeaveCriticalSection lowers both again.
    if (section->OwningThread == self) {
        InterlockedIncrement(&section->LockCount);
        ++section->RecursionCount;
        return;
    }
    // The first to raise the count from -1 owns the lock; the others wait for
    // the owner's hand-over.
    if (InterlockedIncrement(&section->LockCount) > 0) {
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        // Contending threads may each make an event, but only the first exchange from null stores
        // one. A non-null result means another was there already, so the spare is closed and all
        // wait on the stored one.
        if (InterlockedCompareExchangePointer(&section->LockSemaphore, event, nullptr))
            CloseHandle(event);
        WaitForSingleObject(section->LockSemaphore, INFINITE);
    }
    // Reached only by the thread that took the free lock or was woken by the hand-over, so these
    // plain writes have no rival.
    section->OwningThread = self;
    section->RecursionCount = 1;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    // The owner is cleared before LockCount drops. In the other order a new owner could write its
    // id and have it wiped out by this thread.
    if (--section->RecursionCount == 0)
        section->OwningThread = 0;
    // With one holder and one waiter LockCount is 1; it falls to 0 and the event is set for the
    // waiter. Without a waiter it falls to -1 and no event is needed. When leaving a recursive
    // entry it also stays at 0 or more, but RecursionCount is not yet 0, so nobody is woken.
    if (InterlockedDecrement(&section->LockCount) >= 0 && section->RecursionCount == 0) {
        // The waiter may not have made the event yet: make it here, its wait finds it set.
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (InterlockedCompareExchangePointer(&section->LockSemaphore, event, nullptr))
            CloseHandle(event);
        SetEvent(section->LockSemaphore);
    }
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD creationFlags, LPDWORD threadId) {
    // Threads start running at once; a request for a suspended start is refused rather than
    // ignored, since the caller would count on the thread not running yet.
    if (creationFlags & CREATE_SUSPENDED) {
        SetThreadError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    HANDLE handle = nullptr;
    ULONG id = 0;
    if (!Succeeded(
            SysCreateThread(&handle, reinterpret_cast<SYS_THREAD_START>(start), parameter, &id)))
        return nullptr;
    if (threadId)
        *threadId = id;
    return handle;
}

HANDLE WINAPI GetCurrentThread() {
    return SysCurrentThread();
}

DWORD WINAPI GetCurrentThreadId() {
    return SysGetCurrentThreadId();
}

HANDLE WINAPI GetCurrentProcess() {
    return SysCurrentProcess();
}

DWORD WINAPI GetCurrentProcessId() {
    return SysGetCurrentProcessId();
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    // The code is read into a local, so the caller's variable changes only on success.
    ULONG code = 0;
    if (!exitCode || !Succeeded(SysGetExitCodeThread(thread, &code)))
        return FALSE;
    *exitCode = code;
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE thread, int priority) {
    return Succeeded(SysSetThreadPriority(thread, priority));
}

int WINAPI GetThreadPriority(HANDLE thread) {
    // THREAD_PRIORITY_ERROR_RETURN lies outside the range of real priorities, so a caller can tell
    // failure from any valid answer.
    LONG priority = 0;
    return Succeeded(SysGetThreadPriority(thread, &priority)) ? priority
                                                              : THREAD_PRIORITY_ERROR_RETURN;
}

BOOL WINAPI SetPriorityClass(HANDLE process, DWORD priorityClass) {
    // Only these four classes reach the system call; any other value is refused here.
    switch (priorityClass) {
    case IDLE_PRIORITY_CLASS:
    case NORMAL_PRIORITY_CLASS:
    case HIGH_PRIORITY_CLASS:
    case REALTIME_PRIORITY_CLASS:
        return Succeeded(SysSetPriorityClass(process, priorityClass));
    default:
        SetThreadError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
}

DWORD WINAPI GetPriorityClass(HANDLE process) {
    // 0 is not a priority class, so it can stand for failure.
    ULONG priorityClass = 0;
    return Succeeded(SysGetPriorityClass(process, &priorityClass)) ? priorityClass : 0;
}

BOOL WINAPI SetProcessPriorityBoost(HANDLE process, BOOL disablePriorityBoost) {
    return Succeeded(SysSetProcessPriorityBoost(process, disablePriorityBoost ? TRUE : FALSE));
}

BOOL WINAPI GetProcessPriorityBoost(HANDLE process, PBOOL disablePriorityBoost) {
    // The system call fills a one-byte BOOLEAN while the caller has a four-byte BOOL, hence the
    // local. TRUE means that boosting is switched off.
    BOOLEAN disabled = FALSE;
    if (!disablePriorityBoost || !Succeeded(SysGetProcessPriorityBoost(process, &disabled)))
        return FALSE;
    *disablePriorityBoost = disabled;
    return TRUE;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    return count && Succeeded(SysQueryPerformanceCounter(count, nullptr));
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    // The system call reports the frequency alongside a count, so the count goes into a throwaway
    // variable.
    LARGE_INTEGER counter;
    return frequency && Succeeded(SysQueryPerformanceCounter(&counter, frequency));
}

DWORD WINAPI GetTickCount() {
    LARGE_INTEGER counter, frequency;
    SysQueryPerformanceCounter(&counter, &frequency);
    // Divides by the ticks per millisecond: at 10,000,000 Hz that is 10,000, so a count of
    // 50,000,000 gives 5000 ms. The cast keeps the low 32 bits, so the result wraps after about
    // 49.7 days; compare times by unsigned subtraction.
    return DWORD(counter.QuadPart / (frequency.QuadPart / 1000));
}

} // extern "C"
