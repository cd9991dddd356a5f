/*
 * Sends IRPs through a stack of two devices and checks how they are dispatched, completed,
 * cancelled, reused and freed. A request enters the upper driver, which sets a completion routine
 * and passes it down; the lower driver completes or pends it as the test has chosen, and
 * completion then climbs back through the upper routine to the originator's. The steps append to a
 * trace in one State that both device extensions point to, so a test can compare the exact
 * sequence. The choices in State must be made before the IRP is sent. The device-control test
 * replaces the lower dispatch with one that answers through the request's buffers.
 */
#include "support/KernelTest.h"

#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

using namespace sim;

namespace {

// A two-device stack: an upper filter-like driver that forwards every request
// with a completion routine, and a lower driver that completes or pends it.
class IoTest : public KernelTest {
protected:
    // What LowerDispatch does with the next IRP. PendForever keeps it until the test completes it
    // through State::held.
    enum class Lower { CompleteNow, PendThenCompleteIn2ms, PendWithCancelRoutine, PendForever };

    // Settings and results shared by the static driver routines, which have no fixture pointer of
    // their own. It lives in the fixture and so outlasts every IRP a test sends.
    struct State {
        IoTest* test;
        Lower lower = Lower::CompleteNow;
        NTSTATUS lowerStatus = STATUS_SUCCESS;
        bool upperStopsCompletion = false; // its routine returns STATUS_MORE_PROCESSING_REQUIRED
        std::vector<std::string> trace;
        // The IRP a driver is keeping: set by LowerDispatch in its two holding modes and by
        // UpperCompletion when it stops the unwinding. CancelHeld clears it, but completing the
        // IRP from a test does not.
        PIRP held = nullptr;
        PDEVICE_OBJECT upper = nullptr;
        PDEVICE_OBJECT lowerDevice = nullptr;
    };

    void SetUp() override {
        state_.test = this;
        lowerDriver_ = Kernel().CreateDriverObject(u"\\Driver\\Lower");
        upperDriver_ = Kernel().CreateDriverObject(u"\\Driver\\Upper");
        // Only these two major functions get a handler; AnUnhandledMajorFunctionFailsTheRequest
        // relies on IRP_MJ_READ having none.
        for (UCHAR major : {IRP_MJ_INTERNAL_DEVICE_CONTROL, IRP_MJ_DEVICE_CONTROL}) {
            lowerDriver_->MajorFunction[major] = LowerDispatch;
            upperDriver_->MajorFunction[major] = UpperDispatch;
        }
        // The extension has room for one pointer, not for a State. It is filled in below before
        // any request is sent, because StateOf follows it without a check.
        ASSERT_EQ(IoCreateDevice(lowerDriver_, sizeof(State*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &state_.lowerDevice),
                  STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(upperDriver_, sizeof(State*), nullptr, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &state_.upper),
                  STATUS_SUCCESS);
        *static_cast<State**>(state_.lowerDevice->DeviceExtension) = &state_;
        *static_cast<State**>(state_.upper->DeviceExtension) = &state_;
        // Returns the device that the new one was placed on. Nothing else is attached, so that is
        // the lower device itself.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(state_.upper, state_.lowerDevice),
                  state_.lowerDevice);
    }

    // Undoes SetUp from the top down. IoDetachDevice takes the lower device, the one attached to,
    // and must run before either device is deleted.
    void TearDown() override {
        IoDetachDevice(state_.lowerDevice);
        IoDeleteDevice(state_.upper);
        IoDeleteDevice(state_.lowerDevice);
        Kernel().DeleteDriverObject(upperDriver_);
        Kernel().DeleteDriverObject(lowerDriver_);
        KernelTest::TearDown();
    }

    static State& StateOf(PDEVICE_OBJECT device) {
        return **static_cast<State**>(device->DeviceExtension);
    }

