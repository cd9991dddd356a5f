// The streaming engine against the virtual device: transfer sizes, implicit
// feedback, the period pacing, starting, stopping, unplugging, the stop time
// limit and the late output update.
#include "device/DeviceWire.h"
#include "driver/usb/EngineFixture.h"

#include <vdev/DeviceLayout.h>

#include <usbioctl.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr sim::TimeNs kTransferTime4Ms = 4 * sim::kMillisecond;

sim::UsbRequestMatch IsoTransfersOn(UCHAR endpoint) {
    sim::UsbRequestMatch match;
    match.function = URB_FUNCTION_ISOCH_TRANSFER;
    match.endpointAddress = endpoint;
    return match;
}

// The reference points at the live URB in the queue, not at a snapshot: after the clock has run,
// the same expression shows the transfer as the engine last rebuilt it.
const _URB_ISOCH_TRANSFER& UrbOf(const TransferQueue* queue, ULONG index) {
    return queue->transfers[index]->urb->UrbIsochronousTransfer;
}

// ---- Transfer sizes ------------------------------------------------------------

struct SizeCase {
    ULONG rate;
    ULONG latency;
};

std::vector<SizeCase> EveryRateAndLatency() {
    std::vector<SizeCase> cases;
    for (ULONG rate : kRates)
        for (ULONG latency : kLatencies)
            cases.push_back({rate, latency});
    return cases;
}

// Gives names such as 48000Hz_latency6. GoogleTest wants unique names of letters, digits and
// underscores, which the rate and latency together provide.
std::string SizeCaseName(const ::testing::TestParamInfo<SizeCase>& info) {
    return std::to_string(info.param.rate) + "Hz_latency" + std::to_string(info.param.latency);
}

// Transfer length in milliseconds: one period, rounded down to 1, 2, 4, 8 or 10.
ULONG ExpectedMilliseconds(ULONG rate, ULONG latency) {
    switch (latency) {
    case 2:
        return 1;
    case 4:
        return 2;
    case 6:
        return 4;
    case 8:
        // The one latency where the rate family matters: 48000, 96000 and 192000 divide by 48000
        // and get 10 ms, while 44100, 88200 and 176400 get 8 ms.
        return rate % 48000 == 0 ? 10 : 8;
    default:
        return 10;
    }
}

class EngineSizeTest : public EngineTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(EngineSizeTest, InitSizesTheTransfersAndSetsTheDeviceRate) {
    const SizeCase& c = GetParam();
    vdev::DeviceConfig config;
    // The device starts at a rate other than the one under test, so the SampleRate check at the
    // end can hold only if the engine really set it.
    config.initialSampleRate = c.rate == 44100 ? 48000 : 44100;
    Plug(config);
    ASSERT_EQ(CreateEngine(c.rate, c.latency), STATUS_SUCCESS);

    // One packet goes out per 125 us microframe, eight to the millisecond: 48 kHz at latency 6 has
    // 4 ms transfers and so 32 packets.
    const ULONG packets = 8 * ExpectedMilliseconds(c.rate, c.latency);
    EXPECT_EQ(Inside().playbackPackets, packets);
    EXPECT_EQ(Inside().capturePackets, packets);
    // A microframe carries rate / 8000 frames of 8 bytes, which comes to rate / 1000 bytes. The
    // division truncates: 44100 gives 44 bytes, or 5.5 frames, so a nominal packet need not hold
    // whole frames.
    EXPECT_EQ(Inside().playbackPacketBytes, c.rate / 1000);
    EXPECT_EQ(Inside().playbackUrbBytes, c.rate / 1000 * packets);
    // Capture packets get 1024 bytes of room at every rate, since the device decides how much it
    // sends. The longest transfer, 10 ms, takes 80 x 1024 = 81920 bytes and still has to fit the
    // transfer buffer.
    EXPECT_EQ(Inside().capturePacketBytes, 1024u);
    EXPECT_EQ(Inside().captureUrbBytes, 1024u * packets);
    EXPECT_LE(Inside().captureUrbBytes, TRANSFER_BUFFER_BYTES);
    EXPECT_EQ(Device().SampleRate(), c.rate);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndLatency, EngineSizeTest,
                         ::testing::ValuesIn(EveryRateAndLatency()), SizeCaseName);

