/*
 * Checks the Channel operations on LONG samples laid out at a stride: copying, mixing with
 * saturation, clearing, the peaks they return, and the forms that handle two channels at once.
 * Fixed tables state the expected sums and peaks; randomized tests then run the fast and pair
 * forms beside the plain Each forms on equal copies of the same input and compare stored samples
 * and peaks. Buffer and PairBuffer own the memory, and the Channel values taken from them point
 * into it, so a buffer has to outlive its views. Samples between those of a channel are compared
 * too, so a stray write there fails a test.
 */
#include <gtest/gtest.h>

#include "usb/Channel.h"

#include <random>
#include <vector>

namespace {

constexpr LONG MAX = 0x7FFFFFFF;
// The literal 0x80000000 does not fit a 32-bit int and is unsigned, so the cast is what makes it
// the most negative LONG.
constexpr LONG MIN = LONG(0x80000000);
// Fills the samples that belong to other channels. No value in the case tables equals it, so
// copying or mixing into the wrong slot changes something OthersUntouched can see.
constexpr LONG UNTOUCHED = 0x5A5A5A5A;

// One channel inside a buffer of `stride` interleaved channels; the samples
// of the other channels must never be touched.
struct Buffer {
    // Distance in samples from one frame to the next; at least 1, since Channel0 steps by it and
    // OthersUntouched divides by it.
    LONG stride;
    std::vector<LONG> samples;

    // Channel 0 takes the given samples and the rest keep the marker: {1, 2} at stride 2 becomes
    // 1, marker, 2, marker.
    Buffer(const std::vector<LONG>& channel, LONG stride = 2)
        : stride(stride), samples(channel.size() * stride, UNTOUCHED) {
        for (size_t i = 0; i < channel.size(); i++)
            samples[i * stride] = channel[i];
    }
    // The view points into the vector's storage, so it is good only while the vector is neither
    // resized nor destroyed.
    Channel View() { return {samples.data(), stride}; }
    std::vector<LONG> Channel0() const {
        std::vector<LONG> channel;
        for (size_t i = 0; i < samples.size(); i += stride)
            channel.push_back(samples[i]);
        return channel;
    }
    // Indexes that are multiples of the stride belong to channel 0 and are skipped. At stride 1
    // that is every index, so the result is then true whatever was written.
    bool OthersUntouched() const {
        for (size_t i = 0; i < samples.size(); i++)
            if (i % stride != 0 && samples[i] != UNTOUCHED)
                return false;
        return true;
    }
};

// One addition: stored is destination + source, held at MIN or MAX when the exact sum lies outside
// the LONG range.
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
    {-1, 0x7FFFFFF0, 0x7FFFFFEF},
    {100, -3, 97},
};

TEST(ChannelMix, SaturatesAtBothLimits) {
    for (const MixCase& c : mixCases) {
        LONG d = c.destination;
        LONG s = c.source;
        // A lone LONG serves as a channel of one frame at stride 1, so each row is checked apart
        // from the others.
        Channel::Mix({&d, 1}, {&s, 1}, 1);
        EXPECT_EQ(d, c.stored) << c.destination << " + " << c.source;
        EXPECT_EQ(s, c.source);
    }
}

// The peak is the largest magnitude in the source, with MIN passed over because its magnitude,
// 0x80000000, does not fit a LONG. For {1, MIN, -2} that leaves 1 and 2, so the peak is 2.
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
        Buffer source(c.source);
        // No peak case contains 99, so a sample that was not copied cannot pass for a copied one.
        Buffer destination(std::vector<LONG>(c.source.size(), 99));
        EXPECT_EQ(Channel::Copy(destination.View(), source.View(), ULONG(c.source.size())), c.peak)
            << c.name;
        EXPECT_EQ(destination.Channel0(), c.source) << c.name;
        EXPECT_TRUE(destination.OthersUntouched()) << c.name;
    }
}

