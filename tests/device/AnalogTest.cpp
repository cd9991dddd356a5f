/*
 * Checks the sample path of the virtual device: what its inputs deliver to the host as loopback,
 * tone or WAV file, and what its outputs play, tap, record and measure. A typical test fills a
 * DeviceConfig, builds the device from it, calls StartStreams, then exchanges packets by
 * microframe number through IsoOut and Capture. Samples are interleaved stereo int32_t, so a frame
 * is two samples or 8 bytes, and a 48 kHz microframe carries 6 frames or 48 bytes.
 */
#include "DeviceWire.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <numbers>
#include <stdexcept>
#include <unistd.h>
#include <string>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::InputKind;
using vdev::VirtualUac2Device;

namespace {

// A directory of its own for the files one test writes.
class TempDir {
public:
    // The name joins suite, test and process id, so tests running in parallel processes get
    // separate directories. current_test_info() is null outside a running test, so create this
    // only inside a test body.
    TempDir() {
        const auto* info = testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                ("vdev-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" +
                 std::to_string(::getpid()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Writes interleaved samples; `format` is the encoding alone, the WAV container is added here.
// libsndfile treats int samples as full-scale 32-bit, so a 16-bit file keeps the upper half of
// each. A failed open returns from this function only, and the calling test carries on.
void WriteWav(const std::string& path, int rate, int channels, int format,
              const std::vector<int32_t>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_writef_int(file, samples.data(), static_cast<sf_count_t>(samples.size() / channels));
    sf_close(file);
}

// Every sample captured over `microframes`, one packet per microframe.
std::vector<int32_t> CaptureRun(VirtualUac2Device& device, uint64_t microframes) {
    std::vector<int32_t> all;
    for (uint64_t m = 0; m < microframes; ++m) {
        const auto samples = Capture(device, m);
        all.insert(all.end(), samples.begin(), samples.end());
    }
    return all;
}

// A frame is silent only when both channels are zero: {0, 0, 0, 5} gives 1. Wholly silent input
// gives its full frame count, empty input 0.
size_t LeadingSilentFrames(const std::vector<int32_t>& samples) {
    size_t n = 0;
    while (n * 2 < samples.size() && samples[n * 2] == 0 && samples[n * 2 + 1] == 0)
        ++n;
    return n;
}

} // namespace

TEST(Loopback, IsBitExactAfterTheConverterDelay) {
    struct Case {
        uint32_t rate;
        uint32_t packetBytes; // what the host sends per microframe
        uint32_t delayFrames;
        uint64_t playedMicroframes = 1200; // 24000: past the line's ring of 131072 frames
    };
    // The 48 kHz case without delay comes first because later 48 kHz cases are measured against
    // its lead. At 44.1 kHz the 44 bytes are five and a half frames, so every second packet starts
    // in the middle of a frame.
    const Case cases[] = {
        {48000, 48, 0}, {48000, 48, 1},  {48000, 48, 37},    {48000, 48, 4800},
        {44100, 44, 0}, {44100, 44, 23}, {192000, 192, 100}, {48000, 48, 37, 24000},
    };
    std::optional<size_t> startAt48k;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, delay " << c.delayFrames);
        DeviceConfig config;
        config.initialSampleRate = c.rate;
        config.input.kind = InputKind::Loopback;
        config.converterDelayFrames = c.delayFrames;
        config.tapOutputs = true;
        VirtualUac2Device device(config);
        StartStreams(device);
        // Lengthens the run by about the delay, so that delayed audio still has time to return:
        // 4800 frames at 6 per microframe add 800, giving 2000. The division rate / 8000 rounds
        // down, so 44.1 kHz counts as 5.
        const uint64_t microframes = c.playedMicroframes + c.delayFrames / (c.rate / 8000);
        // Full-scale values included: 0 dB must not touch a single bit.
        std::vector<int32_t> pattern;
        // n starts at 1 and the second channel is never zero, so no played frame can pass for
        // leading silence. Multiplying as uint32_t lets the product wrap without signed overflow.
        for (int32_t n = 1; n <= static_cast<int32_t>(microframes * c.packetBytes / 8); ++n) {
            pattern.push_back(n % 3 == 0 ? INT32_MIN + n : int32_t(uint32_t(n) * 65537u));
            pattern.push_back(n % 5 == 0 ? INT32_MAX - n : -n);
        }
        const auto bytes = ToBytes(pattern);
        std::vector<int32_t> captured;
        for (uint64_t m = 0; m < microframes; ++m) {
            device.IsoOut(0x01, m, bytes.data() + m * c.packetBytes, c.packetBytes);
            const auto samples = Capture(device, m);
            captured.insert(captured.end(), samples.begin(), samples.end());
        }
        ASSERT_EQ(device.Counters().underruns, 0u);
        const size_t lead = LeadingSilentFrames(captured);
        ASSERT_LT(lead * 2, captured.size()) << "nothing came back";
        const std::vector<int32_t> back(captured.begin() + lead * 2, captured.end());
        // What came back is what was played, from its first frame on.
        const auto& played = device.Outputs().Tap();
        // std::equal is given no end for its second range, so the tap must be shown to be long
        // enough first.
        ASSERT_GE(played.size(), back.size());
        EXPECT_TRUE(std::equal(back.begin(), back.end(), pattern.begin()));
        EXPECT_TRUE(std::equal(back.begin(), back.end(), played.begin()));
        if (c.rate == 48000 && c.delayFrames == 0)
            startAt48k = lead;
        if (c.rate == 48000 && startAt48k) {
            EXPECT_EQ(lead, *startAt48k + c.delayFrames) << "the delay is exact";
        }
    }
    EXPECT_TRUE(startAt48k.has_value());
}

TEST(Loopback, PassesBothFeatureUnits) {
    DeviceConfig config;
    config.input.kind = InputKind::Loopback;
    VirtualUac2Device device(config);
    StartStreams(device);
    // wValue holds the control selector and the channel, wIndex the unit in its high byte. Volume
    // is a signed little-endian count of 1/256 dB: 0xFA00 is -1536, or -6 dB, and 0xF200 is -3584,
    // or -14 dB.
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0201, 0x0A00, {0x00, 0xFA})); // -6 dB out
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0201, 0x0B00, {0x00, 0xF2})); // -14 dB in
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0102, 0x0B00, {1}));          // input 2 muted
    const int32_t level = 1 << 30;
    const auto bytes = ToBytes(std::vector<int32_t>(12, level));
    std::vector<int32_t> captured;
    for (uint64_t m = 0; m < 200; ++m) {
        device.IsoOut(0x01, m, bytes.data(), 48);
        const auto s = Capture(device, m);
        captured.insert(captured.end(), s.begin(), s.end());
    }
    ASSERT_GE(captured.size(), 2u);
    // Looks at the last frame, well after the silent start. Gains in decibels add up, -6 and -14
    // giving -20, so the result shows both units at work; the frame's second sample is the muted
    // channel.
    EXPECT_NEAR(20 * std::log10(captured[captured.size() - 2] / double{level}), -20.0, 0.001);
    EXPECT_EQ(captured.back(), 0);
}

