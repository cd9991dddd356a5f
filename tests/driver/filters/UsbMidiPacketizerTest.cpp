// MIDI bytes cut into USB-MIDI event packets, and packets decoded back,
// against an adapter that records what it is given to queue.
#include "core/AdapterCommon.h"
#include "filters/UsbMidiPacketizer.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Packet = std::array<UCHAR, 4>;
using Bytes = std::vector<UCHAR>;

// Takes the place of the adapter's MIDI output. Idle makes the output look busy before a write,
// while accept makes it refuse packets in the middle of one.
class QueueingAdapter : public AdapterCommon {
public:
    QueueingAdapter() : AdapterCommon(nullptr) {}
    STDMETHODIMP_(BOOLEAN) IsMidiOutIdle() override { return idle; }
    STDMETHODIMP_(BOOLEAN) QueueMidiOut(ULONG packet) override {
        if (accept == 0)
            return FALSE;
        --accept;
        Packet bytes;
        // Copies the packet in memory order, so on a little-endian machine the lowest byte comes
        // first: 0x643C9009 is recorded as {0x09, 0x90, 0x3C, 0x64}.
        RtlCopyMemory(bytes.data(), &packet, sizeof(packet));
        queued.push_back(bytes);
        return TRUE;
    }

    BOOLEAN idle = TRUE;
    // The number of packets still to be accepted; the default of all ones is in effect no limit.
    size_t accept = ~size_t(0);
    std::vector<Packet> queued;
};

class UsbMidiPacketizerTest : public ::testing::Test {
protected:
    UsbMidiPacketizerTest() { packetizer.Reset(); }

    // One write; returns the count taken.
    ULONG Write(const Bytes& bytes, ULONG cable = 0) {
        // The count goes in as the length offered and comes back as the number of bytes taken,
        // which may be less even though the status is success.
        ULONG count = ULONG(bytes.size());
        EXPECT_EQ(packetizer.Write(&adapter, cable, bytes.data(), &count), STATUS_SUCCESS);
        return count;
    }

    QueueingAdapter adapter;
    UsbMidiPacketizer packetizer;
};

struct EncodeCase {
    const char* name;
    std::vector<Bytes> writes; // one write each, in order
    std::vector<Packet> packets;
};

// The low nibble of a packet's first byte is the code index, which tells how many of the next
// three bytes count; unused ones are zero. A sysex goes out in threes with code 4, and its last
// packet has code 5, 6 or 7 for one, two or three bytes. In "sysex of eight", F0 and eight data
// bytes fill three packets, so F7 is left alone with code 5; with ten data bytes, the twelve bytes
// end in a full packet with code 7.
const EncodeCase ENCODE_CASES[] = {
    {"running status",
     {{0x90, 0x3C, 0x64, 0x3E, 0x64}},
     {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x64}}},
    {"program change", {{0xC0, 0x05}}, {{0x0C, 0xC0, 0x05, 0x00}}},
    {"sysex",
     {{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}},
     {{0x04, 0xF0, 0x7E, 0x7F}, {0x07, 0x09, 0x01, 0xF7}}},
    {"empty sysex", {{0xF0, 0xF7}}, {{0x06, 0xF0, 0xF7, 0x00}}},
    {"timing clock", {{0xF8}}, {{0x0F, 0xF8, 0x00, 0x00}}},
    {"song position", {{0xF2, 0x10, 0x20}}, {{0x03, 0xF2, 0x10, 0x20}}},
    {"time code", {{0xF1, 0x23}}, {{0x02, 0xF1, 0x23, 0x00}}},
    {"tune request", {{0xF6}}, {{0x05, 0xF6, 0x00, 0x00}}},
    {"running status across writes",
     {{0x90, 0x3C, 0x64}, {0x3E, 0x00}},
     {{0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x00}}},
    {"sysex of ten",
     {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xF7}},
     {{0x04, 0xF0, 1, 2}, {0x04, 3, 4, 5}, {0x04, 6, 7, 8}, {0x07, 9, 10, 0xF7}}},
    {"sysex of eight",
     {{0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF7}},
     {{0x04, 0xF0, 1, 2}, {0x04, 3, 4, 5}, {0x04, 6, 7, 8}, {0x05, 0xF7, 0, 0}}},
    {"sysex split across writes",
     {{0xF0, 1, 2, 3}, {4, 5}, {6, 7, 0xF7}},
     {{0x04, 0xF0, 1, 2}, {0x04, 3, 4, 5}, {0x07, 6, 7, 0xF7}}},
    {"real time ends a sysex", {{0xF0, 1, 0xF8}}, {{0x0F, 0xF8, 0x00, 0x00}}},
    {"program change repeated",
     {{0xC5, 0x07, 0x09}},
     {{0x0C, 0xC5, 0x07, 0x00}, {0x0C, 0xC5, 0x09, 0x00}}},
    {"real time inside a note",
     {{0x90, 0x3C, 0xF8, 0x64}},
     {{0x0F, 0xF8, 0, 0}, {0x09, 0x90, 0x3C, 0x64}}},
    // No status since the reset: the data bytes have no message and are dropped.
    {"data after a reset", {{0x3C, 0x64, 0x12, 0x34, 0x56}}, {}},
    // An end of exclusive with nothing open goes alone, as a one-byte end.
    {"end of exclusive alone", {{0xF7}}, {{0x05, 0xF7, 0x00, 0x00}}},
};