TEST(ChannelMix, ReturnsThePeakOfTheSourceNotOfTheSum) {
    for (const PeakCase& c : peakCases) {
        Buffer source(c.source);
        // Starting from 100 separates the two possible peaks: source {3, -7, 5} gives sums 103, 93
        // and 105, yet 7 must come back. No sum here leaves the LONG range, so the plain addition
        // below is a valid expectation.
        Buffer destination(std::vector<LONG>(c.source.size(), 100));
        EXPECT_EQ(Channel::Mix(destination.View(), source.View(), ULONG(c.source.size())), c.peak)
            << c.name;
        for (size_t i = 0; i < c.source.size(); i++)
            EXPECT_EQ(destination.Channel0()[i], 100 + c.source[i]) << c.name << " " << i;
        EXPECT_TRUE(destination.OthersUntouched()) << c.name;
    }
}

// Every pairing of planar, interleaved stereo and a wider layout, with enough
// samples to cover a whole vector loop and its remainder.
TEST(Channel, CopiesAndMixesBetweenLayouts) {
    std::vector<LONG> destinations, sources, mixed;
    for (const MixCase& c : mixCases) {
        destinations.push_back(c.destination);
        sources.push_back(c.source);
        mixed.push_back(c.stored);
    }
    for (int repeat = 0; repeat < 2; repeat++) {
        destinations.insert(destinations.end(), destinations.begin(), destinations.end());
        sources.insert(sources.end(), sources.begin(), sources.end());
        mixed.insert(mixed.end(), mixed.begin(), mixed.end());
    }
    // The 11 mix cases doubled twice give 44 samples, with the saturating rows spread over
    // different positions of a block.
    const ULONG count = ULONG(sources.size());
    // The largest source magnitude in mixCases once the MIN rows are passed over.
    const LONG sourcePeak = 0x7FFFFFF0;

    for (LONG dStride : {1, 2, 3}) {
        for (LONG sStride : {1, 2, 3}) {
            Buffer source(sources, sStride);
            Buffer copied(destinations, dStride);
            EXPECT_EQ(Channel::Copy(copied.View(), source.View(), count), sourcePeak);
            EXPECT_EQ(copied.Channel0(), sources) << dStride << " <- " << sStride;
            EXPECT_TRUE(copied.OthersUntouched()) << dStride << " <- " << sStride;

            // Mix needs the original destination values, which the copy above has already
            // overwritten in its own buffer.
            Buffer destination(destinations, dStride);
            EXPECT_EQ(Channel::Mix(destination.View(), source.View(), count), sourcePeak);
            EXPECT_EQ(destination.Channel0(), mixed) << dStride << " <- " << sStride;
            EXPECT_TRUE(destination.OthersUntouched()) << dStride << " <- " << sStride;
            // The same source buffer fed both operations, so this also shows that neither wrote to
            // it.
            EXPECT_EQ(source.Channel0(), sources);
        }
    }
}

TEST(ChannelClear, ClearsOnlyItsOwnSamples) {
    // Four frames but a count of 3: the last sample has to survive, which catches a clear that
    // rounds up to a whole block.
    Buffer buffer({1, 2, 3, 4});
    Channel::Clear(buffer.View(), 3);
    EXPECT_EQ(buffer.Channel0(), (std::vector<LONG>{0, 0, 0, 4}));
    EXPECT_TRUE(buffer.OthersUntouched());
}

// Random samples, a third of them from the edges where magnitudes and sums
// saturate.
std::vector<LONG> RandomSamples(std::mt19937& random, size_t count) {
    const LONG edges[] = {MAX, MIN, -MAX, MAX - 1, MIN + 1, 0x40000000, -0x40000000, 0, 1, -1};
    std::uniform_int_distribution<LONG> any(MIN, MAX);
    // Draws 0 to 29 for the 10 edges: 0 to 9 pick an edge directly, 10 to 29 ask for a sample from
    // the full range.
    std::uniform_int_distribution<size_t> edge(0, std::size(edges) * 3 - 1);
    std::vector<LONG> samples(count);
    for (LONG& sample : samples) {
        const size_t pick = edge(random);
        sample = pick < std::size(edges) ? edges[pick] : any(random);
    }
    return samples;
}

