// The rig's ASIO host scenarios, in virtual time.
#include "AudioFile.h"
#include "RigFixture.h"
#include "Signals.h"

#include <ProductB.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using AsioRigTest = RigFixture;

TEST_F(AsioRigTest, PlayedFileComesBackBitExactThroughTheHostAtEveryRateAndLatency) {
    // `buffer` is the size in frames the driver should choose for that rate and latency. At 44.1
    // kHz and latency 10, for instance, 441 frames last 10 ms.
    struct Case {
        uint32_t rate, latency;
        int32_t buffer;
    };
    for (const Case& c : {Case{48000, 2, 64}, Case{96000, 6, 512}, Case{44100, 10, 441}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, latency " << c.latency);
        // A tenth of a second at each rate: 4800, 9600 and 4410 frames.
        const size_t frames = c.rate / 10;
        std::vector<int32_t> noise(frames * vdasim::kChannels);
        vdasim::MakeNoise(frames)->Read(noise.data(), frames);
        // The writer is a temporary, destroyed at the end of this statement, so the file is
        // finished before the rig opens it.
        vdasim::AudioWriter(PathOf("in.wav"), c.rate).Write(noise.data(), frames);

        vdasim::RigOptions o = Options(vdasim::Scenario::AsioPlay);
        o.file = PathOf("in.wav");
        o.out = PathOf("back.wav");
        o.latency = c.latency;
        const vdasim::RunReport r = vdasim::RunRig(o);

        EXPECT_EQ(r.rateHz, c.rate);
        ASSERT_TRUE(r.asio);
        EXPECT_EQ(r.asio->bufferFrames, c.buffer);
        EXPECT_EQ(r.asio->playedFrames, frames);
        // Sound returns later than it is played, so the recording has to run past the played
        // length to hold the last frames.
        EXPECT_GT(r.asio->recordedFrames, frames);
        // Each buffer switch carries one buffer, so the switches times the buffer size must cover
        // the recorded frames.
        EXPECT_GE(r.asio->bufferSwitches * uint64_t(c.buffer), r.asio->recordedFrames);
        EXPECT_EQ(r.asio->resets, 0u);
        EXPECT_EQ(r.wave.bitExact, true);
        ASSERT_TRUE(r.wave.offsetFrames);
        // The delay found in the recording may not exceed the input and output latencies that the
        // driver itself reports.
        EXPECT_LE(*r.wave.offsetFrames, r.asio->inputLatencyFrames + r.asio->outputLatencyFrames);
        EXPECT_TRUE(r.Clean());
        EXPECT_EQ(vdasim::AudioReader(o.out).Frames(), r.asio->recordedFrames);
    }
}

TEST_F(AsioRigTest, RecordTakesExactlyTheFramesAskedForWithTheDriversFiguresInTheReport) {
    vdasim::RigOptions o = Options(vdasim::Scenario::AsioRecord);
    o.seconds = 0.3;
    o.file = PathOf("rec.wav");
    const vdasim::RunReport r = vdasim::RunRig(o);

    ASSERT_TRUE(r.asio);
    // 0.3 s at 48 kHz is 14400 frames, a count that need not be a multiple of the buffer size.
    EXPECT_EQ(r.asio->recordedFrames, 14400u);
    EXPECT_EQ(r.asio->playedFrames, 0u);
    EXPECT_FALSE(r.asio->driver.empty());
    EXPECT_TRUE(r.Clean());
    vdasim::AudioReader recording(o.file);
    ASSERT_EQ(recording.Frames(), 14400u);
    std::vector<int32_t> samples(14400 * vdasim::kChannels);
    recording.Read(samples.data(), 14400);
    // The count of zero samples must differ from the total, so at least one sample carries sound.
    EXPECT_NE(std::count(samples.begin(), samples.end(), 0), std::ptrdiff_t(samples.size()));

    const nlohmann::json json = vdasim::ToJson(r);
    EXPECT_EQ(json["scenario"], "asio-record");
    EXPECT_EQ(json["asio"]["recorded_frames"], 14400);
    EXPECT_EQ(json["asio"]["buffer_frames"], r.asio->bufferFrames);
    EXPECT_EQ(json["asio"]["input_latency_frames"], r.asio->inputLatencyFrames);
    EXPECT_EQ(json["recording"], o.file);
}

TEST_F(AsioRigTest, RecordFeedsTheInputFileThroughTheHostUnchanged) {
    constexpr size_t kFrames = 4800;
    std::vector<int32_t> noise(kFrames * vdasim::kChannels);
    vdasim::MakeNoise(kFrames)->Read(noise.data(), kFrames);
    vdasim::AudioWriter(PathOf("in.wav"), 48000).Write(noise.data(), kFrames);
    vdasim::RigOptions o = Options(vdasim::Scenario::AsioRecord);
    // 0.2 s is 9600 frames, twice the file's 4800, so the recording is long enough to include the
    // silence after the file ends.
    o.seconds = 0.2;
    o.input = PathOf("in.wav");
    o.file = PathOf("rec.wav");
    vdasim::RunRig(o);

    vdasim::AudioReader recording(o.file);
    std::vector<int32_t> samples(9600 * vdasim::kChannels);
    ASSERT_EQ(recording.Read(samples.data(), 9600), 9600u);
    // Once the stream is steady (from its fourth buffer) the host finds the
    // file's frames in order and unchanged.
    const auto steady = samples.begin() + std::ptrdiff_t(4 * 256 * vdasim::kChannels);
    // The first two steady frames, four samples, are looked up in the noise to learn how far into
    // the file the stream has got.
    const auto match =
        std::search(noise.begin(), noise.end(), steady, steady + 2 * vdasim::kChannels);
    ASSERT_NE(match, noise.end());
    // The samples of the file from the match to its end. They must fit in the recording with some
    // left over, which keeps the comparison within bounds and gives the silence check something to
    // examine.
    const size_t rest = size_t(noise.end() - match);
    ASSERT_LT(rest, size_t(samples.end() - steady));
    // Demands that more than half the file, over 2400 frames, is still to come, so the comparison
    // covers a real stretch of it.
    EXPECT_GT(rest, noise.size() / 2);
    EXPECT_TRUE(std::equal(match, noise.end(), steady));
    EXPECT_TRUE(std::all_of(steady + std::ptrdiff_t(rest), samples.end(),
                            [](int32_t s) { return s == 0; }));
}

} // namespace

