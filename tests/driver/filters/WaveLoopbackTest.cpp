// Audio through the wave filter of a driver that the machine has loaded: a
// render client plays into the device, whose outputs are wired back to its
// inputs, while a capture client records them.
#include "support/WaveLoopback.h"

#include "core/DriverEntry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using loopback::ExpectPlayedBitExactly;
using loopback::LoopedBackDevice;
using loopback::Pattern;

class WaveLoopbackTest : public WaveLoopbackMachineTest {
protected:
    std::unique_ptr<sim::WaveClient> Open(ULONG pin, ULONG rate, USHORT bits) {
        return OpenWave(pin, rate, bits);
    }

    struct Streams {
        std::unique_ptr<sim::WaveClient> capture;
        std::unique_ptr<sim::WaveClient> render;
        std::vector<UCHAR> played; // a second of pattern
    };
    // From a simulated thread: capture and render at 48 kHz, 24 bits, both
    // running, with the first 100 ms of the pattern played and captured;
    // both clients are null when they could not be opened and run.
    Streams StartStreams() {
        Streams streams{Open(2, 48000, 24), Open(0, 48000, 24), {}};
        if (!streams.capture || !streams.render ||
            streams.capture->SetState(KSSTATE_RUN) != STATUS_SUCCESS ||
            streams.render->SetState(KSSTATE_RUN) != STATUS_SUCCESS) {
            ADD_FAILURE() << "the streams did not run";
            return {};
        }
        streams.played = Pattern(48000, streams.render->FrameBytes());
        Stream(*streams.render, *streams.capture, streams.played, 4800 * 6, sim::kSecond);
        return streams;
    }
};

struct LoopbackCase {
    ULONG rate;
    USHORT bits;
};

class WaveLoopbackFormatTest : public WaveLoopbackTest,
                               public ::testing::WithParamInterface<LoopbackCase> {};

// Everything played comes back in order and unchanged, after the silence the
// stream and the converters start with.
TEST_P(WaveLoopbackFormatTest, CaptureReceivesWhatIsRenderedBitExactly) {
    const auto [rate, bits] = GetParam();
    Plug(LoopedBackDevice());
    Run([&] {
        auto capture = Open(2, rate, bits);
        auto render = Open(0, rate, bits);
        ASSERT_TRUE(capture && render);
        ASSERT_EQ(Hardware().SampleRate(), rate);
        const ULONG frameBytes = render->FrameBytes();
        ASSERT_EQ(frameBytes, bits / 8u * 2u);

        const std::vector<UCHAR> played = Pattern(rate / 10, frameBytes);
        ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const size_t wanted = played.size() + size_t(rate / 10) * frameBytes;
        const std::vector<UCHAR> captured =
            Stream(*render, *capture, played, wanted, 2 * sim::kSecond);
        ASSERT_EQ(captured.size(), wanted);

        ExpectPlayedBitExactly(played, captured, frameBytes);
        EXPECT_EQ(render->BytesMissed() > 0, true); // silence after the pattern ran out
        EXPECT_EQ(capture->BytesMissed(), 0u);
    });
    const vdev::StreamCounters& counters = Hardware().Counters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overrunBytes, 0u);
}

std::vector<LoopbackCase> AllFormats() {
    std::vector<LoopbackCase> cases;
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
        for (USHORT bits : {16, 24, 32})
            cases.push_back({rate, bits});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(RatesAndWidths, WaveLoopbackFormatTest, ::testing::ValuesIn(AllFormats()),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.bits) + "bit";
                         });

struct PeriodChange {
    const char* name;
    ULONG id;
    ULONG value;
    int32_t driftPpm; // of the device's crystal
};

class WaveLoopbackPeriodChangeTest : public WaveLoopbackTest,
                                     public ::testing::WithParamInterface<PeriodChange> {};

// Streams whose format is set before the engine's period changes move whole
// periods of the new size once they run, on a device whose crystal drifts too.
TEST_P(WaveLoopbackPeriodChangeTest, StreamsSetUpBeforeTheChangeStayBitExact) {
    const PeriodChange change = GetParam();
    vdev::DeviceConfig config = LoopedBackDevice();
    config.clockDriftPpm = change.driftPpm;
    Plug(std::move(config));
    RunInProcess("player", [&](PEPROCESS) {
        auto capture = Open(2, 48000, 24);
        auto render = Open(0, 48000, 24);
        ASSERT_TRUE(capture && render);

        HANDLE topology = OpenTopology();
        ControlValue value{};
        if (change.id == DEVCTL_LATENCY)
            value.Latency.Setting = change.value;
        else
            value.Rate.Rate = change.value;
        ASSERT_EQ(Control(topology, change.id, KSPROPERTY_TYPE_SET, value), STATUS_SUCCESS);
        ZwClose(topology);

        const ULONG frameBytes = render->FrameBytes();
        const std::vector<UCHAR> played = Pattern(14400, frameBytes);
        ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const size_t wanted = played.size() + size_t(9600) * frameBytes;
        const std::vector<UCHAR> captured =
            Stream(*render, *capture, played, wanted, 2 * sim::kSecond);
        ASSERT_EQ(captured.size(), wanted);
        ExpectPlayedBitExactly(played, captured, frameBytes);
    });
}

