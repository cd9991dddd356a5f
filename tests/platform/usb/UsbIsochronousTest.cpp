// Isochronous streaming: one packet per microframe, two transfers in flight
// per direction resubmitted from their completion routines.
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {
namespace {

// One packet goes out per microframe, so 8 packets span exactly one 1 ms frame. The bus also
// refuses a packet count that is not a multiple of 8, so a new value has to stay one.
constexpr size_t Packets = 8;

// Start queues the transfers of a stream, their completion callbacks keep it going, and
// RunUntilIdle advances the simulated clock until nothing is pending. The tests then compare what
// the port counted with what the fake device saw.
class UsbIsochronousTest : public UsbStreamingTest {
protected:
    // Two transfers of one direction, each resubmitted from its completion
    // routine (after `resubmitDelay` when set) until `limit` completions.
    struct Stream {
        // Owns the URBs and their buffers. Each one sits behind a unique_ptr, so the raw pointer
        // captured by its callback stays valid when the vector grows.
        std::vector<std::unique_ptr<IsoTransfer>> transfers;
        // Not owned. A resubmission reuses the same Submission, so this list keeps its initial
        // length while `completions` goes on counting.
        std::vector<Submission*> submissions;
        uint32_t completions = 0;
        uint32_t limit = 0;
        std::vector<sim::TimeNs> completedAt;
        std::vector<NTSTATUS> statuses;
    };

    // The callbacks hold `stream` by reference, so it must outlive every submission made here. All
    // buffers are built and filled before the first Submit, and the transfers are then queued back
    // to back at one simulated time.
    void Start(Stream& stream, UCHAR endpoint, uint32_t limit, size_t inFlight = 2) {
        stream.limit = limit;
        // Bit 7 of a USB endpoint address is the direction, set for IN.
        const bool in = (endpoint & 0x80) != 0;
        for (size_t i = 0; i < inFlight; ++i) {
            auto transfer = std::make_unique<IsoTransfer>(
                Pipe(endpoint), in, std::vector<ULONG>(Packets, in ? 1024 : 48));
            // Gives each transfer its own byte pattern, modulo 256: the first starts at 0, the
            // second at 100.
            for (size_t b = 0; b < transfer->buffer.size(); ++b)
                transfer->buffer[b] = uint8_t(i * 100 + b);
            stream.transfers.push_back(std::move(transfer));
        }
        for (size_t i = 0; i < inFlight; ++i) {
            IsoTransfer* transfer = stream.transfers[i].get();
            auto& submission = Submit(transfer->block.Urb());
            // The callback is attached after Submit has returned. That works because an accepted
            // transfer stays pending until the clock runs; a URB refused inside Submit would
            // finish without reaching this code.
            submission.onComplete = [this, &stream, transfer](Submission& s) {
                ++stream.completions;
                stream.completedAt.push_back(s.completedAt);
                stream.statuses.push_back(s.status);
                // The check counts one transfer as still in flight. With two in flight and a limit
                // of 40, completions 1 to 38 resubmit, which makes 2 + 38 = 40 transfers. With one
                // in flight and a limit of 10 only 1 + 8 = 9 are made, and a limit of 2 gives a
                // single one. A failed transfer is not sent again.
                if (NT_SUCCESS(s.status) && stream.completions + 1 < stream.limit)
                    Resubmit(s, transfer->block.Urb());
            };
            stream.submissions.push_back(&submission);
        }
    }

    // Advances one microframe at a time and returns as soon as every submission is done. Reaching
    // the limit is not reported, so callers check the completion count themselves. The default of
    // 100 ms leaves ample room for 40 transfers of 1 ms each.
    void RunUntilIdle(Stream& stream, sim::TimeNs limit = 100 * sim::kMillisecond) {
        const sim::TimeNs end = Now() + limit;
        while (Now() < end) {
            bool busy = false;
            for (auto* s : stream.submissions)
                busy = busy || !s->done;
            if (!busy)
                return;
            scheduler.RunFor(Microframe);
        }
    }
};

// An empty or one-element list counts as consecutive, so a test that needs traffic must check the
// size or the completions as well.
bool Consecutive(const std::vector<uint64_t>& microframes) {
    for (size_t i = 1; i < microframes.size(); ++i)
        if (microframes[i] != microframes[i - 1] + 1)
            return false;
    return true;
}

TEST_F(UsbIsochronousTest, TwoTransfersInFlightStreamWithoutAGap) {
    Stream out, in;
    Start(out, IsoOutEndpoint, 40);
    Start(in, IsoInEndpoint, 40);
    // Both streams share one clock, so the IN stream advances during this call too; the next one
    // only finishes what is left of it.
    RunUntilIdle(out);
    RunUntilIdle(in);
    ASSERT_GE(out.completions, 39u);
    ASSERT_GE(in.completions, 39u);

    const auto outFrames = device.IsoOutMicroframes();
    const auto inFrames = device.IsoInMicroframes();
    EXPECT_GE(outFrames.size(), 39 * Packets);
    EXPECT_TRUE(Consecutive(outFrames));
    EXPECT_TRUE(Consecutive(inFrames));
    EXPECT_EQ(port->MissedMicroframes(IsoOutEndpoint), 0u);
    EXPECT_EQ(port->MissedMicroframes(IsoInEndpoint), 0u);
    // The port's own count has to match what the device saw, so a packet lost between the two
    // would show here.
    EXPECT_EQ(port->IsoPacketsDelivered(IsoOutEndpoint), outFrames.size());
    EXPECT_EQ(port->IsoPacketsDelivered(IsoInEndpoint), inFrames.size());
    // A transfer of 8 packets completes every millisecond.
    for (size_t i = 1; i < in.completedAt.size(); ++i)
        EXPECT_EQ(in.completedAt[i] - in.completedAt[i - 1], Packets * Microframe);
    for (auto status : in.statuses)
        EXPECT_EQ(status, STATUS_SUCCESS);
}

TEST_F(UsbIsochronousTest, OutPacketLengthsComeFromTheOffsets) {
    // Laid end to end these packets start at 0, 44, 88, 136, 136, 176, 220 and 264, 312 bytes in
    // all. A packet's length is the distance to the next offset, or to the end of the buffer for
    // the last one.
    const std::vector<ULONG> lengths = {44, 44, 48, 0, 40, 44, 44, 48};
    IsoTransfer transfer(Pipe(IsoOutEndpoint), false, lengths);
    for (size_t b = 0; b < transfer.buffer.size(); ++b)
        transfer.buffer[b] = uint8_t(b);
    // What the driver writes in the Length fields of an OUT transfer is not used.
    for (size_t i = 0; i < lengths.size(); ++i)
        transfer.Packet(i).Length = 7;
    ASSERT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS);
    ASSERT_EQ(device.isoOut.size(), lengths.size());
    ULONG offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        const auto& packet = device.isoOut[i];
        EXPECT_EQ(packet.endpoint, IsoOutEndpoint);
        // The empty packet 3 still takes up a microframe of its own, so the numbering has no hole
        // there.
        EXPECT_EQ(packet.microframe, device.isoOut[0].microframe + i);
        ASSERT_EQ(packet.data.size(), lengths[i]) << i;
        if (!packet.data.empty()) {
            // The buffer holds its own index modulo 256, so the first byte tells where the packet
            // was read from. The last packet, at offset 264, starts with 8.
            EXPECT_EQ(packet.data[0], uint8_t(offset));
        }
        offset += lengths[i];
        EXPECT_EQ(transfer.Packet(i).Status, USBD_STATUS_SUCCESS);
    }
    // StartFrame counts frames of 1 ms, not microframes: a start in microframe 17 is reported as
    // frame 2.
    EXPECT_EQ(transfer.Iso().StartFrame, ULONG(device.isoOut[0].microframe / 8));
}