TEST_F(UsbMidiPacketizerTest, EncodesEveryKindOfMessage) {
    for (const EncodeCase& c : ENCODE_CASES) {
        adapter.queued.clear();
        // Running status outlives a write, so without the reset a case would inherit the status of
        // the one before, and "data after a reset" would produce notes.
        packetizer.Reset();
        for (const Bytes& write : c.writes)
            EXPECT_EQ(Write(write), write.size()) << c.name;
        EXPECT_EQ(adapter.queued, c.packets) << c.name;
    }
}

TEST_F(UsbMidiPacketizerTest, CableNumberIsInTheHighNibble) {
    Write({0x93, 0x40, 0x7F, 0xF8}, 1);
    // Cable 1 turns code 9 into 0x19 and code F into 0x1F. The channel in the status byte 0x93 is
    // separate and stays as it was.
    EXPECT_EQ(adapter.queued, (std::vector<Packet>{{0x19, 0x93, 0x40, 0x7F}, {0x1F, 0xF8, 0, 0}}));
}

TEST_F(UsbMidiPacketizerTest, BusyOutputTakesNothing) {
    adapter.idle = FALSE;
    EXPECT_EQ(Write({0x90, 0x3C, 0x64}), 0u);
    EXPECT_TRUE(adapter.queued.empty());
    adapter.idle = TRUE;
    // The same bytes are offered again from the start and give exactly one packet, so the busy
    // attempt left nothing behind.
    EXPECT_EQ(Write({0x90, 0x3C, 0x64}), 3u);
    EXPECT_EQ(adapter.queued.size(), 1u);
}

TEST_F(UsbMidiPacketizerTest, RefusedPacketIsQueuedFirstOnTheNextWrite) {
    adapter.accept = 1;
    const Bytes bytes = {0x90, 0x3C, 0x64, 0x3E, 0x64, 0x40, 0x64};
    const ULONG taken = Write(bytes);
    // The first three bytes make the one accepted packet. 0x3E is taken, but the 0x64 after it
    // completes a packet that is refused, so that byte is not counted: 3 + 1 = 4.
    EXPECT_EQ(taken, 4u) << "stops at the byte whose packet was refused";
    adapter.accept = ~size_t(0);
    const Bytes rest(bytes.begin() + taken, bytes.end());
    // The rest begins with the 0x64 that was not counted. It must complete the refused note once,
    // neither losing nor doubling it, before 0x40 and 0x64 make the third packet.
    EXPECT_EQ(Write(rest), rest.size());
    EXPECT_EQ(adapter.queued,
              (std::vector<Packet>{
                  {0x09, 0x90, 0x3C, 0x64}, {0x09, 0x90, 0x3E, 0x64}, {0x09, 0x90, 0x40, 0x64}}));
}

TEST(UsbMidiPacketizerDecode, TakesTheBytesTheCodeIndexNames) {
    struct Case {
        Packet packet;
        Bytes bytes;
    };
    // Only the low nibble of the first byte sets the length: 0xB gives three bytes, 0xC and 6 two,
    // 0xF and 5 one. Code 1 gives none, whatever the data, while code 0 gives all three.
    const Case cases[] = {
        {{0x0B, 0xB0, 0x07, 0x64}, {0xB0, 0x07, 0x64}},
        {{0x0F, 0xF8, 0x00, 0x00}, {0xF8}},
        {{0x01, 0x11, 0x22, 0x33}, {}},
        {{0x1C, 0xC0, 0x05, 0x00}, {0xC0, 0x05}}, // the cable nibble is not examined
        {{0x06, 0xF0, 0xF7, 0x00}, {0xF0, 0xF7}},
        {{0x05, 0xF7, 0x00, 0x00}, {0xF7}},
        {{0x00, 0x01, 0x02, 0x03}, {0x01, 0x02, 0x03}},
    };
    for (const Case& c : cases) {
        ULONG packet;
        RtlCopyMemory(&packet, c.packet.data(), sizeof(packet));
        UCHAR bytes[MIDI_PACKET_DATA_BYTES] = {};
        const ULONG n = UsbMidiPacketizer::Decode(packet, bytes);
        // Comparing vectors checks the returned count as well as the bytes. The cast makes a
        // failure print the first byte as a number, not as a character.
        EXPECT_EQ(Bytes(bytes, bytes + n), c.bytes) << int(c.packet[0]);
    }
}

} // namespace
