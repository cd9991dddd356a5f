// Cancellation, pipe aborts and unplugging with requests in flight.
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {
namespace {

// The base class has opened both isochronous pipes and cleared the control log, so anything found
// in device.controls comes from the test itself.
class UsbCancelTest : public UsbStreamingTest {
protected:
    // Eight packets at one per microframe make each transfer last 1 ms, long enough to cancel it
    // partway.
    std::vector<ULONG> Out() { return std::vector<ULONG>(8, 48); }
    std::vector<ULONG> In() { return std::vector<ULONG>(8, 1024); }

    // Called straight after IoCancelIrp without running the scheduler, this also demands that the
    // cancellation completes the IRP before the call returns. Both the IRP status and the URB's
    // own status must report it.
    void ExpectCancelled(const Submission& request, PURB urb) {
        EXPECT_TRUE(request.done);
        EXPECT_EQ(request.status, STATUS_CANCELLED);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_CANCELED);
    }
};

TEST_F(UsbCancelTest, AQueuedIsochronousTransferThatIsCancelledIsNotDelivered) {
    IsoTransfer first(Pipe(IsoOutEndpoint), false, Out());
    IsoTransfer second(Pipe(IsoOutEndpoint), false, Out());
    auto& a = Submit(first.block.Urb());
    auto& b = Submit(second.block.Urb());
    // After two microframes the first transfer cannot have sent its eight packets, so the second
    // is still queued behind it when it is cancelled.
    scheduler.RunFor(2 * Microframe);
    IoCancelIrp(b.irp);
    ExpectCancelled(b, second.block.Urb());
    RunUntilDone(a);
    // Two milliseconds are 16 microframes, more than the eight packets of the second transfer
    // need, so they would have shown up by now if they were still scheduled.
    scheduler.RunFor(2 * sim::kMillisecond);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    EXPECT_EQ(device.isoOut.size(), 8u) << "only the first transfer's packets";
}

TEST_F(UsbCancelTest, ACancelledInTransferAsksTheDeviceForNothing) {
    IsoTransfer transfer(Pipe(IsoInEndpoint), true, In());
    auto& request = Submit(transfer.block.Urb());
    scheduler.RunFor(3 * Microframe);
    IoCancelIrp(request.irp);
    ExpectCancelled(request, transfer.block.Urb());
    scheduler.RunFor(2 * sim::kMillisecond);
    // Nothing may be read from the device, neither in the three microframes before the
    // cancellation nor in the 2 ms after it.
    EXPECT_TRUE(device.isoIn.empty());
    EXPECT_EQ(request.completions, 1u);
}

TEST_F(UsbCancelTest, ABulkInWaitingForDataCanBeCancelled) {
    uint8_t buffer[64];
    auto urb = BulkTransfer(Pipe(BulkInEndpoint),
                            USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, 64);
    auto& request = Submit(urb.Urb());
    scheduler.RunFor(5 * sim::kMillisecond);
    ASSERT_FALSE(request.done);
    IoCancelIrp(request.irp);
    ExpectCancelled(request, urb.Urb());
    // Data arriving after the cancellation must not complete the IRP a second time; that would
    // raise completions to 2.
    device.QueueBulkIn(BulkInEndpoint, {1, 2, 3, 4});
    scheduler.RunFor(sim::kMillisecond);
    EXPECT_EQ(request.completions, 1u);
}

TEST_F(UsbCancelTest, AControlRequestCancelledBeforeItsMicroframeNeverReachesTheDevice) {
    uint8_t data[2] = {0x00, 0x10};
    auto urb = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, 0x0201, 0x0A00, data, 2);
    auto& request = Submit(urb.Urb());
    // No simulated time passes between Submit and the cancellation, so the bus has had no
    // microframe in which to carry out the request.
    IoCancelIrp(request.irp);
    ExpectCancelled(request, urb.Urb());
    scheduler.RunFor(sim::kMillisecond);
    EXPECT_TRUE(device.controls.empty());
}

TEST_F(UsbCancelTest, AbortPipeCancelsEverythingQueuedOnIt) {
    IsoTransfer first(Pipe(IsoInEndpoint), true, In());
    IsoTransfer second(Pipe(IsoInEndpoint), true, In());
    auto& a = Submit(first.block.Urb());
    auto& b = Submit(second.block.Urb());
    scheduler.RunFor(2 * Microframe);
    // The abort is itself a URB and is run to completion; by then both transfers must have ended,
    // the active one and the one queued behind it.
    auto abort = PipeRequest(URB_FUNCTION_ABORT_PIPE, Pipe(IsoInEndpoint));
    EXPECT_EQ(Run(abort.Urb()), STATUS_SUCCESS);
    ExpectCancelled(a, first.block.Urb());
    ExpectCancelled(b, second.block.Urb());
    EXPECT_TRUE(device.isoIn.empty());
}