TEST_F(UsbIsochronousTest, InPacketsAreAskedOnceTheirMicroframesHavePassed) {
    // Less than the 1024 bytes reserved per packet, so the test can tell the received length from
    // the reserved one.
    device.isoInPacketBytes = 96;
    IsoTransfer transfer(Pipe(IsoInEndpoint), true, std::vector<ULONG>(Packets, 1024));
    auto& request = Submit(transfer.block.Urb());
    scheduler.RunFor(2 * Microframe);
    EXPECT_TRUE(device.isoIn.empty()) << "nothing is asked before the transfer ends";
    RunUntilDone(request);
    ASSERT_EQ(request.status, STATUS_SUCCESS);
    ASSERT_EQ(device.isoIn.size(), Packets);
    const uint64_t first = device.isoIn[0].microframe;
    // The transfer ends with its last microframe, and completes then.
    EXPECT_EQ(request.completedAt, sim::TimeNs(first + Packets) * Microframe);
    for (size_t i = 0; i < Packets; ++i) {
        EXPECT_EQ(device.isoIn[i].microframe, first + i);
        EXPECT_EQ(transfer.Packet(i).Length, 96u);
        EXPECT_EQ(transfer.Packet(i).Status, USBD_STATUS_SUCCESS);
        // Short packets are not packed together: each stays at its own offset, so byte 5 of packet
        // 2 is at 2053 although only 96 bytes arrived per packet.
        EXPECT_EQ(transfer.buffer[1024 * i + 5], FakeUsbFunction::IsoInByte(first + i, 5));
    }
    EXPECT_EQ(transfer.Iso().ErrorCount, 0u);
}

