// Bulk transfers: OUT in the next microframe, IN as soon as the device has data.
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {
namespace {

// Configuration 1 alone is enough here: the bulk endpoints belong to interface 3, so no streaming
// alternate setting has to be selected first.
class UsbBulkTest : public UsbBusTest {
protected:
    void SetUp() override {
        UsbBusTest::SetUp();
        ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    }
    // The short-transfer flag lets a reply smaller than the buffer, such as 8 bytes into 512,
    // count as a success.
    static constexpr ULONG InFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;
};

TEST_F(UsbBulkTest, OutReachesTheDevice) {
    uint8_t packet[4] = {0x09, 0x90, 0x3C, 0x64};
    auto urb = BulkTransfer(Pipe(BulkOutEndpoint), 0, packet, 4);
    const sim::TimeNs submitted = Now();
    auto& request = Submit(urb.Urb());
    RunUntilDone(request);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_GT(request.completedAt, submitted);
    // Two microframes are 250 microseconds. The bound is exact because completedAt is taken in the
    // completion routine, not after RunUntilDone's last step.
    EXPECT_LE(request.completedAt - submitted, 2 * Microframe);
    ASSERT_EQ(device.bulkOut.size(), 1u);
    EXPECT_EQ(device.bulkOut[0].first, BulkOutEndpoint);
    EXPECT_EQ(device.bulkOut[0].second, (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x64}));
}

TEST_F(UsbBulkTest, InWaitsUntilTheDeviceHasData) {
    uint8_t buffer[512] = {};
    auto urb = BulkTransfer(Pipe(BulkInEndpoint), InFlags, buffer, 512);
    auto& request = Submit(urb.Urb());
    // Ten milliseconds are 80 microframes without data; the request must stay pending through
    // them, not complete with zero bytes.
    scheduler.RunFor(10 * sim::kMillisecond);
    ASSERT_FALSE(request.done);
    const sim::TimeNs ready = Now();
    device.QueueBulkIn(BulkInEndpoint, {0x0B, 0xB0, 0x07, 0x7F, 0x0B, 0xB0, 0x0A, 0x40});
    RunUntilDone(request);
    EXPECT_EQ(request.status, STATUS_SUCCESS);
    EXPECT_GT(request.completedAt, ready);
    EXPECT_LE(request.completedAt - ready, 2 * Microframe);
    // The length went in as 512 and comes back as the 8 bytes received.
    EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, 8u);
    EXPECT_EQ(buffer[3], 0x7F);
    EXPECT_TRUE(request.onInterruptThread);
}

TEST_F(UsbBulkTest, InTransfersOfAPipeTakeTheirTurn) {
    uint8_t first[4], second[4];
    auto a = BulkTransfer(Pipe(BulkInEndpoint), InFlags, first, 4);
    auto b = BulkTransfer(Pipe(BulkInEndpoint), InFlags, second, 4);
    auto& requestA = Submit(a.Urb());
    auto& requestB = Submit(b.Urb());
    // Both requests are already pending, and each queued entry fills exactly one 4-byte buffer, so
    // the contents show which request was served first.
    device.QueueBulkIn(BulkInEndpoint, {1, 1, 1, 1});
    device.QueueBulkIn(BulkInEndpoint, {2, 2, 2, 2});
    RunUntilDone(requestB);
    ASSERT_TRUE(requestA.done);
    EXPECT_LT(requestA.completedAt, requestB.completedAt);
    EXPECT_EQ(first[0], 1);
    EXPECT_EQ(second[0], 2);
}

} // namespace
} // namespace usbtest
