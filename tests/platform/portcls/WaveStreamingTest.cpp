// Data through running wave-cyclic pins: the client's queue against the
// cyclic buffer as the position moves, pauses, restarts and closes.
#include "WaveCyclicFixture.h"

#include <cstring>

namespace {

using ::PrintTo;

// One row serves either flow test. The two numbers belong together: how far the position moves in
// a period decides how much silence is played, or how much of the recording is skipped, before the
// first frame that counts.
struct FlowCase {
    const char* what;
    ULONG positionStep; // 0: the wave driver's half rule
    ULONG leadBytes;    // render: silence played first; capture: bytes never read
};

class RenderFlowTest : public WaveCyclicTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(RenderFlowTest, EveryFrameWrittenIsPlayedOnceInOrderAfterSilence) {
    const FlowCase& c = GetParam();
    observations_.positionStep = c.positionStep;
    auto client = Open(kRenderPin, 3 * kHalfBytes); // not a whole number of buffers
    const std::vector<uint32_t> frames = Counting(1, 1000);
    // One half is queued before RUN, so the first move finds client data. Write takes and returns
    // bytes, while `written` counts frames.
    size_t written = client->Write(frames.data(), kHalfBytes) / kFrameBytes;
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    int periods = 0;
    // Each pass offers the whole remainder and lets Write take what fits; a full queue gives a
    // short count, and the next pass goes on from there. The periods are counted for the port's
    // total at the end.
    while (written < frames.size()) {
        written += client->Write(frames.data() + written, (frames.size() - written) * kFrameBytes) /
                   kFrameBytes;
        RunPeriods(1);
        ++periods;
    }
    // Long enough to drain everything at the slowest step: at a quarter of a buffer a period,
    // twelve periods move three buffers, more than the one and a half in a full queue plus the one
    // buffer of lead.
    RunPeriods(12);
    periods += 12;
    client->SetState(KSSTATE_STOP);
    const std::vector<uint32_t> played = Played();
    const size_t lead = c.leadBytes / kFrameBytes;
    // Strictly greater, so that some silence follows the client's last frame. It is an assertion
    // because the ranges below would run past the end of a shorter vector.
    ASSERT_GT(played.size(), lead + frames.size()) << c.what;
    EXPECT_EQ(std::vector<uint32_t>(played.begin(), played.begin() + lead),
              std::vector<uint32_t>(lead, 0))
        << c.what << ": silence first";
    EXPECT_EQ(std::vector<uint32_t>(played.begin() + lead, played.begin() + lead + frames.size()),
              frames)
        << c.what;
    EXPECT_EQ(std::vector<uint32_t>(played.begin() + lead + frames.size(), played.end()),
              std::vector<uint32_t>(played.size() - lead - frames.size(), 0))
        << c.what << ": silence once the queue ran dry";
    // Silence does not count as moved, so the total is exactly the 1000 frames however long the
    // stream ran on.
    EXPECT_EQ(client->BytesMoved(), frames.size() * kFrameBytes);
    // Whatever the port moved beyond the client's frames was silence.
    const ULONG perPeriod = c.positionStep ? c.positionStep : kHalfBytes;
    // Under the half rule the first period reports position 0, where the stream began, and moves
    // nothing: 20 periods move 19 halves. With a fixed step the first period already moves one
    // step, so 20 periods move 20 steps.
    const uint64_t portMoved = uint64_t(c.positionStep ? periods : periods - 1) * perPeriod;
    EXPECT_EQ(client->BytesMoved() + client->BytesMissed(), portMoved) << c.what;
}

// Three eighths does not divide the buffer: the position goes 3/8, 6/8, then 1/8, so a single move
// has to run across the buffer's end. A quarter moves less than a half at a time.
INSTANTIATE_TEST_SUITE_P(Framework, RenderFlowTest,
                         ::testing::Values(FlowCase{"half a buffer a period", 0, kHalfBytes},
                                           FlowCase{"three eighths of a buffer a period",
                                                    3 * kBufferBytes / 8, kBufferBytes},
                                           FlowCase{"a quarter of a buffer a period",
                                                    kBufferBytes / 4, kBufferBytes}));

class CaptureFlowTest : public WaveCyclicTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(CaptureFlowTest, EveryFrameRecordedAfterTheStartIsReadOnceInOrder) {
    const FlowCase& c = GetParam();
    observations_.positionStep = c.positionStep;
    auto client = Open(kCapturePin, 3 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    std::vector<uint32_t> read;
    for (int period = 0; period < 40; ++period) {
        RunPeriods(1);
        // Sized to all that is queued, so each period empties the queue. That is why no byte may
        // be missed below, although the queue holds just three halves.
        std::vector<uint32_t> frames(client->Queued() / kFrameBytes);
        EXPECT_EQ(client->Read(frames.data(), frames.size() * kFrameBytes),
                  frames.size() * kFrameBytes);
        read.insert(read.end(), frames.begin(), frames.end());
    }
    client->SetState(KSSTATE_STOP);
    // Recorded frames are numbered from 1. A half is 64 frames, so under the half rule, where the
    // first half is never read, the first frame expected is 65; with the fixed step it is 1.
    const uint32_t first = c.leadBytes / kFrameBytes + 1;
    // `nextCaptured` is the number the next recorded frame will get, so the difference counts the
    // frames from `first` up to the last one recorded. A gap, a repeat or a swap would break the
    // sequence.
    EXPECT_EQ(read, Counting(first, observations_.nextCaptured - first)) << c.what;
    EXPECT_EQ(client->BytesMissed(), 0u) << c.what;
    EXPECT_EQ(client->BytesMoved(), read.size() * kFrameBytes) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Framework, CaptureFlowTest,
                         ::testing::Values(FlowCase{"half a buffer a period", 0, kHalfBytes},
                                           FlowCase{"three eighths of a buffer a period",
                                                    3 * kBufferBytes / 8, 0}));

TEST_F(WaveCyclicTest, APositionWrappingToZeroMovesTheBuffersSecondHalf) {
    auto client = Open(kRenderPin);
    const std::vector<uint32_t> frames = Counting(1, 4 * kHalfBytes / kFrameBytes);
    ASSERT_EQ(client->Write(frames.data(), 4 * kHalfBytes), 4 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Position 0 has two meanings here. In period 1 it equals the starting point and nothing
    // moves; in periods 3 and 5 it follows kHalfBytes, so the distance round the buffer is one
    // half and the second half has to move.
    const ULONG expected[] = {0, kHalfBytes, 0, kHalfBytes, 0};
    const uint64_t moved[] = {0, kHalfBytes, 2 * kHalfBytes, 3 * kHalfBytes, 4 * kHalfBytes};
    for (size_t period = 0; period < std::size(expected); ++period) {
        RunPeriods(1);
        EXPECT_EQ(client->Position(), expected[period]) << "period " << period + 1;
        EXPECT_EQ(client->BytesMoved(), moved[period]) << "period " << period + 1;
    }
    EXPECT_EQ(client->BytesMissed(), 0u);
}

TEST_F(WaveCyclicTest, AnEmptyRenderQueuePlaysSilenceCountedAsMissed) {
    auto client = Open(kRenderPin);
    ASSERT_EQ(client->Write(Counting(1, 10).data(), 10 * kFrameBytes), 10 * kFrameBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // The first of the five periods moves nothing, which leaves four halves for the port to fill:
    // ten frames from the client and silence for the rest.
    RunPeriods(5);
    EXPECT_EQ(client->BytesMoved(), 10 * kFrameBytes);
    EXPECT_EQ(client->BytesMissed(), 4 * kHalfBytes - 10 * kFrameBytes);
    EXPECT_EQ(client->Queued(), 0u);
}

TEST_F(WaveCyclicTest, AFullCaptureQueueKeepsTheOldestFramesAndCountsTheRestAsMissed) {
    // More than one half but less than two: the first half of 64 frames fits, the second finds
    // room for 11, and the third finds none.
    const size_t capacity = 75 * kFrameBytes;
    auto client = Open(kCapturePin, capacity);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(4); // three halves reach the port
    EXPECT_EQ(client->Queued(), capacity);
    EXPECT_EQ(client->BytesMoved(), capacity);
    EXPECT_EQ(client->BytesMissed(), 3 * kHalfBytes - capacity);
    std::vector<uint32_t> frames(100);
    // Asks for more than is queued and gets the 75 frames that are there; the vector is then cut
    // to that length before it is compared.
    EXPECT_EQ(client->Read(frames.data(), 100 * kFrameBytes), capacity);
    frames.resize(75);
    // The sequence starts at frame 65, as the first half recorded is not read, and runs on
    // unbroken to 139. A queue that dropped old frames to make room would start later.
    EXPECT_EQ(frames, Counting(kHalfBytes / kFrameBytes + 1, 75));
    // A partial frame is never taken.
    EXPECT_EQ(client->Read(frames.data(), kFrameBytes - 1), 0u);
}

TEST_F(WaveCyclicTest, AClientQueueTakesAndGivesWholeFramesOnly) {
    // Room for ten frames and two bytes that no whole frame can use. After the first write takes
    // three frames, seven more fit, and the capacity is still reported as it was asked for, not
    // rounded down.
    auto client = Open(kRenderPin, 10 * kFrameBytes + 2);
    const std::vector<uint32_t> frames = Counting(1, 20);
    EXPECT_EQ(client->Write(frames.data(), 3 * kFrameBytes + 3), 3 * kFrameBytes);
    EXPECT_EQ(client->Write(frames.data(), 20 * kFrameBytes), 7 * kFrameBytes) << "full";
    EXPECT_EQ(client->Queued(), 10 * kFrameBytes);
    EXPECT_EQ(client->QueueCapacity(), 10 * kFrameBytes + 2);
    // A queue of no bytes is refused. The one stream left alive is that of the render client
    // above.
    Open(kCapturePin, 0, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(observations_.streamsAlive, 1) << "the refused client's pin is closed again";
}

TEST_F(WaveCyclicTest, APausedStreamMovesNothingAndARestartBeginsWithSilence) {
    auto client = Open(kRenderPin);
    const std::vector<uint32_t> frames = Counting(1, 3 * kHalfBytes / kFrameBytes);
    client->Write(frames.data(), 3 * kHalfBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3); // two halves played, the position back at 0
    ASSERT_EQ(client->SetState(KSSTATE_PAUSE), STATUS_SUCCESS);
    const uint64_t moved = client->BytesMoved();
    // The moves before the pause have signalled this event. Without the reset the poll below would
    // see that old signal instead of showing that the paused stream gave none.
    KeClearEvent(client->DataMoved());
    RunPeriods(3); // the paused stream still notifies, from where it stopped
    EXPECT_EQ(client->BytesMoved(), moved);
    EXPECT_EQ(client->BytesMissed(), 0u);
    // A timeout of zero makes the wait return at once, so it tests the event without blocking.
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(client->DataMoved(), Executive, KernelMode, FALSE, &poll),
              STATUS_TIMEOUT);
    // Out of STOP the half played first holds silence, not what it held before.
    ASSERT_EQ(client->SetState(KSSTATE_STOP), STATUS_SUCCESS);
    // Drops what was recorded before the stop, so the comparison covers the restarted stream
    // alone.
    observations_.played.clear();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(2);
    std::vector<uint32_t> expected(kHalfBytes / kFrameBytes, 0);
    // Frames 129 to 192, the half still queued when the stream was paused. The client queue keeps
    // its unplayed frames through STOP; it is the cyclic buffer that starts again from silence.
    const std::vector<uint32_t> third = Counting(2 * kHalfBytes / kFrameBytes + 1, 64);
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(Played(), expected);
}

TEST_F(WaveCyclicTest, APositionOutsideTheBufferMovesNothing) {
    auto client = Open(kRenderPin);
    client->Write(Counting(1, 64).data(), 64 * kFrameBytes);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    // Valid offsets end at kBufferBytes - 1, so this is the first one outside. Such a position
    // must not be taken as a wrap to 0: neither client data nor silence is counted, and the
    // client's position stays where it was.
    observations_.reportedPosition = kBufferBytes;
    RunPeriods(3);
    EXPECT_EQ(client->BytesMoved() + client->BytesMissed(), 0u);
    EXPECT_EQ(client->Position(), 0u);
}

TEST_F(WaveCyclicTest, AClientRefillingOnEachMoveMissesNothing) {
    auto client = Open(kRenderPin, 2 * kHalfBytes);
    uint32_t next = 1;
    // Fills the queue frame by frame until another whole frame no longer fits. An ASSERT inside a
    // lambda leaves the lambda and not the test.
    auto refill = [&] {
        while (client->Queued() + kFrameBytes <= client->QueueCapacity()) {
            ASSERT_EQ(client->Write(&next, kFrameBytes), kFrameBytes);
            ++next;
        }
    };
    refill();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    StartEngine(1);
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 1,000,000 units are 100 ms, the longest
    // wait for any one move.
    timeout.QuadPart = -100 * 10000;
    for (int move = 0; move < 50; ++move) {
        ASSERT_EQ(
            KeWaitForSingleObject(client->DataMoved(), Executive, KernelMode, FALSE, &timeout),
            STATUS_SUCCESS);
        refill();
    }
    // The engine runs from a timer here, so it is stopped before the counters are read; a further
    // period would take the total past the 50 halves waited for.
    KeCancelTimer(&engineTimer_);
    EXPECT_EQ(client->BytesMoved(), 50u * kHalfBytes);
    EXPECT_EQ(client->BytesMissed(), 0u);
}

TEST_F(WaveCyclicTest, TheStreamKeepsThePortsCopyOfTheFormat) {
    // Kept on the heap so that the caller's copy can be destroyed while the stream still runs.
    auto format = std::make_unique<KSDATAFORMAT_WAVEFORMATEX>(PcmFormat());
    NTSTATUS status = STATUS_PENDING;
    auto client =
        sim::WaveClient::Open(waveLink_, kRenderPin, format->DataFormat, kHalfBytes, &status);
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(observations_.newStreams.size(), 1u);
    EXPECT_NE(observations_.newStreams[0].format, &format->DataFormat);
    // Overwritten before it is freed, so a stream still reading the caller's memory would find
    // 0xCCCCCCCC as the size and not pass by luck on bytes left intact.
    std::memset(format.get(), 0xCC, sizeof(*format));
    format.reset();
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3);
    ASSERT_EQ(observations_.formatsSeen.size(), 3u);
    for (const KSDATAFORMAT& seenFormat : observations_.formatsSeen) {
        // 64 bytes of KSDATAFORMAT followed by the 18 of WAVEFORMATEX.
        EXPECT_EQ(seenFormat.FormatSize, 82u);
        EXPECT_EQ(seenFormat.MajorFormat, KSDATAFORMAT_TYPE_AUDIO);
    }
}

TEST_F(WaveCyclicTest, ClosingARunningPinStopsItsStreamAndLetsEverythingGo) {
    auto render = Open(kRenderPin);
    auto capture = Open(kCapturePin);
    ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    RunPeriods(3);
    render.reset();
    // A pin passes through each state between the old and the new one: three steps up to RUN, and
    // the same path back down when the client is closed without a SetState of its own.
    EXPECT_EQ(observations_.states[kRenderPin],
              (std::vector{KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN, KSSTATE_PAUSE,
                           KSSTATE_ACQUIRE, KSSTATE_STOP}));
    EXPECT_EQ(observations_.streamsAlive, 1);
    RunPeriods(2); // the capture stream carries on
    // Five periods have run since the capture pin started, and the first moved nothing.
    EXPECT_EQ(capture->BytesMoved(), 4u * kHalfBytes);
    capture.reset();
    EXPECT_EQ(observations_.streamsAlive, 0);
    // With both pins closed, a further period must find no stream to call.
    RunPeriods(1);
    // The fixture's leak check finds every pin, queue and format copy freed.
}

TEST_F(WaveCyclicTest, AnOpenPinKeepsItsStreamThroughAStopOfTheDevice) {
    auto client = Open(kRenderPin);
    ASSERT_EQ(client->SetState(KSSTATE_RUN), STATUS_SUCCESS);
    ASSERT_EQ(SendIrp(fdo_, IRP_MJ_PNP, IRP_MN_STOP_DEVICE, [](PIRP, PIO_STACK_LOCATION) {}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(observations_.miniportsAlive, 1) << "the stream holds its miniport";
    // The periods run on after the device has stopped, while the open pin is what keeps the stream
    // and its miniport alive. Closing the client releases both.
    RunPeriods(2);
    client.reset();
    EXPECT_EQ(observations_.streamsAlive, 0);
    EXPECT_EQ(observations_.miniportsAlive, 0);
}

} // namespace