INSTANTIATE_TEST_SUITE_P(LatencyAndRate, WaveLoopbackPeriodChangeTest,
                         ::testing::Values(PeriodChange{"Latency2", DEVCTL_LATENCY, 2, 0},
                                           PeriodChange{"Latency10", DEVCTL_LATENCY, 10, 0},
                                           PeriodChange{"Latency10Fast", DEVCTL_LATENCY, 10, 100},
                                           PeriodChange{"Latency10Slow", DEVCTL_LATENCY, 10, -100},
                                           PeriodChange{"Rate96k", DEVCTL_RATE, 96000, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WaveLoopbackTest, SleepAndWakeWhileStreamingResumesTheStream) {
    Plug(LoopedBackDevice());
    Run([&] {
        auto [capture, render, played] = StartStreams();
        ASSERT_TRUE(capture && render);

        ASSERT_EQ(Machine().Pnp().Sleep(*Device().Pnp()), STATUS_SUCCESS);
        const uint64_t asleep = render->BytesMoved();
        Machine().Clock().RunFor(100 * sim::kMillisecond);
        EXPECT_EQ(render->BytesMoved(), asleep);

        ASSERT_EQ(Machine().Pnp().Wake(*Device().Pnp()), STATUS_SUCCESS);
        const std::vector<UCHAR> after = Stream(*render, *capture, played, 4800 * 6, sim::kSecond);
        EXPECT_GT(render->BytesMoved(), asleep);
        EXPECT_EQ(after.size(), 4800u * 6u);
        EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](UCHAR b) { return b != 0; }));
    });
}

// A render stream that follows another while capture keeps the engine going
// starts from silence: nothing the first one played is heard again.
TEST_F(WaveLoopbackTest, ANewRenderStreamPlaysNothingOfTheOneBeforeIt) {
    Plug(LoopedBackDevice());
    Run([&] {
        auto [capture, render, played] = StartStreams();
        ASSERT_TRUE(capture && render);

        // Stopped mid-pattern; what was on its way to the device drains.
        ASSERT_EQ(render->SetState(KSSTATE_STOP), STATUS_SUCCESS);
        const std::vector<UCHAR> none;
        Stream(*render, *capture, none, 4800 * 6, sim::kSecond);

        // A new stream that is given nothing to play.
        render.reset();
        render = Open(0, 48000, 24);
        ASSERT_TRUE(render);
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const std::vector<UCHAR> after = Stream(*render, *capture, none, 4800 * 6, sim::kSecond);
        ASSERT_EQ(after.size(), 4800u * 6u);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](UCHAR b) { return b == 0; }))
            << "first sound at byte "
            << std::find_if(after.begin(), after.end(), [](UCHAR b) { return b != 0; }) -
                   after.begin();
    });
}

TEST_F(WaveLoopbackTest, SurpriseRemovalWhileStreamingStopsTheEngine) {
    Plug(LoopedBackDevice());
    Run([&] {
        auto render = Open(0, 48000, 24);
        ASSERT_TRUE(render);
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        const std::vector<UCHAR> played = Pattern(4800, render->FrameBytes());
        render->Write(played.data(), played.size());
        Machine().Clock().RunFor(50 * sim::kMillisecond);
        ASSERT_GT(render->BytesMoved(), 0u);

        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        EXPECT_EQ(Device().Pnp()->State(), sim::PnpState::SurpriseRemoved);
        const uint64_t moved = render->BytesMoved();
        Machine().Clock().RunFor(100 * sim::kMillisecond);
        EXPECT_EQ(render->BytesMoved(), moved);

        // The framework removes the device once the engine's handle goes.
        render.reset();
    });
    EXPECT_EQ(Device().Pnp()->State(), sim::PnpState::Removed);
    EXPECT_EQ(Machine().Pnp().LoadedDriver(Product::ServiceName), nullptr);
}

} // namespace
