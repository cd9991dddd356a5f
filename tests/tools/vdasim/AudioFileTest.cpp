/*
 * Checks that audio survives the trip through files and through the packed 24-bit form without a
 * changed sample. Known samples are written with AudioWriter or directly with libsndfile, read
 * back through AudioReader and compared under the 24-bit mask. The packing tests go between 32-bit
 * samples and three-byte ones, and the signal tests hold both ways of reading a source to the same
 * result. A writer must be closed or destroyed before its file is read, hence the inner blocks and
 * temporaries. The file tests share a fixture that supplies their folder.
 */
#include "AudioFile.h"
#include "Signals.h"

#include "support/StateFolder.h"

#include <gtest/gtest.h>

#include <sndfile.hh>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

class AudioFileTest : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return (folder_.Path() / name).string(); }

    StateFolder folder_;
};

// Expects a reader still at its start, because it asks for the full frame count and requires all
// of it in a single read.
std::vector<int32_t> ReadAll(vdasim::AudioReader& reader) {
    std::vector<int32_t> samples(reader.Frames() * vdasim::kChannels);
    EXPECT_EQ(reader.Read(samples.data(), reader.Frames()), reader.Frames());
    return samples;
}

TEST_F(AudioFileTest, WrittenFramesReadBackExactlyWithTheirRate) {
    std::vector<int32_t> noise(1000 * vdasim::kChannels);
    vdasim::MakeNoise(1000)->Read(noise.data(), 1000);
    // The first half as samples, the rest packed into the writer's room, as
    // a capture pin hands them on.
    std::vector<uint8_t> packed(500 * vdasim::kPackedFrameBytes + vdasim::kPackedSlack);
    // Packs frames 500 to 999. The buffer has kPackedSlack bytes beyond the last frame, room that
    // the packing functions are given throughout these tests.
    vdasim::PackFrames(noise.data() + 500 * vdasim::kChannels, 500, packed.data());
    {
        vdasim::AudioWriter writer(PathOf("noise.wav"), 96000);
        writer.Write(noise.data(), 500);
        for (size_t f = 0; f < 500; f += 100) {
            // Claim hands out room for 100 packed frames inside the writer, and Commit follows
            // once they are filled in. Five rounds add the second half after the 500 frames passed
            // to Write.
            std::memcpy(writer.Claim(100), &packed[f * vdasim::kPackedFrameBytes],
                        100 * vdasim::kPackedFrameBytes);
            writer.Commit(100);
        }
    }
    vdasim::AudioReader reader(PathOf("noise.wav"));
    EXPECT_EQ(reader.Rate(), 96000u);
    // Exact equality with the source holds because the noise has a zero low byte, so nothing is
    // lost at 24 bits.
    EXPECT_EQ(ReadAll(reader), noise);
}

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A file written over in place holds the new recording alone, byte for byte
// what a new file gets, whether the old one was longer or shorter.
TEST_F(AudioFileTest, AFileWrittenOverHoldsTheNewRecordingAlone) {
    std::vector<int32_t> noise(100000 * vdasim::kChannels);
    vdasim::MakeNoise(100000)->Read(noise.data(), 100000);
    // The new recording has 60000 frames: over 100000 the file must shrink, over 10 it must grow.
    for (size_t before : {size_t{100000}, size_t{10}}) {
        vdasim::AudioWriter(PathOf("old.wav"), 44100).Write(noise.data(), before);
        {
            vdasim::AudioWriter writer(PathOf("old.wav"), 48000);
            // Starting at frame 7 shifts the new content against the old, so frames left over from
            // the earlier recording would show up as a difference. This writer is closed
            // explicitly and then destroyed, the one for new.wav is just destroyed, and both must
            // give the same bytes.
            writer.Write(noise.data() + 7 * vdasim::kChannels, 60000);
            writer.Close();
        }
        vdasim::AudioWriter(PathOf("new.wav"), 48000)
            .Write(noise.data() + 7 * vdasim::kChannels, 60000);
        const std::string over = Bytes(PathOf("old.wav")), fresh = Bytes(PathOf("new.wav"));
        EXPECT_EQ(over.size(), fresh.size()) << before << " frames before";
        // Comparing to a bool keeps a failure message short; EXPECT_EQ would print both files.
        EXPECT_TRUE(over == fresh) << before << " frames before";
        vdasim::AudioReader reader(PathOf("old.wav"));
        EXPECT_EQ(reader.Rate(), 48000u);
        EXPECT_EQ(reader.Frames(), 60000u);
    }
}

TEST_F(AudioFileTest, AFileThatCannotBeCreatedNamesItself) {
    try {
        // The folder `missing` does not exist, so the constructor has to throw, and the path must
        // appear in its message.
        vdasim::AudioWriter writer(PathOf("missing/out.wav"), 48000);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing/out.wav"), std::string::npos);
    }
}

TEST_F(AudioFileTest, MonoFeedsBothChannelsAndWideSamplesKeep24Bits) {
    const std::vector<int32_t> mono = {0x12345678, -0x12345678, 0x7FFFFFFF};
    {
        // Written with libsndfile because AudioWriter takes two-channel frames. The handle closes
        // at the end of the block, before the reader opens the file.
        SndfileHandle file(PathOf("mono.wav"), SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_32, 1,
                           44100);
        file.writef(mono.data(), sf_count_t(mono.size()));
    }
    vdasim::AudioReader reader(PathOf("mono.wav"));
    std::vector<int32_t> expected;
    // Each mono sample is expected twice, once per channel, without its lowest byte: 0x12345678
    // becomes 0x12345600 and 0x7FFFFFFF becomes 0x7FFFFF00.
    for (int32_t s : mono)
        expected.insert(expected.end(), 2, s & vdasim::kSampleMask);
    EXPECT_EQ(ReadAll(reader), expected);
}

