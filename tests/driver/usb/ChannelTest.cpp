#include <gtest/gtest.h>

#include "usb/Channel.h"

#include <vector>

namespace {

constexpr LONG MAX = 0x7FFFFFFF;
constexpr LONG MIN = LONG(0x80000000);
constexpr LONG UNTOUCHED = 0x5A5A5A5A;

// An interleaved stereo buffer: channel 0 on the even samples, channel 1 on
// the odd ones, which must never be touched.
struct Stereo {
    std::vector<LONG> samples;
    explicit Stereo(const std::vector<LONG>& left) : samples(left.size() * 2, UNTOUCHED) {
        for (size_t i = 0; i < left.size(); i++)
            samples[i * 2] = left[i];
    }
    Channel Left() { return {samples.data(), 2}; }
    std::vector<LONG> LeftSamples() const {
        std::vector<LONG> left;
        for (size_t i = 0; i < samples.size(); i += 2)
            left.push_back(samples[i]);
        return left;
    }
    bool RightUntouched() const {
        for (size_t i = 1; i < samples.size(); i += 2)
            if (samples[i] != UNTOUCHED)
                return false;
        return true;
    }
};

struct MixCase {
    LONG destination;
    LONG source;
    LONG stored;
};

const MixCase mixCases[] = {
    {0x7FFFFFF0, 0x7FFFFFF0, MAX},   // positive overflow saturates
    {-0x7FFFFFF0, -0x7FFFFFF0, MIN}, // negative overflow saturates
    {3, -5, -2},
    {MAX, 1, MAX},
    {MIN, -1, MIN},
    {0x40000000, 0x3FFFFFFF, MAX},   // reaches the limit without overflow
    {-0x40000000, -0x40000000, MIN}, // the same on the negative side
    {MAX, MIN, -1},                  // opposite signs never saturate
    {0, MIN, MIN},
};

TEST(ChannelMix, SaturatesAtBothLimits) {
    for (const MixCase& c : mixCases) {
        LONG d = c.destination;
        LONG s = c.source;
        Channel::Mix({&d, 1}, {&s, 1}, 1);
        EXPECT_EQ(d, c.stored) << c.destination << " + " << c.source;
        EXPECT_EQ(s, c.source);
    }
}

struct PeakCase {
    const char* name;
    std::vector<LONG> source;
    LONG peak;
};

const PeakCase peakCases[] = {
    {"largest magnitude is negative", {3, -7, 5}, 7},
    {"most negative sample does not raise it", {MIN}, 0},
    {"most negative sample among others", {1, MIN, -2}, 2},
    {"most negative representable magnitude", {-MAX, 4}, MAX},
    {"silence", {0, 0, 0}, 0},
};

TEST(ChannelCopy, CopiesTheChannelAndReturnsItsPeak) {
    for (const PeakCase& c : peakCases) {
        Stereo source(c.source);
        Stereo destination(std::vector<LONG>(c.source.size(), 99));
        EXPECT_EQ(Channel::Copy(destination.Left(), source.Left(), ULONG(c.source.size())), c.peak)
            << c.name;
        EXPECT_EQ(destination.LeftSamples(), c.source) << c.name;
        EXPECT_TRUE(destination.RightUntouched()) << c.name;
    }
}

TEST(ChannelMix, ReturnsThePeakOfTheSourceNotOfTheSum) {
    for (const PeakCase& c : peakCases) {
        Stereo source(c.source);
        Stereo destination(std::vector<LONG>(c.source.size(), 100));
        EXPECT_EQ(Channel::Mix(destination.Left(), source.Left(), ULONG(c.source.size())), c.peak)
            << c.name;
        for (size_t i = 0; i < c.source.size(); i++)
            EXPECT_EQ(destination.LeftSamples()[i], 100 + c.source[i]) << c.name << " " << i;
        EXPECT_TRUE(destination.RightUntouched()) << c.name;
    }
}

TEST(ChannelCopy, ConvertsBetweenInterleavedAndPlanar) {
    Stereo interleaved({1, -2, 3, -4});
    std::vector<LONG> planar(4, 0);
    EXPECT_EQ(Channel::Copy({planar.data(), 1}, interleaved.Left(), 4), 4);
    EXPECT_EQ(planar, (std::vector<LONG>{1, -2, 3, -4}));

    Stereo back(std::vector<LONG>(4, 0));
    planar = {10, 20, 30, -40};
    EXPECT_EQ(Channel::Mix(back.Left(), {planar.data(), 1}, 4), 40);
    EXPECT_EQ(back.LeftSamples(), planar);
    EXPECT_TRUE(back.RightUntouched());
}

TEST(ChannelClear, ClearsOnlyItsOwnSamples) {
    Stereo buffer({1, 2, 3, 4});
    Channel::Clear({buffer.samples.data(), 2}, 3);
    EXPECT_EQ(buffer.LeftSamples(), (std::vector<LONG>{0, 0, 0, 4}));
    EXPECT_TRUE(buffer.RightUntouched());
}

// A null channel or a count of 0 returns 0 and writes nothing.
TEST(Channel, NullChannelsAndEmptyCountsDoNothing) {
    using Operation = LONG (*)(Channel, Channel, ULONG);
    const std::pair<const char*, Operation> operations[] = {{"Copy", Channel::Copy},
                                                            {"Mix", Channel::Mix}};
    for (auto [name, operation] : operations) {
        Stereo source({-9, 8});
        Stereo destination({1, 2});
        const Channel nullChannel = {nullptr, 2};
        struct {
            Channel destination;
            Channel source;
            ULONG count;
        } cases[] = {{nullChannel, source.Left(), 2},
                     {destination.Left(), nullChannel, 2},
                     {nullChannel, nullChannel, 2},
                     {destination.Left(), source.Left(), 0}};
        for (const auto& c : cases) {
            EXPECT_EQ(operation(c.destination, c.source, c.count), 0) << name;
            EXPECT_EQ(destination.LeftSamples(), (std::vector<LONG>{1, 2})) << name;
            EXPECT_EQ(source.LeftSamples(), (std::vector<LONG>{-9, 8})) << name;
        }
    }
    Channel::Clear({nullptr, 1}, 4); // must not crash
    Stereo buffer({1, 2});
    Channel::Clear(buffer.Left(), 0);
    EXPECT_EQ(buffer.LeftSamples(), (std::vector<LONG>{1, 2}));
}

} // namespace