// The fast forms against the plain ones: the same stored samples (the other
// channels' included) and the same peak, for every layout pairing and for
// counts around the vector width and its remainders. Buffers end right after
// the channel's last frame, so a block reaching beyond it is caught.
TEST(Channel, FastFormsGiveThePlainFormsResults) {
    // A fixed seed repeats the same samples on every run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20261219);
    const ULONG counts[] = {1, 3, 4, 5, 7, 8, 9, 13, 64, 255, 2048};
    for (LONG dStride : {1, 2, 3}) {
        for (LONG sStride : {1, 2, 3}) {
            for (ULONG count : counts) {
                SCOPED_TRACE(testing::Message() << dStride << " <- " << sStride << ", " << count);
                const auto source = RandomSamples(random, count * sStride);
                const auto destination = RandomSamples(random, count * dStride);
                // Each result gets its own copy of the input, while the originals stay const as
                // the reference for the source checks at the end.
                auto copyFrom = source, mixFrom = source;
                auto copied = destination, copiedEach = destination;
                auto mixed = destination, mixedEach = destination;
                auto cleared = destination, clearedEach = destination;
                EXPECT_EQ(
                    Channel::Copy({copied.data(), dStride}, {copyFrom.data(), sStride}, count),
                    Channel::CopyEach({copiedEach.data(), dStride}, {copyFrom.data(), sStride},
                                      count));
                EXPECT_EQ(Channel::Mix({mixed.data(), dStride}, {mixFrom.data(), sStride}, count),
                          Channel::MixEach({mixedEach.data(), dStride}, {mixFrom.data(), sStride},
                                           count));
                Channel::Clear({cleared.data(), dStride}, count);
                Channel::ClearEach({clearedEach.data(), dStride}, count);
                EXPECT_EQ(copied, copiedEach);
                EXPECT_EQ(mixed, mixedEach);
                EXPECT_EQ(cleared, clearedEach);
                EXPECT_EQ(copyFrom, source);
                EXPECT_EQ(mixFrom, source);
            }
        }
    }
}

// A null channel or a count of 0 returns 0 and writes nothing.
TEST(Channel, NullChannelsAndEmptyCountsDoNothing) {
    using Operation = LONG (*)(Channel, Channel, ULONG);
    const std::pair<const char*, Operation> operations[] = {{"Copy", Channel::Copy},
                                                            {"Mix", Channel::Mix}};
    for (auto [name, operation] : operations) {
        // The source peak would be 9 and both destination samples would change, so a call that did
        // any work cannot be mistaken for one that did nothing.
        Buffer source({-9, 8});
        Buffer destination({1, 2});
        const Channel nullChannel = {nullptr, 2};
        struct {
            Channel destination;
            Channel source;
            ULONG count;
        } cases[] = {{nullChannel, source.View(), 2},
                     {destination.View(), nullChannel, 2},
                     {nullChannel, nullChannel, 2},
                     {destination.View(), source.View(), 0}};
        for (const auto& c : cases) {
            EXPECT_EQ(operation(c.destination, c.source, c.count), 0) << name;
            EXPECT_EQ(destination.Channel0(), (std::vector<LONG>{1, 2})) << name;
            EXPECT_EQ(source.Channel0(), (std::vector<LONG>{-9, 8})) << name;
        }
    }
    Channel::Clear({nullptr, 1}, 4); // must not touch memory
    Buffer buffer({1, 2});
    Channel::Clear(buffer.View(), 0);
    EXPECT_EQ(buffer.Channel0(), (std::vector<LONG>{1, 2}));
}

} // namespace

namespace {

// A pair of channels in its own buffer, which ends right after the pair's
// last sample.
struct PairLayout {
    const char* name;
    size_t (*size)(ULONG count);
    void (*place)(LONG* buffer, ULONG count, Channel pair[2]);
};

const PairLayout pairLayouts[] = {
    {"frames", [](ULONG n) { return 2 * size_t(n); },
     [](LONG* b, ULONG, Channel p[2]) {
         p[0] = {b, 2}, p[1] = {b + 1, 2};
     }},
    {"planar", [](ULONG n) { return 2 * size_t(n) + 3; },
     [](LONG* b, ULONG n, Channel p[2]) {
         p[0] = {b, 1}, p[1] = {b + n + 3, 1};
     }},
    {"planar, channel 1 first", [](ULONG n) { return 2 * size_t(n); },
     [](LONG* b, ULONG n, Channel p[2]) {
         p[0] = {b + n, 1}, p[1] = {b, 1};
     }},
    {"planar, overlapping", [](ULONG n) { return size_t(n) + 2; },
     [](LONG* b, ULONG, Channel p[2]) {
         p[0] = {b, 1}, p[1] = {b + 2, 1};
     }},
    {"frames, channels swapped", [](ULONG n) { return 2 * size_t(n); },
     [](LONG* b, ULONG, Channel p[2]) {
         p[0] = {b + 1, 2}, p[1] = {b, 2};
     }},
    {"three channels, first two", [](ULONG n) { return 3 * size_t(n); },
     [](LONG* b, ULONG, Channel p[2]) {
         p[0] = {b, 3}, p[1] = {b + 1, 3};
     }},
    {"frames, channel 1 absent", [](ULONG n) { return 2 * size_t(n); },
     [](LONG* b, ULONG, Channel p[2]) {
         p[0] = {b, 2}, p[1] = {nullptr, 2};
     }},
};

// A layout's buffer of random samples and the pair inside it.
struct PairBuffer {
    std::vector<LONG> samples;
    Channel pair[2];

