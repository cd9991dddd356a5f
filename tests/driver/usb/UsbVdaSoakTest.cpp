// A minute of streaming at every rate and latency against a device whose
// clock runs 500 ppm fast or slow: implicit feedback must keep its playback
// FIFO from running dry or over, and the capture ring from dropping bytes or
// running short of a period.
// The sign alternates over the table, so every rate and every latency meets
// both a fast and a slow device.
#include "driver/usb/EngineFixture.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr sim::TimeNs kSoakTime = 60'000 * sim::kMillisecond;

struct SoakCase {
    ULONG rate;
    ULONG latency;
    int32_t driftPpm;
};

std::vector<SoakCase> SoakCases() {
    std::vector<SoakCase> cases;
    for (ULONG r = 0; r < std::size(kRates); ++r)
        for (ULONG l = 0; l < std::size(kLatencies); ++l)
            cases.push_back({kRates[r], kLatencies[l], (r + l) % 2 ? 500 : -500});
    return cases;
}

std::string SoakCaseName(const ::testing::TestParamInfo<SoakCase>& info) {
    return std::to_string(info.param.rate) + "Hz_latency" + std::to_string(info.param.latency) +
           (info.param.driftPpm < 0 ? "_slow" : "_fast");
}

class EngineSoakTest : public EngineTest, public ::testing::WithParamInterface<SoakCase> {};

TEST_P(EngineSoakTest, DriftingDeviceStreamsWithoutAGlitch) {
    const SoakCase& c = GetParam();
    vdev::DeviceConfig config;
    config.clockDriftPpm = c.driftPpm;
    config.input.kind = vdev::InputKind::Tone;
    StartStreaming(c.rate, c.latency, config);
    // A tone never has a period of silence: once one period has held it,
    // a silent one is a period that found the capture ring short.
    bool heard = false;
    ULONG64 shortPeriods = 0;
    Adapter().onPeriod = [&] {
        const auto* samples = reinterpret_cast<const LONG*>(Adapter().capture);
        const bool silent =
            std::all_of(samples, samples + 2 * Adapter().frames, [](LONG v) { return v == 0; });
        if (!silent)
            heard = true;
        else if (heard)
            ++shortPeriods;
    };
    Clock().RunFor(kSoakTime);
    Adapter().onPeriod = nullptr;
    EXPECT_TRUE(heard);
    EXPECT_EQ(shortPeriods, 0u);

    const vdev::StreamCounters& counters = Device().Counters();
    EXPECT_EQ(counters.underruns, 0u);
    EXPECT_EQ(counters.overrunBytes, 0u);
    EXPECT_EQ(counters.missedPlaybackMicroframes, 0u);
    EXPECT_EQ(counters.missedCaptureMicroframes, 0u);
    EXPECT_EQ(counters.droppedFrames, 0u);
    EXPECT_EQ(Inside().captureBytesDropped, 0u);

    // The periods kept pace with the device's clock, not the nominal rate.
    const double deviceFrames = c.rate * (1.0 + c.driftPpm * 1e-6) * 60.0;
    const double periodFrames = double(Adapter().periods) * Adapter().frames;
    EXPECT_NEAR(periodFrames, deviceFrames, 3.0 * Adapter().frames);
}

INSTANTIATE_TEST_SUITE_P(EveryRateAndLatency, EngineSoakTest, ::testing::ValuesIn(SoakCases()),
                         SoakCaseName);

} // namespace