    // Finds State through the context rather than the device, so a wrong device argument shows up
    // in the trace instead of being followed.
    static NTSTATUS UpperCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        State& s = *static_cast<State*>(context);
        s.trace.push_back(std::string("upper completion") +
                          (device == s.upper ? "" : " (wrong device)") +
                          (irp->PendingReturned ? ", pending" : ""));
        // Returning STATUS_MORE_PROCESSING_REQUIRED halts completion and hands the IRP back to
        // this driver, so it is kept for the test to complete again.
        if (s.upperStopsCompletion) {
            s.held = irp;
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        // UpperDispatch returns the lower driver's STATUS_PENDING without marking its own stack
        // location. The mark is carried up here; without it the originator's routine would not see
        // PendingReturned.
        if (irp->PendingReturned)
            IoMarkIrpPending(irp);
        return STATUS_SUCCESS;
    }

    static NTSTATUS UpperDispatch(PDEVICE_OBJECT device, PIRP irp) {
        State& s = StateOf(device);
        s.trace.push_back("upper dispatch");
        // Has to come before IoSetCompletionRoutine: the copy clears the next location's control
        // flags, which would undo a routine that had already been set.
        IoCopyCurrentIrpStackLocationToNext(irp);
        // The flags ask for the routine on success and on cancellation but not on error.
        // STATUS_DEVICE_DATA_ERROR therefore skips it, while a cancelled IRP still runs it
        // although its status is a failure.
        IoSetCompletionRoutine(irp, UpperCompletion, &s, TRUE, FALSE, TRUE);
        return IoCallDriver(s.lowerDevice, irp);
    }

    // Entered with the cancel spin lock held, which is why the trace notes the IRQL before
    // anything else. The lock is released with the IRQL saved in the IRP, and only then is the IRP
    // completed, because completion calls into the other drivers' routines.
    static VOID CancelHeld(PDEVICE_OBJECT device, PIRP irp) {
        State& s = StateOf(device);
        s.trace.push_back(std::string("cancel routine at ") +
                          (KeGetCurrentIrql() == DISPATCH_LEVEL ? "DISPATCH_LEVEL" : "?"));
        IoReleaseCancelSpinLock(irp->CancelIrql);
        s.held = nullptr;
        irp->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
    }

    static NTSTATUS LowerDispatch(PDEVICE_OBJECT device, PIRP irp) {
        State& s = StateOf(device);
        s.trace.push_back("lower dispatch");
        // Set before the switch, so whoever completes a pended IRP later only has to call
        // IoCompleteRequest. CancelHeld replaces it with STATUS_CANCELLED.
        irp->IoStatus.Status = s.lowerStatus;
        switch (s.lower) {
        case Lower::CompleteNow:
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            // Read from State, because the IRP may not be touched after its completion.
            return s.lowerStatus;
        case Lower::PendThenCompleteIn2ms:
            // The mark and the STATUS_PENDING return belong together. The mark comes first because
            // the IRP must not be touched once something else may complete it.
            IoMarkIrpPending(irp);
            // Runs only when the test advances the clock far enough. The state is captured by
            // reference, which holds because the fixture owns it.
            s.test->Clock().ScheduleAt(s.test->Clock().Now() + 2 * kMillisecond, [&s, irp] {
                s.trace.push_back("lower completes");
                IoCompleteRequest(irp, IO_NO_INCREMENT);
            });
            return STATUS_PENDING;
        case Lower::PendWithCancelRoutine:
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelHeld);
            s.held = irp;
            return STATUS_PENDING;
        case Lower::PendForever:
            IoMarkIrpPending(irp);
            s.held = irp;
            return STATUS_PENDING;
        }
        return STATUS_UNSUCCESSFUL;
    }