    // samples is declared before pair and is filled before the body runs, so place receives the
    // final storage.
    PairBuffer(const PairLayout& layout, ULONG count, std::mt19937& random)
        : samples(RandomSamples(random, layout.size(count))) {
        layout.place(samples.data(), count, pair);
    }
    // Copying the pointers as they are would leave the new pair aimed at the other buffer. Each
    // one is rebased by its offset instead: a channel at sample 1 of the other buffer points to
    // sample 1 of this one, and a null channel stays null.
    PairBuffer(const PairBuffer& other) : samples(other.samples) {
        for (int c = 0; c < 2; c++)
            pair[c] = {other.pair[c].samples
                           ? samples.data() + (other.pair[c].samples - other.samples.data())
                           : nullptr,
                       other.pair[c].stride};
    }
};

// The pair forms against the plain forms on each channel in turn: the same
// stored samples (the other samples of the buffers included) and the same
// peaks, with and without peaks taken, for every pairing of layouts and counts
// around the vector width.
TEST(ChannelPair, GivesThePlainFormsResultsOnEachChannel) {
    std::mt19937 random(20261220);
    const ULONG counts[] = {1, 3, 4, 5, 7, 8, 9, 13, 64, 255, 2048};
    for (const PairLayout& to : pairLayouts) {
        for (const PairLayout& from : pairLayouts) {
            for (ULONG count : counts) {
                SCOPED_TRACE(testing::Message() << to.name << " <- " << from.name << ", " << count);
                const PairBuffer source(from, count, random);
                const PairBuffer destination(to, count, random);
                for (bool mixing : {false, true}) {
                    PairBuffer each = destination, paired = destination, unpeaked = destination;
                    PairBuffer sourceUsed = source;
                    // A peak is a magnitude and so not negative; starting at -1 exposes an entry
                    // that the pair form leaves unwritten.
                    LONG eachPeaks[2], pairPeaks[2] = {-1, -1};
                    // Channel 0 goes first and channel 1 second, which settles the expected
                    // contents where the destination channels overlap.
                    for (int c = 0; c < 2; c++)
                        eachPeaks[c] = mixing
                                           ? Channel::MixEach(each.pair[c], source.pair[c], count)
                                           : Channel::CopyEach(each.pair[c], source.pair[c], count);
                    auto operation = mixing ? Channel::MixPair : Channel::CopyPair;
                    operation(paired.pair, sourceUsed.pair, count, pairPeaks);
                    // A null peaks pointer asks for no peaks; the stored samples must come out the
                    // same without them.
                    operation(unpeaked.pair, sourceUsed.pair, count, nullptr);
                    EXPECT_EQ(paired.samples, each.samples) << "mixing " << mixing;
                    EXPECT_EQ(unpeaked.samples, each.samples) << "mixing " << mixing;
                    EXPECT_EQ(pairPeaks[0], eachPeaks[0]) << "mixing " << mixing;
                    EXPECT_EQ(pairPeaks[1], eachPeaks[1]) << "mixing " << mixing;
                    EXPECT_EQ(sourceUsed.samples, source.samples);
                }
                // Clearing uses no source or peaks, so it stands outside the mixing loop and
                // starts from new copies of the destination.
                PairBuffer each = destination, paired = destination;
                Channel::ClearEach(each.pair[0], count);
                Channel::ClearEach(each.pair[1], count);
                Channel::ClearPair(paired.pair, count);
                EXPECT_EQ(paired.samples, each.samples);
            }
        }
    }
}

} // namespace