TEST(ToneInput, HasItsFrequencyAndLevel) {
    struct Case {
        uint32_t rate;
        double frequency, levelDb;
    };
    const Case cases[] = {{48000, 1000, -6}, {44100, 441, 0}, {96000, 997, -30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frequency << " Hz at " << c.levelDb << " dB");
        DeviceConfig config;
        config.initialSampleRate = c.rate;
        config.input = {InputKind::Tone, c.frequency, c.levelDb, {}};
        VirtualUac2Device device(config);
        StartStreams(device);
        const auto samples = CaptureRun(device, 8000); // one second
        // One second must yield exactly `rate` frames, also at 44.1 kHz, where 5.5125 frames fall
        // to a microframe and packet sizes have to vary.
        ASSERT_EQ(samples.size(), size_t{c.rate} * 2);
        int crossings = 0;
        int64_t peak = 0;
        for (size_t i = 0; i < samples.size(); i += 2) {
            ASSERT_EQ(samples[i], samples[i + 1]) << "the same tone on both inputs";
            peak = std::max<int64_t>(peak, std::llabs(samples[i]));
            // Counts rises from negative to non-negative, one per cycle, so the count over one
            // second is the frequency. The tolerance of 1 covers a cycle cut by the start or end
            // of the run.
            if (i >= 2 && samples[i - 2] < 0 && samples[i] >= 0)
                ++crossings;
        }
        EXPECT_NEAR(crossings, c.frequency, 1.0);
        EXPECT_NEAR(20 * std::log10(peak / 2147483647.0), c.levelDb, 0.01);
    }
}

TEST(ToneInput, StaysInPhaseAcrossAGap) {
    DeviceConfig config;
    config.input = {InputKind::Tone, 1000, -6, {}};
    VirtualUac2Device device(config);
    StartStreams(device);
    // 1 kHz at 48 kHz: 48 frames a cycle, so microframes 8 apart start alike.
    const auto first = Capture(device, 0);
    // 80 microframes are 480 frames, ten whole cycles, so equal packets mean the tone kept running
    // through the gap. Microframes 1 to 79 were never collected, which makes 79 * 6 = 474 dropped
    // frames.
    const auto later = Capture(device, 80);
    EXPECT_EQ(first, later);
    EXPECT_EQ(device.Counters().droppedFrames, 79u * 6);
}