    // The originator has no device in the stack, so the device argument is expected to be null and
    // the trace notes it if it is not.
    static NTSTATUS OriginatorCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
        State& s = *static_cast<State*>(context);
        s.trace.push_back(std::string("originator completion") +
                          (device ? " (with a device)" : "") +
                          (irp->PendingReturned ? ", pending" : "") +
                          (NT_SUCCESS(irp->IoStatus.Status) ? "" : ", failed"));
        return STATUS_MORE_PROCESSING_REQUIRED; // the IRP is ours again
    }

    // An IRP as a driver that owns and reuses its IRPs sends it.
    PIRP NewRequest() {
        // One stack location for each device, two in all. The originator gets none, so the "next"
        // location below is the one the upper driver will see as current.
        PIRP irp = IoAllocateIrp(state_.upper->StackSize, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // All three flags are set, so the originator gets its IRP back after success, error or
        // cancellation.
        IoSetCompletionRoutine(irp, OriginatorCompletion, &state_, TRUE, TRUE, TRUE);
        return irp;
    }

    State state_;
    PDRIVER_OBJECT lowerDriver_ = nullptr;
    PDRIVER_OBJECT upperDriver_ = nullptr;
};

TEST_F(IoTest, AttachingStacksDevicesAndGrowsTheStackSize) {
    EXPECT_EQ(state_.lowerDevice->StackSize, 1);
    // Attaching makes the upper size one more than that of the device below: 1 + 1 = 2. NewRequest
    // allocates its IRPs by this number.
    EXPECT_EQ(state_.upper->StackSize, 2);
    EXPECT_EQ(state_.lowerDevice->AttachedDevice, state_.upper);
    EXPECT_EQ(state_.upper->DeviceObjectExtension->AttachedTo, state_.lowerDevice);
    // IoCreateDevice sets this flag and SetUp never clears it.
    EXPECT_TRUE(state_.upper->Flags & DO_DEVICE_INITIALIZING);
    // The top device comes back with a reference added, which the test must drop again.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(state_.lowerDevice);
    EXPECT_EQ(top, state_.upper);
    ObDereferenceObject(top);
    // NextDevice links the devices of one driver, not those of a stack, and the lower driver has
    // only one.
    EXPECT_EQ(state_.lowerDevice->NextDevice, nullptr);
    EXPECT_EQ(lowerDriver_->DeviceObject, state_.lowerDevice);
}

