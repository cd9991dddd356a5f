/*
 * Exercises handles, object references and process identity on the simulated kernel, with one
 * machine per test from the KernelTest fixture. A handle is resolved against the process made
 * current by a ProcessScope, while a pointer from ObReferenceObjectByHandle works in any context
 * until it is dereferenced. The tests therefore create handles inside a scope, turn them into
 * pointers, close the handle or the process, and check that the object outlives both. Time is
 * simulated, so waits are compared with exact clock values.
 */
#include "support/KernelTest.h"

#include <sim/SystemCalls.h>
#include <wdm.h>

#include <string>
#include <vector>

using namespace sim;

namespace {

using ObjectTest = KernelTest;

TEST_F(ObjectTest, ObReferenceObjectByHandleChecksHandleTypeAndAccess) {
    PEPROCESS app = Kernel().CreateProcess("app");
    PEPROCESS other = Kernel().CreateProcess("other");
    HANDLE modify, full, closed, otherOnly;
    {
        ProcessScope scope(app);
        // Grants EVENT_MODIFY_STATE alone, so a later user-mode request for SYNCHRONIZE on this
        // handle has to be refused.
        ASSERT_EQ(SysCreateEvent(&modify, EVENT_MODIFY_STATE, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        ASSERT_EQ(SysCreateEvent(&full, EVENT_ALL_ACCESS, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        ASSERT_EQ(SysCreateEvent(&closed, EVENT_ALL_ACCESS, NotificationEvent, FALSE),
                  STATUS_SUCCESS);
        ASSERT_EQ(SysClose(closed), STATUS_SUCCESS);
    }
    {
        ProcessScope scope(other);
        // The app process made three handles, so this one makes four and keeps the last value; the
        // earlier three are overwritten and go away when the process is closed.
        for (int i = 0; i < 4; ++i) // the last handle value is one app does not have
            ASSERT_EQ(SysCreateEvent(&otherOnly, EVENT_ALL_ACCESS, NotificationEvent, FALSE),
                      STATUS_SUCCESS);
    }
    PVOID kernelObject;
    {
        ProcessScope scope(app);
        // The lookup needs app as the current process, but the pointer it yields stays usable
        // after the scope ends.
        ASSERT_EQ(ObReferenceObjectByHandle(full, 0, nullptr, KernelMode, &kernelObject, nullptr),
                  STATUS_SUCCESS);
    }
    HANDLE kernelHandle;
    ASSERT_EQ(Kernel().InsertHandle(Kernel().SystemProcess(), kernelObject, EVENT_ALL_ACCESS,
                                    &kernelHandle),
              STATUS_SUCCESS);
    // The handle just inserted holds its own reference, so the pointer's reference can go while
    // the event lives on.
    ObDereferenceObject(kernelObject);

    struct Case {
        const char* name;
        HANDLE handle;
        ACCESS_MASK desired;
        POBJECT_TYPE type;
        KPROCESSOR_MODE mode;
        NTSTATUS status;
    };
    // The handle values are copied into the table here, so the handles must all exist before this
    // point.
    const Case cases[] = {
        {"granted access", modify, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
         STATUS_SUCCESS},
        {"access not granted", modify, SYNCHRONIZE, *ExEventObjectType, UserMode,
         STATUS_ACCESS_DENIED},
        {"no access check in kernel mode", modify, SYNCHRONIZE, *ExEventObjectType, KernelMode,
         STATUS_SUCCESS},
        {"any type", full, SYNCHRONIZE | EVENT_MODIFY_STATE, nullptr, UserMode, STATUS_SUCCESS},
        {"wrong type", full, 0, *PsThreadType, UserMode, STATUS_OBJECT_TYPE_MISMATCH},
        {"closed handle", closed, 0, nullptr, KernelMode, STATUS_INVALID_HANDLE},
        {"made-up handle", reinterpret_cast<HANDLE>(0x1230), 0, nullptr, KernelMode,
         STATUS_INVALID_HANDLE},
        {"another process's handle", otherOnly, 0, nullptr, UserMode, STATUS_INVALID_HANDLE},
        {"kernel handle from kernel mode", kernelHandle, SYNCHRONIZE, *ExEventObjectType,
         KernelMode, STATUS_SUCCESS},
        {"kernel handle from user mode", kernelHandle, SYNCHRONIZE, *ExEventObjectType, UserMode,
         STATUS_INVALID_HANDLE},
    };
    // Stays in force to the end of the test, so the kernel handle is also looked up while app, not
    // the system process, is current.
    ProcessScope scope(app);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PVOID object = nullptr;
        OBJECT_HANDLE_INFORMATION info{};
        ASSERT_EQ(ObReferenceObjectByHandle(c.handle, c.desired, c.type, c.mode, &object, &info),
                  c.status);
        // A failed lookup hands out no reference, so there is nothing to use or to dereference.
        if (!NT_SUCCESS(c.status))
            continue;
        // The body starts with its KEVENT.
        KeSetEvent(static_cast<PKEVENT>(object), IO_NO_INCREMENT, FALSE);
        EXPECT_EQ(KeReadStateEvent(static_cast<PKEVENT>(object)), 1);
        KeClearEvent(static_cast<PKEVENT>(object));
        // Kernel mode skips the access check, so the granted mask may lack the desired bits there:
        // the modify handle succeeds for SYNCHRONIZE without having it. In user mode every desired
        // bit must be present, hence the comparison with the whole mask.
        if (c.mode == UserMode) {
            EXPECT_EQ(info.GrantedAccess & c.desired, c.desired);
        }
        // Balances the reference taken by this round's successful lookup.
        ObDereferenceObject(object);
    }
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(kernelHandle), STATUS_INVALID_HANDLE);
    Kernel().CloseProcess(other);
    Kernel().CloseProcess(app);
}

TEST_F(ObjectTest, CloseHooksRunPerHandleAndTheObjectLivesWhileReferenced) {
    // The hooks below hold a reference to this log, so it has to outlive their last call.
    struct Log {
        std::vector<std::string> events;
    } log;
    POBJECT_TYPE type = Kernel().CreateObjectType(
        "Widget", {[&](PEPROCESS, PVOID, ULONG left) {
                       log.events.push_back("close, " + std::to_string(left) + " left");
                   },
                   [&](PVOID) { log.events.push_back("destroy"); }});
    PEPROCESS app = Kernel().CreateProcess("app");
    // The creator starts with a reference of its own, separate from those of the handles; the last
    // ObDereferenceObject below gives it up.
    PVOID widget = Kernel().CreateObject(type, 64);
    HANDLE first, second;
    ASSERT_EQ(Kernel().InsertHandle(app, widget, GENERIC_ALL, &first), STATUS_SUCCESS);
    ASSERT_EQ(Kernel().InsertHandle(app, widget, GENERIC_ALL, &second), STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(Kernel().CloseHandle(app, first), STATUS_SUCCESS);
    Kernel().CloseProcess(app); // closes the second handle
    // The count passed to the hook is taken after the close: of two handles, the first close
    // leaves 1 and the second 0. No "destroy" appears yet, because the creator's reference
    // remains.
    EXPECT_EQ(log.events, (std::vector<std::string>{"close, 1 left", "close, 0 left"}));
    ObReferenceObject(widget);
    ObDereferenceObject(widget);
    EXPECT_EQ(log.events.size(), 2u) << "still referenced by its creator";
    ObDereferenceObject(widget);
    EXPECT_EQ(log.events.back(), "destroy");
}

// The ASIO-like path: a user thread waits on its own event; the kernel side
// references it by handle and sets it from a DPC.
struct Signaller {
    // The DPC and the timer are linked into the kernel by address, so the structure must stay in
    // place until the timer has expired and the DPC has run.
    KDPC dpc;
    KTIMER timer;
    // A referenced pointer, not a handle; whoever fills it in owes one ObDereferenceObject.
    PKEVENT event = nullptr;
};

// Works on the object pointer because a DPC runs in no particular process, where a user handle
// could not be resolved reliably.
VOID SignalFromDpc(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<Signaller*>(context)->event, IO_NO_INCREMENT, FALSE);
}

TEST_F(ObjectTest, AUserEventSetByTheKernelWakesTheUserThread) {
    PEPROCESS app = Kernel().CreateProcess("app");
    HANDLE handle = nullptr;
    TimeNs wokeAt = -1;
    SimThread* user = Clock().StartThread("user", [&] {
        ProcessScope scope(app);
        // The thread needs SYNCHRONIZE for its own wait, and the kernel side asks for
        // EVENT_MODIFY_STATE with a user-mode check, so the handle carries both.
        ASSERT_EQ(
            SysCreateEvent(&handle, SYNCHRONIZE | EVENT_MODIFY_STATE, SynchronizationEvent, FALSE),
            STATUS_SUCCESS);
        EXPECT_EQ(SysWaitForSingleObject(handle, nullptr), STATUS_SUCCESS);
        wokeAt = Clock().Now();
        // A zero time-out polls: the first wait already consumed the signal of the synchronization
        // event, so this one times out at once.
        LARGE_INTEGER poll{};
        EXPECT_EQ(SysWaitForSingleObject(handle, &poll), STATUS_TIMEOUT) << "auto-reset";
    });
    // Lets the user thread create its event and block; before that the handle is still null.
    Clock().RunFor(kMillisecond);
    Signaller s;
    {
        ProcessScope scope(app); // the driver runs in the caller's context
        ASSERT_EQ(ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType,
                                            UserMode, reinterpret_cast<PVOID*>(&s.event), nullptr),
                  STATUS_SUCCESS);
    }
    KeInitializeDpc(&s.dpc, SignalFromDpc, &s);
    KeInitializeTimer(&s.timer);
    LARGE_INTEGER due;
    // Negative means relative, in units of 100 ns: 30000 units are 3 ms. Set at 1 ms, the timer
    // expires at 4 ms, which is the expected wake-up time.
    due.QuadPart = -30000;
    KeSetTimer(&s.timer, due, &s.dpc);
    Clock().Join(user);
    EXPECT_EQ(wokeAt, 4 * kMillisecond);
    Kernel().CloseProcess(app);
    KeSetEvent(s.event, IO_NO_INCREMENT, FALSE); // still referenced: still alive
    ObDereferenceObject(s.event);
}

// Filled in by the system thread and read by the test once the wait on that thread has returned.
struct ThreadRun {
    PEPROCESS process = nullptr;
    bool pastTermination = false;
};

// Notes the process it runs in, sleeps 5 ms (50000 units of 100 ns) so that the creator really has
// to wait, then ends itself. The assignment after PsTerminateSystemThread is there to show whether
// that call returns.
VOID SystemThreadBody(PVOID context) {
    auto* run = static_cast<ThreadRun*>(context);
    run->process = PsGetCurrentProcess();
    LARGE_INTEGER interval;
    interval.QuadPart = -50000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    PsTerminateSystemThread(STATUS_SUCCESS);
    run->pastTermination = true;
}

TEST_F(ObjectTest, ASystemThreadIsWaitableThroughItsHandle) {
    ThreadRun run;
    HANDLE handle;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                   SystemThreadBody, &run),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(
        ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    // The pointer's reference keeps the thread object alive, so the handle can be closed before
    // the wait.
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // A thread object becomes signalled when the thread ends. The wait also protects the local run
    // record, which the thread writes to until then.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), 5 * kMillisecond);
    ObDereferenceObject(thread);
    EXPECT_EQ(run.process, Kernel().SystemProcess());
    EXPECT_FALSE(run.pastTermination);
}

TEST_F(ObjectTest, EachProcessHasItsOwnId) {
    PEPROCESS app = Kernel().CreateProcess("app");
    // Read before entering the scope, while the system process is still current, to have something
    // to compare the app's id with.
    const HANDLE systemId = PsGetCurrentProcessId();
    EXPECT_EQ(PsGetCurrentProcess(), Kernel().SystemProcess());
    {
        ProcessScope scope(app);
        EXPECT_EQ(PsGetCurrentProcess(), app);
        EXPECT_EQ(IoGetCurrentProcess(), app);
        EXPECT_NE(PsGetCurrentProcessId(), systemId);
    }
    // Leaving the scope must bring back the previous process.
    EXPECT_EQ(PsGetCurrentProcess(), Kernel().SystemProcess());
    Kernel().CloseProcess(app);
}

} // namespace