TEST_F(UsbIsochronousTest, AnIdlePipeStartsAtTheNextMicroframe) {
    scheduler.RunFor(Microframe / 3); // somewhere inside a microframe
    // The division rounds down to the microframe in progress. That one has already begun, so if it
    // is number 10 the first packet goes out in 11.
    const uint64_t current = uint64_t(Now() / Microframe);
    IsoTransfer transfer(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    auto& request = Submit(transfer.block.Urb());
    EXPECT_EQ(request.returned, STATUS_PENDING);
    RunUntilDone(request);
    ASSERT_FALSE(device.isoOut.empty());
    EXPECT_EQ(device.isoOut[0].microframe, current + 1);
}

TEST_F(UsbIsochronousTest, OutDataIsReadWhenTheTransferStarts) {
    IsoTransfer first(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    IsoTransfer second(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    std::fill(second.buffer.begin(), second.buffer.end(), 0x11);
    auto& a = Submit(first.block.Urb());
    auto& b = Submit(second.block.Urb());
    // The second transfer is queued behind the first: its bytes can still change.
    scheduler.RunFor(4 * Microframe);
    // Four microframes in, the first transfer still has packets to send, so the second has not
    // started and this value must be the one sent.
    std::fill(second.buffer.begin(), second.buffer.end(), 0x22);
    RunUntilDone(a);
    // Now it is on the wire: a late change does not reach the device.
    scheduler.RunFor(Microframe);
    std::fill(second.buffer.begin(), second.buffer.end(), 0x33);
    RunUntilDone(b);
    ASSERT_EQ(device.isoOut.size(), 2 * Packets);
    // Packets 0 to 7 belong to the first transfer, so only the second half of the list is checked.
    for (size_t i = Packets; i < 2 * Packets; ++i)
        EXPECT_EQ(device.isoOut[i].data[0], 0x22) << i;
}

TEST_F(UsbIsochronousTest, ALateResubmissionLeavesAGapTheDeviceSees) {
    Stream out;
    Start(out, IsoOutEndpoint, 10, 1); // one transfer: each resubmission is too late
    RunUntilIdle(out);
    const auto frames = device.IsoOutMicroframes();
    ASSERT_GE(frames.size(), 2 * Packets);
    // Resubmitted as its last microframe ends: the next microframe is already
    // beginning, so one is skipped.
    EXPECT_EQ(frames[Packets], frames[Packets - 1] + 2);
    // Each resubmission costs one microframe and the first submission costs none: 9 completions
    // mean 8 missed.
    EXPECT_EQ(port->MissedMicroframes(IsoOutEndpoint), uint64_t(out.completions - 1));
}

TEST_F(UsbIsochronousTest, ATransferQueuedInTimeStartsRightAfterThePreviousOne) {
    IsoTransfer first(Pipe(IsoInEndpoint), true, std::vector<ULONG>(Packets, 1024));
    IsoTransfer second(Pipe(IsoInEndpoint), true, std::vector<ULONG>(Packets, 1024));
    auto& a = Submit(first.block.Urb());
    // Five of the eight microframes leave the second transfer time to be queued before the first
    // one ends.
    scheduler.RunFor(5 * Microframe); // the first is on the wire
    auto& b = Submit(second.block.Urb());
    RunUntilDone(b);
    ASSERT_TRUE(a.done);
    ASSERT_EQ(device.isoIn.size(), 2 * Packets);
    EXPECT_TRUE(Consecutive(device.IsoInMicroframes()));
    EXPECT_EQ(b.completedAt - a.completedAt, Packets * Microframe);
}

TEST_F(UsbIsochronousTest, AnExplicitStartFrameIsHonoured) {
    scheduler.RunFor(3 * sim::kMillisecond);
    // Five frames ahead, so the frame is still to come when the URB arrives. If the clock stood at
    // exactly 3 ms this would be frame 8, and the first packet would go out in microframe 64.
    const ULONG frame = ULONG(Now() / sim::kMillisecond) + 5;
    IsoTransfer transfer(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    // Assigning the flags outright leaves USBD_START_ISO_TRANSFER_ASAP unset, so the bus takes
    // StartFrame as given instead of choosing one.
    transfer.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    transfer.Iso().StartFrame = frame;
    ASSERT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(device.isoOut[0].microframe, uint64_t(frame) * 8);

    IsoTransfer past(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    past.Iso().TransferFlags = USBD_TRANSFER_DIRECTION_OUT;
    // The transfer above has already run in `frame`, so the frame before it has passed. The
    // refusal comes inside Submit, without the clock moving.
    past.Iso().StartFrame = frame - 1;
    auto& request = Submit(past.block.Urb());
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(past.Iso().Hdr.Status, USBD_STATUS_BAD_START_FRAME);
}

TEST_F(UsbIsochronousTest, PipeResetStartsANewStream) {
    Stream out;
    Start(out, IsoOutEndpoint, 2, 1);
    RunUntilIdle(out);
    // Ten idle milliseconds are 80 microframes, a gap that must not be charged to the stream begun
    // after the reset.
    scheduler.RunFor(10 * sim::kMillisecond);
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(IsoOutEndpoint));
    ASSERT_EQ(Run(reset.Urb()), STATUS_SUCCESS);
    // Read after the reset, so the comparison below covers only what the new transfer adds.
    const uint64_t missed = port->MissedMicroframes(IsoOutEndpoint);
    IsoTransfer transfer(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    ASSERT_EQ(Run(transfer.block.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(port->MissedMicroframes(IsoOutEndpoint), missed);
}

} // namespace
} // namespace usbtest