TEST_F(UsbCancelTest, UnplugCompletesWhatIsInFlightAndRefusesWhatComesLater) {
    ULONG portStatus = 0;
    // Sends its own IRP because Submit issues only URB requests. The completion routine keeps the
    // IRP from being finished by the I/O manager, so it can be freed here; that requires the query
    // to complete within IoCallDriver, which the expected STATUS_SUCCESS checks.
    auto queryPort = [&] {
        PIRP irp = IoAllocateIrp(CCHAR(port->Pdo()->StackSize + 1), FALSE);
        auto* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_GET_PORT_STATUS;
        next->Parameters.Others.Argument1 = &portStatus;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID) -> NTSTATUS { return STATUS_MORE_PROCESSING_REQUIRED; },
            nullptr, TRUE, TRUE, TRUE);
        EXPECT_EQ(IoCallDriver(port->Pdo(), irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
        return portStatus;
    };
    EXPECT_EQ(queryPort(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));

    IsoTransfer out(Pipe(IsoOutEndpoint), false, Out());
    IsoTransfer in(Pipe(IsoInEndpoint), true, In());
    uint8_t buffer[64];
    auto bulk = BulkTransfer(Pipe(BulkInEndpoint), USBD_TRANSFER_DIRECTION_IN, buffer, 64);
    auto& isoOut = Submit(out.block.Urb());
    auto& isoIn = Submit(in.block.Urb());
    auto& bulkIn = Submit(bulk.Urb());
    // Resubmitting from the completion routine after the unplug fails at once.
    NTSTATUS resubmitted = STATUS_SUCCESS;
    bool once = false;
    isoIn.onComplete = [&](Submission& s) {
        // The refused resubmission completes inside Resubmit and runs this hook again. The flag is
        // set before that happens; without it the hook would resubmit without end.
        if (std::exchange(once, true))
            return;
        Resubmit(s, in.block.Urb());
        resubmitted = s.returned;
    };
    // Three microframes leave all three requests unfinished: the isochronous ones need eight and
    // the bulk one has no data.
    scheduler.RunFor(3 * Microframe);
    const sim::TimeNs unplugged = Now();
    port->Unplug();
    EXPECT_FALSE(port->Plugged());
    scheduler.RunFor(Microframe);

    // The isochronous IN request is left out because its resubmission has already overwritten the
    // recorded result. The other two must carry the exact time of the unplug, although the clock
    // has since moved on by a microframe.
    for (auto* request : {&isoOut, &bulkIn}) {
        EXPECT_TRUE(request->done);
        EXPECT_EQ(request->status, STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(request->completedAt, unplugged);
        EXPECT_TRUE(request->onInterruptThread);
        EXPECT_EQ(request->irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(out.Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(bulk->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(resubmitted, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(in.Iso().Hdr.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_TRUE(device.isoIn.empty());

    uint8_t descriptor[18];
    auto later =
        DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, descriptor, 18);
    // The scheduler does not run after this, so the refusal has to arrive during the submission
    // itself.
    auto& refused = Submit(later.Urb());
    EXPECT_TRUE(refused.done);
    EXPECT_EQ(refused.status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(later->UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(queryPort(), 0u);
}

TEST_F(UsbCancelTest, UnplugAtAChosenMoment) {
    // 64 packets take at least 8 ms, so the transfer is still running when the device goes. Three
    // milliseconds are 24 microframes and the extra 10 microseconds fall short of a 25th, so the
    // unplug must take effect at its own time, not at the next microframe step.
    IsoTransfer transfer(Pipe(IsoInEndpoint), true, std::vector<ULONG>(64, 1024));
    const sim::TimeNs at = Now() + 3 * sim::kMillisecond + 10 * sim::kMicrosecond;
    port->UnplugAt(at);
    auto& request = Submit(transfer.block.Urb());
    RunUntilDone(request);
    EXPECT_EQ(request.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(request.completedAt, at);
}

TEST_F(UsbCancelTest, AnUnpluggedDeviceCanBePluggedInAgain) {
    port->Unplug();
    scheduler.RunFor(Microframe);
    EXPECT_EQ(device.port, nullptr);
    sim::UsbDevicePort* old = port;
    // Storing the new port in the fixture sends later submissions to the new PDO. The old port
    // object is still queried below, so it has to outlive the unplug.
    port = bus->Plug(device);
    ASSERT_NE(port, nullptr);
    EXPECT_NE(port->Pdo(), old->Pdo());
    // One reset from SetUp's plug and one from this one.
    EXPECT_EQ(device.resets, 2u);
    EXPECT_FALSE(old->Plugged());
    EXPECT_EQ(device.configuration, 0) << "a new device starts unconfigured";
    // Selecting again refills the pipe table with handles from the new device; those recorded
    // before the unplug belong to the old one.
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    // Data the device offers now goes to the new port only.
    uint8_t buffer[4] = {};
    auto urb = BulkTransfer(Pipe(BulkInEndpoint), USBD_TRANSFER_DIRECTION_IN, buffer, 4);
    auto& request = Submit(urb.Urb());
    scheduler.RunFor(sim::kMillisecond);
    device.QueueBulkIn(BulkInEndpoint, {7, 7, 7, 7});
    RunUntilDone(request);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_EQ(buffer[0], 7);
}

} // namespace
} // namespace usbtest
