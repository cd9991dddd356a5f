// The queue that carries capture packet lengths to the playback side.
#include "support/KernelTest.h"

#include "usb/FeedbackQueue.h"

#include <usbdlib.h>

#include <vector>

namespace {

// A completed capture transfer with the given packet lengths.
class CaptureUrb {
public:
    // The byte vector starts zeroed and is sized for the URB header plus one descriptor per
    // length, so fields that are not set below, such as the transfer buffer, read as zero.
    explicit CaptureUrb(const std::vector<ULONG>& lengths, USBD_STATUS status = USBD_STATUS_SUCCESS)
        : bytes_(GET_ISO_URB_SIZE(lengths.size())) {
        auto& iso = Urb()->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(bytes_.size());
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.Hdr.Status = status;
        iso.NumberOfPackets = ULONG(lengths.size());
        PUSBD_ISO_PACKET_DESCRIPTOR packets = iso.IsoPacket;
        for (size_t i = 0; i < lengths.size(); ++i) {
            // Offsets lie 1024 bytes apart whatever the lengths are, so a record's total cannot be
            // mistaken for a difference of offsets.
            packets[i].Offset = ULONG(i * 1024);
            packets[i].Length = lengths[i];
        }
    }
    PURB Urb() { return reinterpret_cast<PURB>(bytes_.data()); }

private:
    std::vector<uint8_t> bytes_;
};

class FeedbackQueueTest : public KernelTest {
protected:
    void TearDown() override {
        // The records go back to the pool before the base class runs its own teardown checks.
        queue.Destroy();
        KernelTest::TearDown();
    }
    FeedbackQueue queue;
};

TEST_F(FeedbackQueueTest, RecordsGoOutInOrderAndComeBackForReuse) {
    ASSERT_TRUE(queue.Create(2));
    EXPECT_EQ(queue.Pop(), nullptr);

    CaptureUrb first({48, 48, 56});
    CaptureUrb second({40, 48});
    CaptureUrb third({48});
    ASSERT_TRUE(queue.Push(first.Urb()));
    ASSERT_TRUE(queue.Push(second.Urb()));
    // Both records are ready: the newest lengths are dropped.
    EXPECT_FALSE(queue.Push(third.Urb()));

    Feedback* record = queue.Pop();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->packetCount, 3);
    // The total is the sum of the packet lengths: 48 + 48 + 56 = 152.
    EXPECT_EQ(record->total, 152);
    EXPECT_EQ(record->GetLength(2), 56);
    record = queue.Pop();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->total, 88);
    EXPECT_EQ(queue.Pop(), nullptr);

    // Popped records are free again.
    EXPECT_TRUE(queue.Push(third.Urb()));
    // A total of 48 shows the record was filled afresh and kept nothing of the 152 or 88 bytes it
    // held before.
    EXPECT_EQ(queue.Pop()->total, 48);
}

TEST_F(FeedbackQueueTest, KeepsAtMostFourHundredPacketsAndReadsZeroBeyond) {
    ASSERT_TRUE(queue.Create(2));
    CaptureUrb eighty(std::vector<ULONG>(80, 48));
    ASSERT_TRUE(queue.Push(eighty.Urb()));
    Feedback* record = queue.Pop();
    EXPECT_EQ(record->packetCount, 80);
    EXPECT_EQ(record->total, 80 * 48);
    EXPECT_EQ(record->GetLength(79), 48);
    // 80 is the first index past this record's packets, 399 the last that a full record has, 400
    // the first beyond any record.
    for (ULONG i : {80u, 399u, 400u, 100000u})
        EXPECT_EQ(record->GetLength(i), 0) << i;

    // 420 packets do not make the push fail: the record takes the first 400 and the other 20 are
    // left out.
    CaptureUrb many(std::vector<ULONG>(420, 8));
    ASSERT_TRUE(queue.Push(many.Urb()));
    EXPECT_EQ(queue.Pop()->packetCount, 400);
}

TEST_F(FeedbackQueueTest, FailedOrEmptyTransfersMakeNoRecord) {
    ASSERT_TRUE(queue.Create(2));
    // The lengths are good here, so the status alone causes the refusal.
    CaptureUrb failed({48, 48}, USBD_STATUS_ISOCH_REQUEST_FAILED);
    // The status is success here, but the lengths add up to zero.
    CaptureUrb empty({0, 0, 0});
    EXPECT_FALSE(queue.Push(failed.Urb()));
    EXPECT_FALSE(queue.Push(empty.Urb()));
    EXPECT_FALSE(queue.Push(nullptr));
    EXPECT_EQ(queue.Pop(), nullptr);

    // Neither used up a record.
    CaptureUrb good({48});
    // Two pushes without a Pop between them need both records of Create(2), so a record lost to a
    // refused push would show here.
    EXPECT_TRUE(queue.Push(good.Urb()));
    EXPECT_TRUE(queue.Push(good.Urb()));
}

TEST_F(FeedbackQueueTest, ResetReturnsEveryReadyRecord) {
    ASSERT_TRUE(queue.Create(2));
    CaptureUrb urb({48, 56});
    ASSERT_TRUE(queue.Push(urb.Urb()));
    ASSERT_TRUE(queue.Push(urb.Urb()));
    queue.Reset();
    EXPECT_EQ(queue.Pop(), nullptr);
    // Both records must be free again for these two pushes to succeed.
    EXPECT_TRUE(queue.Push(urb.Urb()));
    EXPECT_TRUE(queue.Push(urb.Urb()));
}

TEST_F(FeedbackQueueTest, WithoutRecordsEveryPushIsRefused) {
    // Failing the second allocation stops Create partway, after its first allocation has already
    // succeeded.
    Verifier().FailNthAllocation(2);
    EXPECT_FALSE(queue.Create(2));
    CaptureUrb urb({48});
    EXPECT_FALSE(queue.Push(urb.Urb()));
    EXPECT_EQ(queue.Pop(), nullptr);
    // A later Create starts over.
    EXPECT_TRUE(queue.Create(2));
    EXPECT_TRUE(queue.Push(urb.Urb()));
}

} // namespace
