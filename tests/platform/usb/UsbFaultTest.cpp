// Fault injection and the bus's counters.
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {
namespace {

// Arms faults on the port and then sends ordinary URBs, checking both what the driver gets back
// and what the device saw. A fault names its target by a match or an endpoint and is used up by
// the traffic it hits, so it has to be armed before the request, and the order of requests within
// a test matters. The streaming base class has already selected the configuration and the
// alternate settings, so the pipes are open when a test begins. SetCur sends a small class request
// and keeps its USBD status for the test to read.
class UsbFaultTest : public UsbStreamingTest {
protected:
    NTSTATUS SetCur(USHORT value, USHORT index) {
        uint8_t data[4] = {};
        auto urb = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, value, index, data, 4);
        const NTSTATUS status = Run(urb.Urb());
        lastUsbdStatus = urb->UrbHeader.Status;
        return status;
    }
    USBD_STATUS lastUsbdStatus = 0;
};

TEST_F(UsbFaultTest, FailsTheNextMatchingRequestsOnly) {
    // Fields that are not set do not narrow the match. These three pick class requests to an
    // interface with request 1 and value 0x0100, whatever their index.
    sim::UsbRequestMatch match;
    match.function = URB_FUNCTION_CLASS_INTERFACE;
    match.bRequest = 0x01;
    match.wValue = 0x0100;
    // The last argument is how many matching requests fail. The call with 0x0201 below does not
    // match and so uses up none of the two.
    port->FailRequests(match, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 2);

    EXPECT_EQ(SetCur(0x0201, 0x0A00), STATUS_SUCCESS) << "other setup fields";
    EXPECT_EQ(SetCur(0x0100, 0x2900), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastUsbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(SetCur(0x0100, 0x2900), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(SetCur(0x0100, 0x2900), STATUS_SUCCESS) << "only the next two";
    // A failed request never reached the device.
    EXPECT_EQ(device.ControlsWithRequest(0x21, 0x01).size(), 2u);
}

TEST_F(UsbFaultTest, FailsAnIsochronousTransferWithoutTouchingTheWire) {
    sim::UsbRequestMatch match;
    match.function = URB_FUNCTION_ISOCH_TRANSFER;
    match.endpointAddress = IsoInEndpoint;
    port->FailRequests(match, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_NOT_CONNECTED);
    IsoTransfer transfer(Pipe(IsoInEndpoint), true, std::vector<ULONG>(8, 1024));
    EXPECT_EQ(Run(transfer.block.Urb()), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(transfer.Iso().Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    // The error is written to the packets as well as to the header, and a packet that asked for
    // 1024 bytes reports 0, so a driver reading packet by packet finds no data either.
    EXPECT_EQ(transfer.Packet(0).Status, USBD_STATUS_DEV_NOT_RESPONDING);
    EXPECT_EQ(transfer.Packet(0).Length, 0u);
    EXPECT_TRUE(device.isoIn.empty());
}

TEST_F(UsbFaultTest, DelaysARequestAndWhatQueuesBehindIt) {
    sim::UsbRequestMatch match;
    match.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    // The match covers just the descriptor request. The class request is late because both share
    // the default pipe, where the delayed one is ahead of it.
    port->DelayRequests(match, 3 * sim::kMillisecond);
    uint8_t a[18], b[4];
    auto slow = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, a, 18);
    device.classReplies[{0x01, 0x0100, 0x2900}] = {1, 2, 3, 4};
    auto next = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x01, 0x0100,
                             0x2900, b, 4);
    const sim::TimeNs submitted = Now();
    auto& first = Submit(slow.Urb());
    auto& second = Submit(next.Urb());
    RunUntilDone(second);
    ASSERT_TRUE(first.done);
    EXPECT_GE(first.completedAt - submitted, 3 * sim::kMillisecond);
    EXPECT_GT(second.completedAt, first.completedAt);
    EXPECT_EQ(second.status, STATUS_SUCCESS);
}

TEST_F(UsbFaultTest, TruncatesOrCorruptsADescriptorAnswer) {
    sim::UsbRequestMatch deviceDescriptor;
    deviceDescriptor.function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    deviceDescriptor.wValue = 0x0100;
    // Both faults hit the same answer: it is cut from 18 to 8 bytes, and the byte at offset 1
    // becomes the configuration type. Offset 1 lies within the 8 bytes that remain, so the driver
    // gets to see it.
    port->TruncateReplies(deviceDescriptor, 8);
    port->CorruptReplies(deviceDescriptor, 1, USB_CONFIGURATION_DESCRIPTOR_TYPE);

    uint8_t buffer[18] = {};
    auto urb = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, buffer, 18);
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, 8u);
    EXPECT_EQ(buffer[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);

    // The same request again shows that each fault was good for one answer: the full 18 bytes and
    // the right type are back.
    auto again = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, buffer, 18);
    ASSERT_EQ(Run(again.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(again->UrbControlDescriptorRequest.TransferBufferLength, 18u);
    EXPECT_EQ(buffer[1], USB_DEVICE_DESCRIPTOR_TYPE);
}

TEST_F(UsbFaultTest, RewritesABulkAnswer) {
    sim::UsbRequestMatch match;
    match.endpointAddress = BulkInEndpoint;
    // The callback may change the length too. Four queued bytes plus the appended one make the 5
    // that the URB reports, and the 64-byte buffer has room for them.
    port->RewriteReplies(match, [](std::vector<uint8_t>& data) { data.push_back(0x99); });
    device.QueueBulkIn(BulkInEndpoint, {0x09, 0x90, 0x3C, 0x64});
    uint8_t buffer[64] = {};
    auto urb = BulkTransfer(Pipe(BulkInEndpoint), USBD_TRANSFER_DIRECTION_IN, buffer, 64);
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 5u);
    EXPECT_EQ(buffer[4], 0x99);
}

TEST_F(UsbFaultTest, DroppedOutPacketsNeverReachTheDevice) {
    port->DropIsoPackets(IsoOutEndpoint, 3);
    IsoTransfer transfer(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(8, 48));
    ASSERT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(transfer.Iso().Hdr.Status, USBD_STATUS_SUCCESS);
    const auto frames = device.IsoOutMicroframes();
    ASSERT_EQ(frames.size(), 5u);
    // StartFrame counts frames of 1 ms and the device logs microframes, eight to a frame. With
    // packets 0 to 2 dropped, the earliest one that can arrive is at first + 3.
    const uint64_t first = uint64_t(transfer.Iso().StartFrame) * 8;
    EXPECT_GE(frames[0], first + 3);
    EXPECT_EQ(port->IsoPacketsDelivered(IsoOutEndpoint), 5u);
    // The rest of the transfer in one call.
    ASSERT_EQ(device.isoTransfers.size(), 1u);
    EXPECT_EQ(device.isoTransfers[0].firstMicroframe, frames[0]);
    EXPECT_EQ(device.isoTransfers[0].packets, 5u);
}

TEST_F(UsbFaultTest, DropsBeyondOneTransferTakeTheFirstPacketsOfTheNext) {
    // More than one transfer can use up: the first takes 8 of the 10 drops and the remaining 2
    // carry over to the next.
    port->DropIsoPackets(IsoOutEndpoint, 10);
    IsoTransfer lost(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(8, 48));
    ASSERT_EQ(Run(lost.block.Urb()), STATUS_SUCCESS);
    EXPECT_TRUE(device.isoTransfers.empty()) << "a transfer wholly dropped reaches nothing";
    IsoTransfer next(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(8, 48));
    // Marks the start of each 48-byte packet with its number, so the first data byte to arrive
    // tells which packet it was. A 2 means that packets 0 and 1 are the lost ones.
    for (size_t i = 0; i < 8; ++i)
        next.buffer[48 * i] = uint8_t(i);
    ASSERT_EQ(Run(next.block.Urb()), STATUS_SUCCESS);
    ASSERT_EQ(device.isoOut.size(), 6u);
    EXPECT_EQ(device.isoOut[0].data[0], 2) << "its first two packets dropped";
    EXPECT_EQ(device.isoOut[0].microframe, uint64_t(next.Iso().StartFrame) * 8 + 2);
    ASSERT_EQ(device.isoTransfers.size(), 1u);
    EXPECT_EQ(device.isoTransfers[0].packets, 6u);
    EXPECT_EQ(port->IsoPacketsDelivered(IsoOutEndpoint), 6u);
}

TEST_F(UsbFaultTest, DroppedInPacketsArriveAsErrors) {
    // An IN drop happens after the device has sent, so the device logs all 8 packets while 6 are
    // delivered. Dropped OUT packets do not show up in the device's log.
    port->DropIsoPackets(IsoInEndpoint, 2);
    IsoTransfer transfer(Pipe(IsoInEndpoint), true, std::vector<ULONG>(8, 1024));
    ASSERT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(transfer.Iso().ErrorCount, 2u);
    for (size_t i = 0; i < 8; ++i) {
        // Lost packets carry an error and length 0. The others report the 48 bytes that came, not
        // the 1024 there was room for.
        EXPECT_EQ(transfer.Packet(i).Status, i < 2 ? USBD_STATUS_XACT_ERROR : USBD_STATUS_SUCCESS);
        EXPECT_EQ(transfer.Packet(i).Length, i < 2 ? 0u : 48u);
    }
    EXPECT_EQ(transfer.buffer[0], 0) << "a lost packet leaves the buffer alone";
    EXPECT_EQ(port->IsoPacketsDelivered(IsoInEndpoint), 6u);
    // The device still sent the lost ones, then the rest in one call.
    ASSERT_EQ(device.isoIn.size(), 8u);
    ASSERT_EQ(device.isoTransfers.size(), 1u);
    EXPECT_EQ(device.isoTransfers[0].firstMicroframe, device.isoIn[2].microframe);
    EXPECT_EQ(device.isoTransfers[0].packets, 6u);

    // Every packet lost: the transfer fails.
    port->DropIsoPackets(IsoInEndpoint, 8);
    IsoTransfer lost(Pipe(IsoInEndpoint), true, std::vector<ULONG>(8, 1024));
    // Unlike an OUT transfer, which succeeds even when wholly dropped, an IN transfer with no good
    // packet fails as a whole. With two of eight lost it still succeeded above.
    EXPECT_EQ(Run(lost.block.Urb()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lost.Iso().Hdr.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
}

TEST_F(UsbFaultTest, CountsUrbsPerFunctionRefusedOnesIncluded) {
    // The fixture has made these selections before the test body starts: one configuration and two
    // alternate settings.
    const uint64_t selects = port->UrbsSeen(URB_FUNCTION_SELECT_INTERFACE);
    EXPECT_EQ(selects, 2u);
    EXPECT_EQ(port->UrbsSeen(URB_FUNCTION_SELECT_CONFIGURATION), 1u);
    // Twelve packets do not fill whole frames of eight microframes, so this transfer is refused.
    // The counter still takes it in, which makes 2 together with the good one.
    IsoTransfer bad(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(12, 48));
    Submit(bad.block.Urb());
    IsoTransfer good(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(8, 48));
    Run(good.block.Urb());
    EXPECT_EQ(port->UrbsSeen(URB_FUNCTION_ISOCH_TRANSFER), 2u);
    EXPECT_EQ(port->UrbsSeen(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER), 0u);
}

} // namespace
} // namespace usbtest
