// What the MIDI scenarios send and how they check what came back: a random
// stream of MIDI 1.0 messages paced at the wire rate, the parse of a byte
// stream into whole messages (undoing running status), and the comparison
// with its latency figures.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace vdasim {

using MidiBytes = std::vector<uint8_t>;

// One write of the stream: its time (ns from the stream's start), the bytes
// written (a channel message may rely on running status) and the message
// with its status byte.
struct MidiWrite {
    uint64_t timeNs = 0;
    MidiBytes written;
    MidiBytes message;
};

// A MIDI byte on the wire: 10 bits at 31250 baud.
constexpr uint64_t kMidiByteNs = 320'000;
constexpr size_t kMaxSysExData = 300;

// Notes, controllers, program changes, pitch bends and the other channel
// messages with running status wherever MIDI allows it, system exclusive
// messages of 0 to 300 data bytes, system common and real-time messages,
// one message per write, each written when the previous one has left the
// wire, for `seconds`.
std::vector<MidiWrite> RandomMidiStream(uint32_t seed, double seconds);

struct TimedMessage {
    uint64_t timeNs = 0; // when its last byte came
    MidiBytes bytes;     // with its status byte
};

// Whole messages from a byte stream: running status undone, real-time bytes
// as messages of their own, system exclusive from F0 to F7. Bytes that
// belong to no message are counted, not kept.
class MidiMessageParser {
public:
    void Feed(uint8_t byte, uint64_t timeNs);
    const std::vector<TimedMessage>& Messages() const { return messages_; }
    uint64_t StrayBytes() const { return stray_; }

private:
    std::vector<TimedMessage> messages_;
    MidiBytes current_;
    uint8_t runningStatus_ = 0;
    size_t expected_ = 0; // bytes of the current message, status included
    bool inSysEx_ = false;
    uint64_t stray_ = 0;
};

struct MidiComparison {
    bool byteExact = false;     // the same bytes, every status byte written out
    bool messagesEqual = false; // the same messages, in the same order
    uint64_t sentMessages = 0;
    uint64_t receivedMessages = 0;
    // Each message from its write to its arrival, when there is one to pair.
    std::optional<double> latencyMinUs, latencyMedianUs, latencyMaxUs;
};

// `sent` as written at their times, `received` as they arrived.
MidiComparison CompareMidi(const std::vector<MidiWrite>& sent,
                           const std::vector<TimedMessage>& received);

} // namespace vdasim