TEST(ToneInput, FillsPacketsWhereverTheyLie) {
    // The same tone into aligned packets, into packets at an odd address and
    // into packets with room for five of the microframe's six frames.
    DeviceConfig config;
    config.input = {InputKind::Tone, 1000, -6, {}};
    VirtualUac2Device aligned(config), odd(config), narrow(config);
    for (VirtualUac2Device* device : {&aligned, &odd, &narrow})
        StartStreams(*device);
    std::vector<uint8_t> buffer(1 + 1024);
    for (uint64_t m = 0; m < 16; ++m) {
        const auto expected = Capture(aligned, m);
        ASSERT_EQ(expected.size(), 12u);
        // One byte past the start of the allocation is an odd address, so the device cannot rely
        // on 4-byte alignment of the packet.
        const uint32_t n = odd.IsoIn(0x82, m, buffer.data() + 1, 1024);
        EXPECT_EQ(ToSamples(buffer.data() + 1, n), expected);
        // 40 bytes hold five frames. The next packet is again compared from the start of its own
        // microframe, so the sixth frame is lost, not carried over.
        EXPECT_EQ(Capture(narrow, m, 40),
                  std::vector<int32_t>(expected.begin(), expected.begin() + 10));
    }
}

TEST(WavInput, PlaysTheFileFrameByFrameThenSilence) {
    TempDir dir;
    struct Case {
        std::string name;
        int rate, channels, format;
        std::vector<int32_t> fileSamples; // as written
        std::vector<int32_t> expected;    // what the inputs carry, stereo
    };
    std::vector<int32_t> stereo, mono, monoExpected, sixteen, sixteenExpected;
    for (int32_t n = 1; n <= 3000; ++n) {
        stereo.push_back(n * 1000 + 7);
        stereo.push_back(INT32_MIN + n);
        mono.push_back(-n * 4099);
        monoExpected.push_back(-n * 4099);
        monoExpected.push_back(-n * 4099);
        // Only values with an empty lower half survive 16-bit storage unchanged, so file and
        // expectation can be the same vector.
        sixteen.push_back(n << 16);
        sixteen.push_back(-(n << 16));
    }
    const Case cases[] = {
        {"32-bit stereo", 48000, 2, SF_FORMAT_PCM_32, stereo, stereo},
        // The file's own rate does not matter: one file frame per device frame.
        {"32-bit mono at 22.05 kHz", 22050, 1, SF_FORMAT_PCM_32, mono, monoExpected},
        {"16-bit stereo", 96000, 2, SF_FORMAT_PCM_16, sixteen, sixteen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("input.wav");
        WriteWav(path, c.rate, c.channels, c.format, c.fileSamples);
        DeviceConfig config;
        config.input.kind = InputKind::WavFile;
        config.input.wavPath = path;
        VirtualUac2Device device(config);
        StartStreams(device);
        // The file starts with the first frame captured, whenever that is.
        std::vector<int32_t> captured;
        // 600 microframes of 6 frames are 3600 frames; the 3000 from the file leave 600 that must
        // be silent.
        for (uint64_t m = 5000; m < 5000 + 600; ++m) {
            const auto s = Capture(device, m);
            captured.insert(captured.end(), s.begin(), s.end());
        }
        ASSERT_EQ(captured.size(), 600u * 12);
        const std::vector<int32_t> head(captured.begin(), captured.begin() + c.expected.size());
        EXPECT_EQ(head, c.expected);
        EXPECT_EQ(LeadingSilentFrames({captured.begin() + c.expected.size(), captured.end()}),
                  600u * 6 - c.expected.size() / 2)
            << "silence after the end";
    }
}

TEST(WavInput, FloatFilesAreScaledToFullScale) {
    TempDir dir;
    const std::string path = dir.File("float.wav");
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    const float frames[] = {0.5f, -0.25f, 1.0f, -1.0f, 2.0f, -3.0f};
    sf_writef_float(file, frames, 3);
    sf_close(file);

    DeviceConfig config;
    config.input.kind = InputKind::WavFile;
    config.input.wavPath = path;
    VirtualUac2Device device(config);
    StartStreams(device);
    const auto samples = Capture(device, 0);
    ASSERT_EQ(samples.size(), 12u);
    // Full scale is 2^31, so 0.5 becomes 1 << 30. 1.0 would be 2^31, one more than int32_t holds,
    // and stops at INT32_MAX, while -1.0 is exactly INT32_MIN.
    const std::vector<int32_t> expected = {1 << 30,   -(1 << 29), INT32_MAX, INT32_MIN,
                                           INT32_MAX, INT32_MIN}; // beyond full scale: clipped
    EXPECT_EQ(std::vector<int32_t>(samples.begin(), samples.begin() + 6), expected);
}

TEST(WavInput, AMissingFileFailsTheConstruction) {
    DeviceConfig config;
    config.input.kind = InputKind::WavFile;
    config.input.wavPath = "/nonexistent/input.wav";
    // The braces matter: VirtualUac2Device(config) as a statement would declare a default-built
    // variable named config, and the missing path would never be tried.
    EXPECT_THROW(VirtualUac2Device{config}, std::runtime_error);
}

TEST(OutputSink, ARecordingThatCannotBeCreatedFailsTheConstruction) {
    DeviceConfig config;
    config.outputWavPath = "/nonexistent/outputs.wav";
    EXPECT_THROW(VirtualUac2Device{config}, std::runtime_error);
}

TEST(OutputSink, RecordsWhatTheOutputsPlayed) {
    TempDir dir;
    const std::string path = dir.File("outputs.wav");
    // The inner block destroys the device, which ends the recording before the file is opened for
    // reading; this copy of the tap outlives it.
    std::vector<int32_t> played;
    {
        DeviceConfig config;
        config.initialSampleRate = 96000;
        config.outputWavPath = path;
        config.tapOutputs = true;
        VirtualUac2Device device(config);
        StartStreams(device);
        std::vector<int32_t> samples;
        for (int32_t n = 0; n < 24000; ++n)
            samples.push_back(n * 3001 - 5);
        const auto bytes = ToBytes(samples);
        for (uint64_t m = 0; m < 1000; ++m)
            device.IsoOut(0x01, m, bytes.data() + m * 96, 96);
        device.AdvanceTo(1010); // plays out, then starves
        played = device.Outputs().Tap();
        EXPECT_EQ(device.Outputs().FramesPlayed(), played.size() / 2);
    }
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(info.samplerate, 96000);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_32);
    std::vector<int32_t> recorded(static_cast<size_t>(info.frames) * 2);
    sf_readf_int(file, recorded.data(), info.frames);
    sf_close(file);
    EXPECT_EQ(recorded, played);
}