TEST_F(IoTest, CompletionRoutinesRunBottomUp) {
    struct Case {
        const char* name;
        Lower lower;
        NTSTATUS lowerStatus;
        bool upperStops;
        NTSTATUS callStatus;
        std::vector<std::string> trace;
    };
    const Case cases[] = {
        {"completed at once",
         Lower::CompleteNow,
         STATUS_SUCCESS,
         false,
         STATUS_SUCCESS,
         {"upper dispatch", "lower dispatch", "upper completion", "originator completion"}},
        {"pended, completed later",
         Lower::PendThenCompleteIn2ms,
         STATUS_SUCCESS,
         false,
         STATUS_PENDING,
         {"upper dispatch", "lower dispatch", "lower completes", "upper completion, pending",
          "originator completion, pending"}},
        {"error skips a success-only routine",
         Lower::CompleteNow,
         STATUS_DEVICE_DATA_ERROR,
         false,
         STATUS_DEVICE_DATA_ERROR,
         {"upper dispatch", "lower dispatch", "originator completion, failed"}},
        {"more processing required stops the unwinding",
         Lower::CompleteNow,
         STATUS_SUCCESS,
         true,
         STATUS_SUCCESS,
         {"upper dispatch", "lower dispatch", "upper completion", "upper completes again",
          "originator completion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_.trace.clear();
        state_.lower = c.lower;
        state_.lowerStatus = c.lowerStatus;
        state_.upperStopsCompletion = c.upperStops;
        PIRP irp = NewRequest();
        EXPECT_EQ(IoCallDriver(state_.upper, irp), c.callStatus);
        // Longer than the 2 ms delay, so the pended case finishes here. In the other cases
        // completion has already run inside IoCallDriver.
        Clock().RunFor(5 * kMillisecond);
        if (c.upperStops) {
            ASSERT_EQ(state_.held, irp);
            state_.trace.push_back("upper completes again");
            state_.upperStopsCompletion = false;
            // Completion resumes above the upper driver's location, so its routine does not run a
            // second time and the originator's is next.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        }
        EXPECT_EQ(state_.trace, c.trace);
        // The IRP can still be read because OriginatorCompletion kept it from being freed.
        EXPECT_EQ(irp->IoStatus.Status, c.lowerStatus);
        IoFreeIrp(irp);
    }
}

TEST_F(IoTest, IoReuseIrpLetsTheOwnerSendItAgain) {
    PIRP irp = NewRequest();
    IoCallDriver(state_.upper, irp);
    // Resets the IRP for another trip, stack locations included, so the major function and the
    // completion routine have to be set again as in NewRequest.
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, OriginatorCompletion, &state_, TRUE, TRUE, TRUE);
    // Drops the first trip's entries, so that back() below can only come from the second.
    state_.trace.clear();
    EXPECT_EQ(IoCallDriver(state_.upper, irp), STATUS_SUCCESS);
    EXPECT_EQ(state_.trace.back(), "originator completion");
    IoFreeIrp(irp);
}

TEST_F(IoTest, IoCancelIrpCallsTheCancelRoutineWithTheCancelLockHeld) {
    state_.lower = Lower::PendWithCancelRoutine;
    PIRP irp = NewRequest();
    EXPECT_EQ(IoCallDriver(state_.upper, irp), STATUS_PENDING);
    // The whole completion runs inside this call: the clock is not advanced, yet the trace below
    // is already complete. TRUE means that a cancel routine was found and called.
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    // Shows that CancelHeld gave back the lock and restored the IRQL from before the call.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(state_.trace, (std::vector<std::string>{"upper dispatch", "lower dispatch",
                                                      "cancel routine at DISPATCH_LEVEL",
                                                      "upper completion, pending",
                                                      "originator completion, pending, failed"}));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);

    irp = NewRequest(); // no cancel routine: IoCancelIrp only marks it
    state_.lower = Lower::PendForever;
    IoCallDriver(state_.upper, irp);
    EXPECT_FALSE(IoCancelIrp(irp));
    EXPECT_TRUE(irp->Cancel);
    // The IRP is still pending after the failed cancel, so the test completes it in the lower
    // driver's place before freeing it.
    IoCompleteRequest(state_.held, IO_NO_INCREMENT);
    IoFreeIrp(irp);
}

TEST_F(IoTest, IrpCompletedTwiceOrFreedWhilePendingIsReported) {
    state_.lower = Lower::PendForever;
    PIRP irp = NewRequest();
    IoCallDriver(state_.upper, irp);
    ExpectViolation(ViolationKind::IrpFreedWhilePending);
    IoFreeIrp(irp); // kept: the lower driver still owns it
    ASSERT_EQ(Violations().size(), 1u);
    EXPECT_NE(Violations()[0].message.find("IoFreeIrp: IRP"), std::string::npos);
    // The IRP has two locations, the upper driver's being 2 and the lower driver's 1. The lower
    // driver marked it pending, hence location 1.
    EXPECT_NE(Violations()[0].message.find("pending at stack location 1"), std::string::npos);

    // The proper completion. The originator's routine keeps the IRP allocated, so the second call
    // below still has an IRP to report on.
    IoCompleteRequest(state_.held, IO_NO_INCREMENT);
    ExpectViolation(ViolationKind::IrpDoubleCompletion);
    IoCompleteRequest(state_.held, IO_NO_INCREMENT);
    ASSERT_EQ(Violations().size(), 2u);
    EXPECT_NE(Violations()[1].message.find("completed twice"), std::string::npos);
    EXPECT_EQ(state_.trace.back(), "originator completion, pending") << "ran once";
    IoFreeIrp(irp);
}