namespace {

std::vector<int32_t> ReadAll(const std::string& path) {
    vdasim::AudioReader reader(path);
    std::vector<int32_t> samples(reader.Frames() * vdasim::kChannels);
    reader.Read(samples.data(), reader.Frames());
    return samples;
}

// From the first non-silent frame on.
std::vector<int32_t> FromFirstSound(const std::vector<int32_t>& samples) {
    const auto first = std::find_if(samples.begin(), samples.end(), [](int32_t s) { return s; });
    // Clearing the lowest bit steps back to the start of the two-channel frame: if the first sound
    // is at index 7, a right sample, the copy starts at 6. With no sound at all, `first` is the
    // end and the result is empty.
    return {samples.begin() + ((first - samples.begin()) & ~std::ptrdiff_t(1)), samples.end()};
}

TEST_F(AsioRigTest, DemoRecordsTheInputsThroughTheHostWhileTheWaveStreamStaysBitExact) {
    vdasim::RigOptions o = Options(vdasim::Scenario::Demo);
    o.seconds = 0.25;
    o.asio = true;
    const vdasim::RunReport r = vdasim::RunRig(o);

    EXPECT_EQ(r.wave.renderFrames, 12000u);
    EXPECT_EQ(r.wave.bitExact, true);
    EXPECT_TRUE(r.Clean());
    ASSERT_TRUE(r.asio);
    // The host's recording must be longer than the 12000 rendered frames, since it has to hold the
    // whole tone plus the silence before it.
    EXPECT_GT(r.asio->recordedFrames, r.wave.renderFrames);
    EXPECT_EQ(r.asio->playedFrames, 0u);
    ASSERT_EQ(r.asio->recording, PathOf("state") + "/demo-asio.wav");
    EXPECT_EQ(vdasim::ToJson(r)["asio"]["recording"], r.asio->recording);

    // Both recorded the same inputs: the tone that came back, from its start.
    const std::vector<int32_t> wave = FromFirstSound(ReadAll(r.recording));
    const std::vector<int32_t> asio = FromFirstSound(ReadAll(r.asio->recording));
    // 0.25 s of tone is 12000 frames, 24000 samples. The recordings may differ in length and
    // leading silence, so the comparison starts at the first sound in each and stops after the
    // tone.
    const size_t tone = 12000 * vdasim::kChannels;
    ASSERT_GE(wave.size(), tone);
    ASSERT_GE(asio.size(), tone);
    EXPECT_TRUE(std::equal(wave.begin(), wave.begin() + tone, asio.begin()));
}

} // namespace

namespace {

TEST_F(AsioRigTest, ProductBsAsioDriverStreamsAgainstTheKernelDriverUnderItsServiceName) {
    constexpr size_t kFrames = 4800;
    std::vector<int32_t> noise(kFrames * vdasim::kChannels);
    vdasim::MakeNoise(kFrames)->Read(noise.data(), kFrames);
    vdasim::AudioWriter(PathOf("in.wav"), 48000).Write(noise.data(), kFrames);
    vdasim::RigOptions o = Options(vdasim::Scenario::AsioPlay);
    o.file = PathOf("in.wav");
    // Selects the other product's ASIO driver while the scenario stays the same, so its name in
    // the report shows which driver ran.
    o.productB = true;
    const vdasim::RunReport r = vdasim::RunRig(o);

    ASSERT_TRUE(r.asio);
    EXPECT_EQ(r.asio->driver, ProductB::DriverName);
    EXPECT_EQ(r.asio->playedFrames, kFrames);
    EXPECT_EQ(r.wave.bitExact, true);
    EXPECT_TRUE(r.Clean());
}

} // namespace
