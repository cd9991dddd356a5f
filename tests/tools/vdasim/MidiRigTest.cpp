// The rig's MIDI scenarios end to end: a random stream through the device's
// MIDI cable and back, and a MIDI file played to the MIDI OUT jack.
#include "MidiFile.h"
#include "RigFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class MidiRigTest : public RigFixture {
protected:
    static void ExpectByteExact(const vdasim::RunReport& r) {
        ASSERT_TRUE(r.midi);
        EXPECT_TRUE(r.midi->byteExact);
        EXPECT_GT(r.midi->sentBytes, 0u);
        EXPECT_EQ(r.midi->receivedMessages, r.midi->sentMessages);
        EXPECT_EQ(r.midi->jackMessages, r.midi->sentMessages);
        ASSERT_TRUE(r.midi->latencyMedianUs);
        EXPECT_GT(*r.midi->latencyMinUs, 0.0);
        EXPECT_TRUE(r.Clean());
    }
};

TEST_F(MidiRigTest, LoopbackComesBackByteExact) {
    vdasim::RigOptions o = Options(vdasim::Scenario::MidiLoopback);
    o.seconds = 2.0;
    const vdasim::RunReport r = vdasim::RunRig(o);
    ExpectByteExact(r);
    // Running status written is undone on the way back: more bytes return.
    EXPECT_GT(r.midi->receivedBytes, r.midi->sentBytes);
    // One 200 us poll and a microframe or two for a short message.
    EXPECT_LT(*r.midi->latencyMedianUs, 1000.0);
}

TEST_F(MidiRigTest, PlayedFileReachesTheJackWithItsTiming) {
    std::vector<vdasim::TimedMidi> song;
    for (int i = 0; i < 40; ++i) {
        const double t = 0.05 * i;
        song.push_back({t, {0x90, uint8_t(48 + i), 100}});
        song.push_back({t + 0.03, {0x80, uint8_t(48 + i), 0}});
    }
    song.push_back({2.1, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}});
    song.push_back({2.2, {0xB0, 123, 0}});
    vdasim::WriteMidiFile(PathOf("song.mid"), song);

    vdasim::RigOptions o = Options(vdasim::Scenario::MidiPlay);
    o.file = PathOf("song.mid");
    o.out = PathOf("jack.mid");
    const vdasim::RunReport r = vdasim::RunRig(o);
    ExpectByteExact(r);
    EXPECT_EQ(r.recording, o.out);

    const auto jack = vdasim::ReadMidiFile(o.out);
    ASSERT_EQ(jack.size(), song.size());
    for (size_t i = 0; i < song.size(); ++i) {
        EXPECT_EQ(jack[i].bytes, song[i].bytes) << i;
        EXPECT_LE(std::abs(jack[i].seconds - song[i].seconds), 0.001) << i;
    }
}

// A minute at the full wire rate: the soak, run in the optimised build.
TEST_F(MidiRigTest, LoopbackStaysByteExactForAMinute) {
    vdasim::RigOptions o = Options(vdasim::Scenario::MidiLoopback);
    o.seconds = 60.0;
    const vdasim::RunReport r = vdasim::RunRig(o);
    ExpectByteExact(r);
    EXPECT_GT(r.midi->receivedBytes, 180'000u) << "about 3125 bytes a second";
}

} // namespace