TEST_F(IoTest, AnUnhandledMajorFunctionFailsTheRequest) {
    PIRP irp = NewRequest();
    // Replaces the major function set by NewRequest with one that neither driver handles. The
    // request fails at the upper device, and the same status is expected in the return value and
    // in the IRP.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    EXPECT_EQ(IoCallDriver(state_.upper, irp), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_INVALID_DEVICE_REQUEST);
    IoFreeIrp(irp);
}

// The lower driver of a device-control request answers through the buffers of
// the request's transfer method, 3 ms later.
NTSTATUS AnswerControl(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const char* input = nullptr;
    char* output = nullptr;
    switch (METHOD_FROM_CTL_CODE(code)) {
    case METHOD_BUFFERED:
        // With METHOD_BUFFERED one system buffer serves both directions, so writing the output
        // overwrites the input.
        input = output = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        break;
    case METHOD_OUT_DIRECT:
        input = static_cast<char*>(irp->AssociatedIrp.SystemBuffer);
        // With METHOD_OUT_DIRECT the input is still copied to the system buffer, but the caller's
        // output memory is reached through the MDL.
        output =
            static_cast<char*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
        EXPECT_EQ(MmGetMdlByteCount(irp->MdlAddress), outLength);
        break;
    case METHOD_NEITHER:
        // With METHOD_NEITHER both pointers are the caller's own, passed on without a copy or an
        // MDL.
        input = static_cast<char*>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
        output = static_cast<char*>(irp->UserBuffer);
        break;
    }
    // Builds the reply in a string of its own before output is written, because the two may be the
    // same buffer. Four bytes of "ping" give the seven bytes "re:ping".
    std::string reply = "re:" + std::string(input, inLength);
    // Cut to the size of the output buffer and copied without a terminator; the caller sees how
    // much is valid from Information.
    std::memcpy(output, reply.data(), std::min<size_t>(reply.size(), outLength));
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = std::min<size_t>(reply.size(), outLength);
    IoMarkIrpPending(irp);
    Kernel& kernel = Kernel::Current("test");
    kernel.Clock().ScheduleAt(kernel.Clock().Now() + 3 * kMillisecond,
                              [irp] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
    return STATUS_PENDING;
}

TEST_F(IoTest, IoBuildDeviceIoControlRequestCompletesThroughTheEvent) {
    // Replaces only the lower driver's handler. AnswerControl writes no trace, which is why "lower
    // dispatch" is absent from the sequence expected below.
    lowerDriver_->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AnswerControl;
    const std::pair<ULONG, const char*> methods[] = {
        {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS), "buffered"},
        {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), "direct"},
        {CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS), "neither"},
    };
    for (auto [code, name] : methods) {
        SCOPED_TRACE(name);
        state_.trace.clear();
        char input[] = "ping";
        char output[16] = {};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        // An input length of 4 leaves out the terminator of "ping". The event, the status block
        // and both buffers are locals, so the loop must not leave this pass before the request has
        // completed.
        PIRP irp = IoBuildDeviceIoControlRequest(code, state_.upper, input, 4, output,
                                                 sizeof output, FALSE, &done, &iosb);
        ASSERT_NE(irp, nullptr);
        const TimeNs start = Clock().Now();
        ASSERT_EQ(IoCallDriver(state_.upper, irp), STATUS_PENDING);
        // The wait lets simulated time run until the scheduled completion sets the event, so
        // exactly 3 ms pass.
        EXPECT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr),
                  STATUS_SUCCESS);
        EXPECT_EQ(Clock().Now() - start, 3 * kMillisecond);
        EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
        EXPECT_EQ(iosb.Information, 7u);
        // The terminator comes from output having been zeroed, since the driver wrote only seven
        // bytes.
        EXPECT_STREQ(output, "re:ping");
        EXPECT_EQ(state_.trace,
                  (std::vector<std::string>{"upper dispatch", "upper completion, pending"}));
    }
    // The IRPs and their buffers were freed on completion: the leak check at
    // teardown would report them.
}

} // namespace
