/*
 * Feeds made-up stereo signals to the loopback check and compares its verdict with what was done
 * to each signal on the way back. The check takes the sent and received streams piece by piece,
 * finds the delay from the first sound in each, and compares frame by frame from there. A helper
 * builds a signal, another delays it, and a third passes both streams in small chunks with the
 * sent one ahead. Two tests call the check directly, to drive its buffer unevenly or to leave the
 * sent side out.
 */
#include "LoopbackCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using Frames = std::vector<int32_t>; // interleaved stereo
constexpr size_t kFrameBytes = 2 * sizeof(int32_t);

// Frame 0 is (256, -512) and frame 1 is (512, -1024). No sample is zero, so sound starts at the
// first frame; frames all differ, so a shift shows; and the signs differ, so swapped channels
// show.
Frames Signal(size_t frames) {
    Frames s;
    for (size_t f = 0; f < frames; ++f) {
        s.push_back(int32_t((f + 1) * 256));
        s.push_back(-int32_t((f + 1) * 512));
    }
    return s;
}

Frames Delayed(const Frames& sent, size_t delay, size_t tailSilence) {
    Frames back(2 * delay, 0);
    back.insert(back.end(), sent.begin(), sent.end());
    back.insert(back.end(), 2 * tailSilence, 0);
    return back;
}

// Feeds both streams in chunks, sent ahead of received, as the rig does.
vdasim::LoopbackCheck Loop(const Frames& sent, const Frames& received, size_t chunk = 7) {
    vdasim::LoopbackCheck check{kFrameBytes};
    size_t s = 0, r = 0;
    while (s < sent.size() || r < received.size()) {
        // Counts here are in samples and the check takes frames, hence the halving. Once a stream
        // is used up its count is zero, and the calls go on until the other one ends as well.
        const size_t ns = std::min(2 * chunk, sent.size() - s);
        check.Sent(sent.data() + s, ns / 2);
        s += ns;
        const size_t nr = std::min(2 * chunk, received.size() - r);
        check.Received(received.data() + r, nr / 2);
        r += nr;
    }
    return check;
}

struct Case {
    std::string name;
    std::function<Frames(const Frames&)> loop; // what comes back of the signal
    bool bitExact;
    std::optional<int64_t> offset;
};

TEST(LoopbackCheckTest, DecidesBitExactness) {
    const Frames sent = Signal(100);
    const std::vector<Case> cases = {
        {"delayed copy", [](const Frames& s) { return Delayed(s, 37, 20); }, true, 37},
        {"undelayed copy", [](const Frames& s) { return Delayed(s, 0, 0); }, true, 0},
        {"one sample changed",
         [](const Frames& s) {
             Frames b = Delayed(s, 37, 20);
             // Alters the right channel of sent frame 50, which arrives as frame 87. The first
             // sound is untouched, so the offset is still found.
             b[2 * (37 + 50) + 1] ^= 0x100;
             return b;
         },
         false, 37},
        {"channels swapped",
         [](const Frames& s) {
             Frames b = Delayed(s, 5, 5);
             for (size_t i = 0; i < b.size(); i += 2)
                 std::swap(b[i], b[i + 1]);
             return b;
         },
         false, 5},
        {"a frame dropped",
         [](const Frames& s) {
             Frames b = Delayed(s, 5, 5);
             // Removes received frame 60, which was sent as frame 55; everything after it arrives
             // one frame early.
             b.erase(b.begin() + 2 * 60, b.begin() + 2 * 61);
             return b;
         },
         false, 5},
        {"the end cut off",
         [](const Frames& s) {
             Frames b = Delayed(s, 5, 0);
             // What does arrive is right, but the last ten frames sent never come back, and that
             // alone must deny exactness.
             b.resize(b.size() - 2 * 10);
             return b;
         },
         false, 5},
        {"noise after the end",
         [](const Frames& s) {
             Frames b = Delayed(s, 5, 10);
             b.back() = 256;
             return b;
         },
         false, 5},
        {"nothing came back", [](const Frames&) { return Frames(400, 0); }, false, std::nullopt},
    };
    for (const Case& c : cases) {
        const vdasim::LoopbackCheck check = Loop(sent, c.loop(sent));
        EXPECT_EQ(check.BitExact(), c.bitExact) << c.name;
        EXPECT_EQ(check.OffsetFrames(), c.offset) << c.name;
    }
}

TEST(LoopbackCheckTest, LeadingSilenceSentAlignsOnTheFirstSound) {
    Frames sent(2 * 30, 0);
    const Frames sound = Signal(50);
    sent.insert(sent.end(), sound.begin(), sound.end());
    const vdasim::LoopbackCheck check = Loop(sent, Delayed(sent, 12, 4));
    EXPECT_TRUE(check.BitExact());
    EXPECT_EQ(check.OffsetFrames(), 12);
    // Comparison starts at the first sound, not at the first frame: 96 frames are received, sound
    // begins at frame 42, and 96 - 42 = 54. The offset is 42 - 30 = 12.
    EXPECT_EQ(check.ComparedFrames(), 54u);
}

TEST(LoopbackCheckTest, ComparesAcrossTheRingOfFramesKeptAsItGrows) {
    // Sent runs ahead unevenly, so that the frames kept wrap around and the
    // ring grows while they do; one sample changed in each half of a wrap.
    const Frames sent = Signal(3000);
    Frames back = Delayed(sent, 10, 0);
    // One change is in the right channel and the other in the left, each in a frame of its own, so
    // two frames must be counted.
    back[2 * (10 + 1000) + 1] ^= 0x100;
    back[2 * (10 + 2500)] ^= 0x100;
    vdasim::LoopbackCheck check{kFrameBytes};
    size_t s = 0, r = 0;
    for (size_t step = 0; r < back.size(); ++step) {
        // Five steps send 380 frames (300 and four times 20) but receive 225, so the backlog grows
        // by 155 each round until all is sent.
        const size_t ns = std::min<size_t>(2 * (step % 5 == 0 ? 300 : 20), sent.size() - s);
        check.Sent(sent.data() + s, ns / 2);
        s += ns;
        const size_t nr = std::min<size_t>(2 * 45, back.size() - r);
        check.Received(back.data() + r, nr / 2);
        r += nr;
    }
    EXPECT_EQ(check.OffsetFrames(), 10);
    EXPECT_EQ(check.ComparedFrames(), 3000u);
    EXPECT_EQ(check.MismatchedFrames(), 2u);
}

TEST(LoopbackCheckTest, SoundThatNobodySentIsAMismatch) {
    vdasim::LoopbackCheck check{kFrameBytes};
    const Frames sound = Signal(3);
    check.Received(sound.data(), 3);
    EXPECT_EQ(check.MismatchedFrames(), 3u);
    EXPECT_FALSE(check.BitExact());
}

TEST(LoopbackCheckTest, SilenceBothWaysIsBitExact) {
    // There is no sound to align on in either direction, and that must still count as exact.
    const Frames silence(200, 0);
    EXPECT_TRUE(Loop(silence, silence).BitExact());
}

} // namespace