// 48 kHz at latency 6: 256-frame periods, 4 ms transfers of 1536 bytes, so
// three playback completions out of four run a period.
TEST_F(EngineTest, At48kHzLatency6ThreeCompletionsInFourRunAPeriod) {
    std::vector<sim::TimeNs> periodTimes;
    Plug();
    ASSERT_EQ(CreateEngine(48000, 6), STATUS_SUCCESS);
    EXPECT_EQ(Adapter().GetPeriodFrames() * ENGINE_FRAME_BYTES, 2048u);
    EXPECT_EQ(Inside().playbackPackets, 32u);
    EXPECT_EQ(Inside().playbackUrbBytes, 1536u);
    EXPECT_EQ(Inside().captureUrbBytes, 32768u);

    // The engine calls this for each period it runs. With virtual time the recorded times are
    // exact, so the checks below can use equality instead of tolerances.
    Adapter().onPeriod = [&] { periodTimes.push_back(Clock().Now()); };
    ASSERT_EQ(Engine().SelectStreamingInterfaces(), STATUS_SUCCESS);
    ASSERT_EQ(Engine().StartStreams(), STATUS_SUCCESS);
    Clock().RunFor(1000 * sim::kMillisecond);
    Engine().StopStreams();

    // One second holds about 250 playback completions of 4 ms, three quarters of which run a
    // period, so roughly 187 are expected. The lower bound keeps the loops below from passing on a
    // nearly empty list.
    ASSERT_GT(periodTimes.size(), 150u);
    std::set<sim::TimeNs> completions;
    for (sim::TimeNs t : periodTimes) {
        const sim::TimeNs sinceFirst = t - periodTimes.front();
        ASSERT_EQ(sinceFirst % kTransferTime4Ms, 0) << "a period outside a playback completion";
        // The set holds completion numbers counted from the first period; insert reports false
        // when a number is already there, which means two periods ran at the same moment.
        EXPECT_TRUE(completions.insert(sinceFirst / kTransferTime4Ms).second)
            << "two periods in one completion";
    }
    const sim::TimeNs last = *completions.rbegin();
    // Four completions use 4 x 1536 = 6144 bytes, exactly three periods of 2048, so the pattern
    // repeats every four. Counted from the first period, completions 3, 7, 11 and so on must be
    // the ones without a period.
    for (sim::TimeNs i = 0; i <= last; ++i)
        EXPECT_EQ(completions.count(i) == 1, i % 4 != 3) << "completion " << i;
}

// ---- Implicit feedback -----------------------------------------------------------

bool AllPacketsAre(const _URB_ISOCH_TRANSFER& urb, ULONG length) {
    // A transfer with no packets passes too, so the packet count needs a check of its own.
    for (ULONG i = 0; i < urb.NumberOfPackets; ++i)
        if (urb.IsoPacket[i].Length != length)
            return false;
    return true;
}

// At 44.1 kHz the device sends 5 or 6 frames a microframe; the nominal 44-byte
// packet (5.5 frames) is used only while no capture lengths are at hand.
bool MirrorsTheDevice(const _URB_ISOCH_TRANSFER& urb) {
    ULONG offset = 0;
    for (ULONG i = 0; i < urb.NumberOfPackets; ++i) {
        const ULONG length = urb.IsoPacket[i].Length;
        // 40 and 48 bytes are 5 and 6 whole frames. A nominal 44-byte packet is neither, so no
        // transfer with packets can pass both this check and AllPacketsAre with 44. Each offset
        // must also equal the sum of the lengths before it, as the packets lie back to back in the
        // buffer.
        if ((length != 40 && length != 48) || urb.IsoPacket[i].Offset != offset)
            return false;
        offset += length;
    }
    return offset == urb.TransferBufferLength;
}