TEST(PackedFramesTest, AreEachSamplesTopThreeBytesLittleEndianAndUnpackTo24Bits) {
    std::mt19937 random(7);
    // The small counts cover an empty input and both odd and even numbers of frames, where code
    // that handles several frames at a time would have a remainder.
    for (size_t frames : {0, 1, 2, 3, 8, 9}) {
        std::vector<int32_t> samples(frames * vdasim::kChannels);
        for (int32_t& s : samples)
            s = int32_t(random());
        // The edge values replace the first samples as far as there is room: one frame takes two
        // of them, three frames take all five. 0xFF lies entirely in the dropped byte and unpacks
        // to 0, while 0x100 is the smallest positive value that survives.
        const int32_t edges[] = {std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), -1, 0xFF, 0x100};
        for (size_t i = 0; i < samples.size() && i < std::size(edges); ++i)
            samples[i] = edges[i];
        std::vector<uint8_t> packed(frames * vdasim::kPackedFrameBytes + vdasim::kPackedSlack);
        vdasim::PackFrames(samples.data(), frames, packed.data());
        std::vector<int32_t> unpacked(samples.size());
        vdasim::UnpackFrames(packed.data(), frames, unpacked.data());
        for (size_t i = 0; i < samples.size(); ++i) {
            const auto sample = static_cast<uint32_t>(samples[i]);
            // Byte b holds bits 8(b + 1) and up, so 0x12345678 packs to 0x56, 0x34, 0x12 and its
            // lowest byte, 0x78, is dropped.
            for (size_t b = 0; b < 3; ++b)
                EXPECT_EQ(packed[3 * i + b], uint8_t(sample >> (8 * (b + 1))))
                    << frames << " frames, sample " << i << ", byte " << b;
            EXPECT_EQ(unpacked[i], samples[i] & vdasim::kSampleMask) << frames << " frames";
        }
    }
}

TEST_F(AudioFileTest, UnreadableFileNamesItself) {
    try {
        vdasim::AudioReader reader(PathOf("missing.wav"));
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing.wav"), std::string::npos);
    }
}

TEST(SignalsTest, SourcesStopAtTheirLengthWith24BitSamples) {
    std::unique_ptr<vdasim::SignalSource> sources[] = {vdasim::MakeTone(48000, 500),
                                                       vdasim::MakeNoise(500)};
    for (auto& source : sources) {
        std::vector<int32_t> samples(600 * vdasim::kChannels);
        EXPECT_EQ(source->Read(samples.data(), 300), 300u);
        // Continues at frame 300, which is sample 600. Of the 500 frames 200 are left, so the read
        // comes up short, and the next one returns 0.
        EXPECT_EQ(source->Read(samples.data() + 600, 300), 200u);
        EXPECT_EQ(source->Read(samples.data(), 300), 0u);
        bool channelsDiffer = false;
        for (size_t f = 0; f < 500; ++f) {
            EXPECT_EQ(samples[2 * f] & 0xFF, 0);
            channelsDiffer |= samples[2 * f] != samples[2 * f + 1];
        }
        EXPECT_TRUE(channelsDiffer);
    }
}

TEST(SignalsTest, PackedFramesAreTheSamplesPacked) {
    // The tone's table at 44.1 kHz is 4410 frames long: the reads go round it.
    for (uint32_t rate : {44100u, 192000u}) {
        // Two separate sets of equal sources, since reading advances a source. One set is read as
        // samples and the other packed, in the same steps, so they must generate identical
        // signals.
        std::unique_ptr<vdasim::SignalSource> samples[] = {vdasim::MakeTone(rate, 10000),
                                                           vdasim::MakeNoise(10000)};
        std::unique_ptr<vdasim::SignalSource> packed[] = {vdasim::MakeTone(rate, 10000),
                                                          vdasim::MakeNoise(10000)};
        for (size_t s = 0; s < std::size(samples); ++s) {
            std::vector<int32_t> read(10000 * vdasim::kChannels);
            std::vector<uint8_t> expected(10000 * vdasim::kPackedFrameBytes + vdasim::kPackedSlack);
            std::vector<uint8_t> got(expected.size());
            // The chunk sizes run 1, 4, 13, 40, 121, 364, 1093, 1281, 1845 and so on, so reads
            // start at uneven places. The ninth starts at frame 2917 and runs to 4762, crossing
            // the end of the 4410-frame table within one read. The last is cut to what remains of
            // the 10000.
            for (size_t f = 0, chunk = 1; f < 10000; f += chunk, chunk = chunk * 3 % 1999 + 1) {
                const size_t n = std::min<size_t>(chunk, 10000 - f);
                ASSERT_EQ(samples[s]->Read(&read[f * vdasim::kChannels], n), n);
                ASSERT_EQ(packed[s]->ReadPacked(&got[f * vdasim::kPackedFrameBytes], n), n);
            }
            EXPECT_EQ(packed[s]->ReadPacked(got.data(), 1), 0u);
            vdasim::PackFrames(read.data(), 10000, expected.data());
            // The slack bytes are not part of any frame and may differ, so both buffers are cut to
            // the packed frames before comparing.
            got.resize(10000 * vdasim::kPackedFrameBytes);
            expected.resize(got.size());
            EXPECT_EQ(got, expected) << rate << " Hz, source " << s;
        }
    }
}

} // namespace
