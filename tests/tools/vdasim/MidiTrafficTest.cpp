// The MIDI scenarios' stream, their parse of bytes into messages, the
// comparison, and MIDI files through libsmf.
#include "MidiFile.h"
#include "MidiTraffic.h"

#include "support/StateFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using vdasim::MidiBytes;

// Gives a fresh parser the bytes one at a time, so no running status carries over between calls.
// Stray bytes are reported only to a caller that asks for them.
std::vector<MidiBytes> Parse(const MidiBytes& bytes, uint64_t* stray = nullptr) {
    vdasim::MidiMessageParser parser;
    for (uint8_t b : bytes)
        parser.Feed(b, 0);
    std::vector<MidiBytes> messages;
    for (const auto& m : parser.Messages())
        messages.push_back(m.bytes);
    if (stray)
        *stray = parser.StrayBytes();
    return messages;
}

TEST(MidiMessageParser, UndoesRunningStatusAndKeepsEveryKindOfMessage) {
    struct Case {
        const char* name;
        MidiBytes bytes;
        std::vector<MidiBytes> messages;
        uint64_t stray;
    };
    // The real-time byte is listed before the note around it, because it is complete first. 0xF6
    // ends running status, so the 3 after it is stray. In the last case a new status arrives
    // before the note is whole, and both bytes of the unfinished note count as stray.
    const Case cases[] = {
        {"running status", {0x90, 1, 2, 3, 4}, {{0x90, 1, 2}, {0x90, 3, 4}}, 0},
        {"real time inside a note", {0x90, 1, 0xF8, 2}, {{0xF8}, {0x90, 1, 2}}, 0},
        {"sysex", {0xF0, 1, 2, 0xF7, 0xC0, 5}, {{0xF0, 1, 2, 0xF7}, {0xC0, 5}}, 0},
        {"common cancels running status", {0x90, 1, 2, 0xF6, 3}, {{0x90, 1, 2}, {0xF6}}, 1},
        {"song position", {0xF2, 1, 2}, {{0xF2, 1, 2}}, 0},
        {"data without status", {5, 0xF7}, {}, 2},
        {"cut short", {0x90, 1, 0x80, 1, 0}, {{0x80, 1, 0}}, 2},
    };
    for (const Case& c : cases) {
        uint64_t stray = 0;
        EXPECT_EQ(Parse(c.bytes, &stray), c.messages) << c.name;
        EXPECT_EQ(stray, c.stray) << c.name;
    }
}

TEST(RandomMidiStream, CoversTheMessagesAtTheWireRate) {
    const auto writes = vdasim::RandomMidiStream(7, 5.0);
    ASSERT_FALSE(writes.empty());
    bool runningStatus = false, realTime = false, longSysEx = false;
    MidiBytes written, messages;
    for (size_t i = 0; i < writes.size(); ++i) {
        const auto& w = writes[i];
        written.insert(written.end(), w.written.begin(), w.written.end());
        messages.insert(messages.end(), w.message.begin(), w.message.end());
        // A write shorter than its message has left out a repeated status byte.
        runningStatus |= w.written.size() < w.message.size();
        realTime |= w.message[0] >= 0xF8;
        longSysEx |= w.message[0] == 0xF0 && w.message.size() > 200;
        // Spacing follows the full message, not the bytes written: a three-byte note takes three
        // byte times even when running status cut it to two.
        if (i > 0) { // the previous message has left the wire
            EXPECT_EQ(w.timeNs - writes[i - 1].timeNs,
                      writes[i - 1].message.size() * vdasim::kMidiByteNs);
        }
        // The two extra bytes are the 0xF0 and 0xF7 around the data.
        EXPECT_LE(w.message.size(), vdasim::kMaxSysExData + 2);
    }
    EXPECT_TRUE(runningStatus && realTime && longSysEx);
    // The written bytes, parsed, are the messages: running status is sound.
    MidiBytes parsed;
    for (const auto& m : Parse(written))
        parsed.insert(parsed.end(), m.begin(), m.end());
    EXPECT_EQ(parsed, messages);
    // The last message has to start before the five seconds are up and end at or after them, which
    // leaves no gap at the end.
    EXPECT_LT(writes.back().timeNs, 5'000'000'000u);
    EXPECT_GE(writes.back().timeNs + writes.back().message.size() * vdasim::kMidiByteNs,
              5'000'000'000u)
        << "the wire is busy to the end";
}

TEST(CompareMidi, ReportsExactnessAndLatency) {
    // The second write uses running status, so its two written bytes stand for a three-byte
    // message; comparing must go by the message.
    const std::vector<vdasim::MidiWrite> sent = {{0, {0x90, 1, 2}, {0x90, 1, 2}},
                                                 {1000, {3, 4}, {0x90, 3, 4}}};
    // Latency is arrival minus time written: 250,000 - 0 ns is 250 us and 501,000 - 1,000 ns is
    // 500 us.
    std::vector<vdasim::TimedMessage> received = {{250'000, {0x90, 1, 2}}, {501'000, {0x90, 3, 4}}};
    auto c = vdasim::CompareMidi(sent, received);
    EXPECT_TRUE(c.byteExact && c.messagesEqual);
    EXPECT_DOUBLE_EQ(*c.latencyMinUs, 250.0);
    EXPECT_DOUBLE_EQ(*c.latencyMaxUs, 500.0);
    received[1].bytes[2] = 5;
    c = vdasim::CompareMidi(sent, received);
    EXPECT_FALSE(c.byteExact || c.messagesEqual);
    // With a message missing altogether, the comparison must still work and count what did arrive.
    received.pop_back();
    c = vdasim::CompareMidi(sent, received);
    EXPECT_FALSE(c.byteExact);
    EXPECT_EQ(c.receivedMessages, 1u);
}

TEST(MidiFile, WrittenMessagesReadBackWithTheirTimes) {
    StateFolder folder;
    const std::string path = (folder.Path() / "song.mid").string();
    const std::vector<vdasim::TimedMidi> song = {{0.0, {0x90, 60, 100}},
                                                 {0.25, {0xB0, 7, 90}},
                                                 {0.5, {0x80, 60, 0}},
                                                 {1.0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}};
    vdasim::WriteMidiFile(path, song);
    const auto read = vdasim::ReadMidiFile(path);
    ASSERT_EQ(read.size(), song.size());
    for (size_t i = 0; i < song.size(); ++i) {
        EXPECT_EQ(read[i].bytes, song[i].bytes) << i;
        // A MIDI file stores times as whole ticks, so they come back rounded and are compared to
        // within a millisecond.
        EXPECT_NEAR(read[i].seconds, song[i].seconds, 0.001) << i;
    }
    // A file that is not there must raise an error instead of passing for an empty song.
    EXPECT_THROW(vdasim::ReadMidiFile((folder.Path() / "missing.mid").string()),
                 std::runtime_error);
}

} // namespace