TEST_F(EngineTest, PlaybackUsesNominalSizesOnlyWithoutCaptureLengths) {
    StartStreaming(44100, 6);
    const TransferQueue* playback = Inside().playbackQueue;
    // Nothing has been captured at this point, so the first playback transfers can only have
    // nominal sizes: 32 packets of 44 bytes, 1408 in all.
    for (ULONG i = 0; i < TRANSFERS_PER_QUEUE; ++i) {
        EXPECT_EQ(UrbOf(playback, i).NumberOfPackets, 32u);
        EXPECT_TRUE(AllPacketsAre(UrbOf(playback, i), 44));
        EXPECT_EQ(UrbOf(playback, i).TransferBufferLength, 32u * 44);
    }

    // 40 ms is ten transfers of 4 ms, enough for every transfer in the queue to complete and be
    // rebuilt from captured lengths.
    Clock().RunFor(40 * sim::kMillisecond);
    for (ULONG i = 0; i < TRANSFERS_PER_QUEUE; ++i)
        EXPECT_TRUE(MirrorsTheDevice(UrbOf(playback, i)));

    // Captures that deliver nothing leave no lengths: back to nominal sizes.
    Port().DropIsoPackets(kCaptureEndpoint, 1u << 30);
    Clock().RunFor(40 * sim::kMillisecond);
    for (ULONG i = 0; i < TRANSFERS_PER_QUEUE; ++i)
        EXPECT_TRUE(AllPacketsAre(UrbOf(playback, i), 44));
}

// The device runs at 192 kHz behind the engine's back (44.1 kHz, latency 2):
// a capture transfer brings 1536 bytes, more than twice the 352-byte nominal
// playback transfer.
TEST_F(EngineTest, OversizedCaptureAddsOnlyANominalTransferToTheRing) {
    Plug();
    ASSERT_EQ(CreateEngine(44100, 2), STATUS_SUCCESS);
    ASSERT_EQ(Engine().SelectStreamingInterfaces(), STATUS_SUCCESS);
    // The transfers are already sized for 44.1 kHz when the device changes to 192 kHz. It now
    // sends 24 frames, 192 bytes, a microframe, which still fits the 1024-byte capture packets.
    ASSERT_EQ(Engine().SetSampleRateCur(192000), STATUS_SUCCESS);
    // Hold the first playback completions so that the first capture stays in the ring.
    Port().DelayRequests(IsoTransfersOn(kPlaybackEndpoint), sim::kMillisecond, 2);
    ASSERT_EQ(Engine().StartStreams(), STATUS_SUCCESS);

    // At 1.3 ms the first 1 ms capture is in, but the held playback completion has not yet taken
    // anything from the ring. The fill is therefore exactly what that one capture added: 352 of
    // its 1536 bytes.
    Clock().RunFor(1300 * sim::kMicrosecond);
    EXPECT_EQ(Inside().captureRing.GetFill(), Inside().playbackUrbBytes);
    EXPECT_EQ(Inside().playbackUrbBytes, 352u);

    // The feedback record kept every packet length.
    Clock().RunFor(1200 * sim::kMicrosecond);
    const _URB_ISOCH_TRANSFER& next = UrbOf(Inside().playbackQueue, 0);
    EXPECT_EQ(next.NumberOfPackets, 8u);
    EXPECT_TRUE(AllPacketsAre(next, 192));
    EXPECT_EQ(next.TransferBufferLength, 8u * 192);
}

// ---- Hostile capture completions -----------------------------------------------

// Capture packets that claim more than their room, more than the playback
// endpoint carries, or part frames: only whole frames within the room enter
// the ring, the mirrored playback stays within its endpoint's packet size,
// and both streams keep running.
struct CaptureAttack {
    const char* name;
    // Each case gets both objects because they act at different places: the port rewrites what a
    // completion reports, while the hostile device changes the packets it sends.
    std::function<void(sim::UsbDevicePort&, vdev::HostileDevice&)> attack;
};