// The meters against their plain definition: the largest magnitude, and each
// channel's squares added one frame after the other, to the last bit. Blocks
// of every length meet the vector loop's pairs and its odd last frame.
TEST(OutputSink, MetersAreTheExactPeakAndOrderedSumOfSquares) {
    std::mt19937 random(12);
    std::vector<int32_t> samples(2 * 4000);
    for (int32_t& s : samples)
        s = static_cast<int32_t>(random());
    samples[1001] = INT32_MIN;
    samples[2500] = INT32_MAX;
    const std::vector<int32_t> quiet(samples.size(), -3);
    const std::vector<int32_t>* const inputs[] = {&samples, &quiet};
    for (const std::vector<int32_t>* input : inputs) {
        vdev::OutputSink sink("", 48000, false);
        uint32_t peak[2] = {};
        double sum[2] = {};
        uint64_t frames = 0;
        // Block lengths run from 0 to 9, then start again at 1. The empty first block checks the
        // levels with nothing measured, and the minimum trims the last one: after 3996 frames only
        // 4 remain of the 9 due.
        for (uint32_t at = 0, length = 0; at < input->size() / 2;
             at += length, length = length % 9 + 1) {
            length = std::min<uint32_t>(length, uint32_t(input->size() / 2) - at);
            sink.Play(input->data() + size_t{at} * 2, length);
            for (uint32_t i = at * 2; i < (at + length) * 2; ++i) {
                const int32_t s = (*input)[i];
                // The magnitude is taken in 64 bits, since that of INT32_MIN is 2147483648, which
                // fits uint32_t but not int32_t.
                peak[i % 2] = std::max(peak[i % 2], uint32_t(std::abs(int64_t{s})));
                sum[i % 2] += double(s) * double(s);
            }
            frames += length;
            for (unsigned c = 0; c < 2; ++c) {
                // Compared exactly, not within a tolerance: floating-point sums depend on the
                // order of the additions, so a sink that added its squares in another order could
                // differ in the last bits.
                ASSERT_EQ(sink.Peak(c), peak[c]) << "at frame " << at;
                ASSERT_EQ(sink.Rms(c), frames == 0 ? 0.0 : std::sqrt(sum[c] / double(frames)))
                    << "at frame " << at;
            }
        }
        EXPECT_EQ(sink.MeasuredFrames(), frames);
        // After a reset a single frame must set the levels alone; a peak, sum or frame count left
        // from before would show here.
        sink.ResetLevels();
        sink.Play(input->data(), 1);
        EXPECT_EQ(sink.Peak(0), uint32_t(std::abs(int64_t{(*input)[0]})));
        const double last = (*input)[1];
        EXPECT_EQ(sink.Rms(1), std::sqrt(last * last));
    }
}