const CaptureAttack kCaptureAttacks[] = {
    {"Claims64KiB",
     [](sim::UsbDevicePort& port, vdev::HostileDevice&) {
         port.RewriteIsoCompletions(0x82, vdev::completions::ClaimLength(65535), 1000);
     }},
    {"ClaimsMoreThanPlaybackCarries",
     [](sim::UsbDevicePort& port, vdev::HostileDevice&) {
         // 1000 bytes are 125 whole frames and fit the 1024-byte capture room, so neither of those
         // limits shortens them. What this case exercises is the limit on the mirrored playback
         // packet.
         port.RewriteIsoCompletions(0x82, vdev::completions::ClaimLength(1000), 1000);
     }},
    {"SendsPartFrames",
     [](sim::UsbDevicePort&, vdev::HostileDevice& device) {
         device.MutateIsoIn(0x82, vdev::packets::OddSize());
     }},
    {"ReportsPartFrames",
     [](sim::UsbDevicePort& port, vdev::HostileDevice&) {
         port.RewriteIsoCompletions(0x82, vdev::completions::OddLengths(4), 1000);
     }},
};

class EngineCaptureAttackTest : public EngineTest,
                                public ::testing::WithParamInterface<CaptureAttack> {};

TEST_P(EngineCaptureAttackTest, LengthsAreBoundedAndStreamingGoesOn) {
    StartStreaming(48000, 6);
    GetParam().attack(Port(), Hostile());
    // The 5 ms steps do not line up with the 4 ms transfers, so the ring is looked at in different
    // phases. A part frame in the ring, or a part frame dropped from it, would shift the channels
    // of everything after it.
    for (int step = 0; step < 20; ++step) {
        Clock().RunFor(5 * sim::kMillisecond);
        ASSERT_EQ(Inside().captureRing.GetFill() % ENGINE_FRAME_BYTES, 0u) << "step " << step;
        ASSERT_EQ(Inside().captureBytesDropped % ENGINE_FRAME_BYTES, 0u) << "step " << step;
    }
    // The counts are taken after 100 ms of distorted captures, so the growth checked below comes
    // from streaming under those conditions and not from the good start.
    const ULONG64 periods = Adapter().periods;
    const uint64_t played = Port().IsoPacketsDelivered(kPlaybackEndpoint);
    Clock().RunFor(50 * sim::kMillisecond);
    EXPECT_GT(Adapter().periods, periods);
    EXPECT_GT(Port().IsoPacketsDelivered(kPlaybackEndpoint), played) << "playback died";
    EXPECT_EQ(Inside().streaming, 1);
    for (ULONG i = 0; i < TRANSFERS_PER_QUEUE; ++i) {
        const _URB_ISOCH_TRANSFER& urb = UrbOf(Inside().playbackQueue, i);
        for (ULONG p = 0; p < urb.NumberOfPackets; ++p)
            EXPECT_LE(urb.IsoPacket[p].Length, vdev::kIsoMaxPacketBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Capture, EngineCaptureAttackTest, ::testing::ValuesIn(kCaptureAttacks),
                         [](const auto& info) { return std::string(info.param.name); });

// Every packet claims more than the 6 or 7 frames the device sends: what
// the ring gets past the frames that came is silence, transfer after
// transfer, and never what an earlier transfer left in the buffer (that
// would be frames older than those already heard). 96 bytes a packet all
// reach the ring; of 200, only the first two packets' worth.
class EngineClaimTest : public EngineTest, public ::testing::WithParamInterface<uint32_t> {};

// Loopback returns what the host played, and Sequence numbers the played frames upwards, so each
// captured value tells its age: zero is silence, and a value no higher than the newest heard was
// left over from earlier. The drift makes the device send a seventh frame now and then.
TEST_P(EngineClaimTest, BytesClaimedPastWhatCameAreSilence) {
    vdev::DeviceConfig config;
    config.input.kind = vdev::InputKind::Loopback;
    config.clockDriftPpm = 1000;
    StartStreaming(48000, 2, config);
    Adapter().output = FakeAdapter::Output::Sequence;
    // A nominal 1 ms transfer is 8 x 48 = 384 bytes. Claims of 96 make 768, exactly twice that,
    // and are taken whole; claims of 200 make 1600, over the limit, so just 384 bytes enter the
    // ring.
    Port().RewriteIsoCompletions(kCaptureEndpoint, vdev::completions::ClaimLength(GetParam()),
                                 1000);
    LONG newest = 0;
    ULONG64 silent = 0, older = 0;
    Adapter().onPeriod = [&] {
        const auto* samples = reinterpret_cast<const LONG*>(Adapter().capture);
        for (ULONG i = 0; i < Adapter().frames; ++i) {
            // Two LONGs make a frame; the first channel is enough to identify it.
            const LONG frame = samples[2 * i];
            if (frame == 0)
                ++silent;
            else if (frame <= newest)
                ++older;
            else
                newest = frame;
        }
    };
    Clock().RunFor(400 * sim::kMillisecond);
    // The callback refers to locals of this test body, while the engine is still streaming and
    // outlives them in the fixture. It has to be removed before the body ends.
    Adapter().onPeriod = nullptr;
    // A rising sequence proves that loopback audio really arrived; without it, a count of zero
    // older frames would say nothing.
    EXPECT_GT(newest, 0);
    EXPECT_GT(silent, 0u);
    EXPECT_EQ(older, 0u);
}

INSTANTIATE_TEST_SUITE_P(Capture, EngineClaimTest, ::testing::Values(96u, 200u));

// ---- Stopping ------------------------------------------------------------------

TEST_F(EngineTest, StopSendsTwoSilentPlaybackTransfersAndRetiresTheRest) {
    vdev::DeviceConfig config;
    config.tapOutputs = true;
    StartStreaming(48000, 6, config);
    Adapter().output = FakeAdapter::Output::Sequence;
    Clock().RunFor(100 * sim::kMillisecond);
    ASSERT_EQ(Device().Counters().underruns, 0u);

    // The port counts URBs of both directions, so a difference of exactly 2 also shows that no
    // capture transfer is sent again during the stop.
    const uint64_t before = Port().UrbsSeen(URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(Engine().StopStreams(), STATUS_SUCCESS);
    EXPECT_EQ(Port().UrbsSeen(URB_FUNCTION_ISOCH_TRANSFER) - before, 2u);
    EXPECT_EQ(Inside().streaming, 0);
    EXPECT_EQ(Inside().playbackQueue, nullptr);
    EXPECT_EQ(Inside().captureQueue, nullptr);
    // Another 100 ms with an unchanged count shows that no late completion sends a transfer once
    // the queues are gone.
    Clock().RunFor(100 * sim::kMillisecond);
    EXPECT_EQ(Port().UrbsSeen(URB_FUNCTION_ISOCH_TRANSFER) - before, 2u);

    // Both went out as silence: 2 x 192 zero frames end what the host sent.
    const uint64_t now = Clock().Now() / (125 * sim::kMicrosecond);
    // AdvanceTo takes a microframe number, hence the division by 125 us. The extra 100
    // microframes, 12.5 ms, let the device play out what it still holds before the tap is read.
    Device().AdvanceTo(now + 100);
    // Bytes received divided by the frame size give the number of the last frame sent, which then
    // serves as an index into the tap. The tap holds two samples a frame, so frame n starts at 2 *
    // n.
    const uint64_t sent = Device().Counters().playbackBytes / ENGINE_FRAME_BYTES;
    const std::vector<int32_t>& tap = Device().Outputs().Tap();
    ASSERT_GE(tap.size() / 2, sent);
    for (uint64_t frame = sent - 384; frame < sent; ++frame)
        ASSERT_EQ(tap[2 * frame], 0) << "frame " << frame;
    // The frame just before the 384 silent ones must carry sound. This pins the silence to exactly
    // two transfers, where the loop above would also accept more.
    EXPECT_NE(tap[2 * (sent - 385)], 0);
}

struct RefusalCase {
    const char* name;
    // A member pointer lets one test body call all three operations, which share a signature
    // without parameters.
    NTSTATUS (UsbVda::*operation)();
};

const RefusalCase kRefusals[] = {
    {"StartStreams", &UsbVda::StartStreams},
    {"SelectStreamingInterfaces", &UsbVda::SelectStreamingInterfaces},
    {"DeselectStreamingInterfaces", &UsbVda::DeselectStreamingInterfaces},
};

class EngineRefusalTest : public EngineTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused call must also have no effect: the stream flag and the selected interfaces stay as
// they were, and periods keep coming afterwards.
TEST_P(EngineRefusalTest, RefusedWhileStreaming) {
    StartStreaming(48000, 4);
    Clock().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ((Engine().*GetParam().operation)(), STATUS_INVALID_PARAMETER);
    const ULONG64 periods = Adapter().periods;
    Clock().RunFor(10 * sim::kMillisecond);
    EXPECT_EQ(Inside().streaming, 1);
    EXPECT_EQ(Inside().interfacesSelected, 1u);
    EXPECT_GT(Adapter().periods, periods);
}

INSTANTIATE_TEST_SUITE_P(WhileStreaming, EngineRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, UnplugRetiresEveryTransferAndStopReturnsAtOnce) {
    StartStreaming(96000, 6);
    Clock().RunFor(20 * sim::kMillisecond);
    Port().Unplug();
    Clock().RunFor(20 * sim::kMillisecond);
    // The queues still exist after the unplug; only their transfers have come back. Since nothing
    // is pending, the stop below has nothing to wait for and must not advance virtual time at all.
    EXPECT_EQ(Inside().captureQueue->pending, 0);
    EXPECT_EQ(Inside().playbackQueue->pending, 0);

    const sim::TimeNs start = Clock().Now();
    EXPECT_EQ(Engine().StopStreams(), STATUS_SUCCESS);
    EXPECT_EQ(Clock().Now(), start);
    EXPECT_EQ(Inside().streaming, 0);
}

TEST_F(EngineTest, StopGivesUpOnPlaybackAfterSixSeconds) {
    StartStreaming(48000, 6);
    Clock().RunFor(20 * sim::kMillisecond);
    // From now on the device holds every playback transfer for a minute.
    Port().DelayRequests(IsoTransfersOn(kPlaybackEndpoint), 60'000 * sim::kMillisecond, 1000);
    // Gives the transfers already under way time to complete and go out again, so that both
    // pending ones are held when the stop begins.
    Clock().RunFor(20 * sim::kMillisecond);
    ASSERT_EQ(Inside().playbackQueue->pending, 2);

    const sim::TimeNs start = Clock().Now();
    EXPECT_EQ(Engine().StopStreams(), STATUS_SUCCESS);
    const sim::TimeNs waited = Clock().Now() - start;
    // The 60 s hold is far beyond the limit, so the wait can end only by giving up. The six
    // seconds are virtual, and 10 ms of slack is allowed above them.
    EXPECT_GE(waited, 6000 * sim::kMillisecond);
    EXPECT_LT(waited, 6010 * sim::kMillisecond);
    EXPECT_EQ(Inside().playbackQueue, nullptr);
    EXPECT_EQ(Inside().streaming, 0);
}

// Every pool allocation of a start fails in turn: the start then either runs
// all four transfers or leaves nothing behind, and the interfaces can be
// deselected.
// A device without streaming interfaces, or whose streaming settings have no
// endpoints, does not start: no stream could ever move data. Nor does one
// without a clock source, whose rate the driver can neither set nor learn.
class EngineWithoutStreamsTest : public EngineTest,
                                 public ::testing::WithParamInterface<vdev::DescriptorMutation> {};

TEST_P(EngineWithoutStreamsTest, DoesNotStart) {
    vdev::VirtualUac2Device model;
    vdev::DeviceConfig config;
    // The descriptor of a default device is copied and then changed by a single mutation, so the
    // missing part is the only difference from a device that would work.
    config.rawConfigurationDescriptor = vdevtest::ConfigurationDescriptor(model);
    GetParam().apply(config.rawConfigurationDescriptor);
    Plug(config);
    EXPECT_EQ(CreateEngine(48000, 6), STATUS_DEVICE_CONFIGURATION_ERROR);
}

INSTANTIATE_TEST_SUITE_P(Device, EngineWithoutStreamsTest,
                         ::testing::Values(vdev::mutate::WithoutStreamingInterfaces(),
                                           vdev::mutate::WithoutEndpoints(),
                                           vdev::mutate::WithoutClockSource()),
                         [](const auto& info) { return std::to_string(info.index); });

TEST_F(EngineTest, AFailedStartLeavesNothingRunning) {
    Plug();
    ASSERT_EQ(CreateEngine(48000, 2), STATUS_SUCCESS);
    ASSERT_EQ(Engine().SelectStreamingInterfaces(), STATUS_SUCCESS);
    int failures = 0;
    // The same engine is started up to 30 times, with allocation n failing in round n. Anything a
    // failed start left behind would disturb the next round. Once n exceeds the allocations a
    // start makes, the start succeeds and is stopped again.
    for (ULONG n = 1; n <= 30; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Verifier().FailNthAllocation(n);
        const NTSTATUS status = Engine().StartStreams();
        // Cleared straight after the start, so that a failure not yet used up cannot hit the stop
        // or the reselection instead.
        Verifier().ClearAllocationFailures();
        if (NT_SUCCESS(status)) {
            EXPECT_EQ(Inside().captureQueue->pending, 2);
            EXPECT_EQ(Inside().playbackQueue->pending, 2);
            EXPECT_EQ(Engine().StopStreams(), STATUS_SUCCESS);
            continue;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(Inside().captureQueue, nullptr);
        EXPECT_EQ(Inside().playbackQueue, nullptr);
        EXPECT_EQ(Inside().streaming, 0);
        // Deselecting is refused while streaming, so its success is further proof that the failed
        // start left the engine stopped. Selecting again gives the next round the same starting
        // state.
        ASSERT_EQ(Engine().DeselectStreamingInterfaces(), STATUS_SUCCESS);
        ASSERT_EQ(Engine().SelectStreamingInterfaces(), STATUS_SUCCESS);
    }
    // Shows that the injected failures took effect; if every start succeeded, the checks in the
    // failure branch would never run.
    EXPECT_GE(failures, 14);
}

// ---- Configuration -------------------------------------------------------------

struct ConfigureCase {
    const char* name;
    bool select;
    bool start;
};

const ConfigureCase kConfigureCases[] = {
    {"Configured", false, false},
    {"Selected", true, false},
    {"Streaming", true, true},
};

class EngineConfigureTest : public EngineTest,
                            public ::testing::WithParamInterface<ConfigureCase> {};

TEST_P(EngineConfigureTest, ANewRateReachesTheDeviceAndTheStateIsKept) {
    const ConfigureCase& c = GetParam();
    Plug();
    ASSERT_EQ(CreateEngine(48000, 6), STATUS_SUCCESS);
    if (c.select) {
        ASSERT_EQ(Engine().SelectStreamingInterfaces(), STATUS_SUCCESS);
    }
    if (c.start) {
        ASSERT_EQ(Engine().StartStreams(), STATUS_SUCCESS);
    }
    Clock().RunFor(20 * sim::kMillisecond);

    // 88.2 kHz at latency 8 changes every size: 8 ms make 64 packets of 88 bytes, where 48 kHz at
    // latency 6 had 32 of 48. A value kept from the old format would show.
    Adapter().SetFormat(88200, 8);
    EXPECT_EQ(Engine().Configure(), STATUS_SUCCESS);
    EXPECT_EQ(Device().SampleRate(), 88200u);
    EXPECT_EQ(Inside().playbackPackets, 64u);
    EXPECT_EQ(Inside().playbackPacketBytes, 88u);
    EXPECT_EQ(Inside().interfacesSelected, c.select ? 1u : 0u);
    EXPECT_EQ(Inside().streaming, c.start ? 1 : 0);

    const ULONG64 periods = Adapter().periods;
    Clock().RunFor(100 * sim::kMillisecond);
    // Compares two truth values: periods must advance if streaming was on before Configure, and
    // must stand still otherwise.
    EXPECT_EQ(Adapter().periods > periods, c.start);
}

INSTANTIATE_TEST_SUITE_P(InEveryState, EngineConfigureTest, ::testing::ValuesIn(kConfigureCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct IdentityCase {
    const char* name;
    uint16_t vendorId;
    uint16_t productId;
};

// Each case changes one of the two ids, so an engine that compared only the vendor or only the
// product would accept one of them.
const IdentityCase kForeignDevices[] = {
    {"OtherVendor", 0x1234, 0x0A01},
    {"OtherProduct", 0x3123, 0x0A02},
};

class EngineIdentityTest : public EngineTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(EngineIdentityTest, InitRefusesAnotherDevice) {
    vdev::DeviceConfig config;
    config.vendorId = GetParam().vendorId;
    config.productId = GetParam().productId;
    Plug(config);
    EXPECT_EQ(CreateEngine(48000, 6), STATUS_UNSUCCESSFUL);
}

INSTANTIATE_TEST_SUITE_P(ForeignIds, EngineIdentityTest, ::testing::ValuesIn(kForeignDevices),
                         [](const auto& info) { return std::string(info.param.name); });

// The streams are never started here, so nothing takes events out and both must still be waiting
// at the end.
TEST_F(EngineTest, MidiOutEventsWaitInTheQueue) {
    Plug();
    ASSERT_EQ(CreateEngine(48000, 6), STATUS_SUCCESS);
    EXPECT_TRUE(Engine().IsMidiOutQueueEmpty());
    EXPECT_TRUE(Engine().QueueMidiOutEvent(0x00403C09));
    EXPECT_TRUE(Engine().QueueMidiOutEvent(0x00003C08));
    EXPECT_FALSE(Engine().IsMidiOutQueueEmpty());
}

// ---- The late output update ----------------------------------------------------

constexpr int32_t kUpdatedMark = 0x40000000;

// An adapter that has rewritten its newest output period hands it to the
// engine at odd moments; the device must hear every frame once, in order, and
// the newest frames of each update as rewritten.
TEST_F(EngineTest, UpdatedOutputReplacesQueuedFramesInPlace) {
    vdev::DeviceConfig config;
    config.tapOutputs = true;
    StartStreaming(48000, 6, config);
    Adapter().output = FakeAdapter::Output::Sequence;
    Clock().RunFor(30 * sim::kMillisecond);

    std::vector<int32_t> lastFrames;
    for (int update = 0; update < 40; ++update) {
        // 1370 us does not divide the 4 ms transfer time, so the 40 updates fall at 40 different
        // points within a transfer.
        Clock().RunFor(1370 * sim::kMicrosecond);
        auto* samples = reinterpret_cast<int32_t*>(Adapter().playback);
        const ULONG frames = Adapter().frames;
        // Setting a bit that is already set changes nothing, so a period may be marked by several
        // updates: at 5.33 ms, a period can see about four of them.
        for (ULONG i = 0; i < 2 * frames; ++i)
            samples[i] |= kUpdatedMark;
        // The last frame of the period is the newest one. Earlier frames may already have gone out
        // unmarked, so this is the one frame each update must get through in time.
        lastFrames.push_back(samples[2 * (frames - 1)]);
        Engine().UpdateOutputPeriod();
    }
    Clock().RunFor(30 * sim::kMillisecond);
    ASSERT_EQ(Device().Counters().underruns, 0u);
    ASSERT_EQ(Engine().StopStreams(), STATUS_SUCCESS);
    Device().AdvanceTo(Clock().Now() / (125 * sim::kMicrosecond) + 100);

    std::set<int32_t> heard;
    int32_t previous = 0;
    for (size_t i = 0; i < Device().Outputs().Tap().size(); i += 2) {
        const int32_t sample = Device().Outputs().Tap()[i];
        // Zeros are the silence around the sequence, such as the two silent transfers of the stop.
        if (sample == 0)
            continue;
        const int32_t number = sample & ~kUpdatedMark;
        if (previous) {
            // A step of exactly one rules out frames that are lost, repeated or out of order. The
            // first number heard only sets the starting point, because previous is still zero.
            ASSERT_EQ(number, previous + 1) << "at tap frame " << i / 2;
        }
        previous = number;
        heard.insert(sample);
    }
    for (int32_t last : lastFrames)
        EXPECT_EQ(heard.count(last), 1u) << "frame " << (last & ~kUpdatedMark);
}

} // namespace
