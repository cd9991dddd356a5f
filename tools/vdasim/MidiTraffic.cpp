/*
 * Makes a repeatable random MIDI stream, parses a byte stream back into messages and compares the
 * two. The generator keeps each message in full beside the bytes actually written, which may lack
 * the status byte. The parser restores that byte, so CompareMidi can hold its messages directly
 * against the full ones. Generator and parser share one table of message lengths and must agree on
 * what ends running status.
 */
#include "MidiTraffic.h"

#include <algorithm>
#include <random>

namespace vdasim {

namespace {

// Data bytes after a status byte; SysEx and real time have none here.
size_t DataBytes(uint8_t status) {
    // The low four bits of a channel status are the channel: 0xC5 masks to 0xC0 and has one data
    // byte, 0x93 masks to 0x90 and has two.
    if (status < 0xF0)
        return (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    if (status == 0xF2)
        return 2;
    if (status == 0xF1 || status == 0xF3)
        return 1;
    return 0;
}

} // namespace

std::vector<MidiWrite> RandomMidiStream(uint32_t seed, double seconds) {
    // The seed fixes every choice below, so a failing run can be repeated.
    std::mt19937 random(seed);
    auto below = [&](uint32_t n) { return uint32_t(random() % n); };
    const uint64_t end = uint64_t(seconds * 1e9);
    std::vector<MidiWrite> writes;
    uint8_t runningStatus = 0;
    uint64_t time = 0;
    static constexpr uint8_t kChannelKinds[] = {0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
    static constexpr uint8_t kCommon[] = {0xF1, 0xF2, 0xF3, 0xF6};
    static constexpr uint8_t kRealTime[] = {0xF8, 0xFA, 0xFB, 0xFC, 0xFE, 0xFF};
    // A message begins only before the end but may finish after it. A message of three bytes moves
    // the time on by 960,000 ns, even if only two of them are written.
    while (time < end) {
        MidiWrite w;
        w.timeNs = time;
        // Of 100 values, 72 give a channel message, 12 a real-time byte, 8 a system common message
        // and 8 a SysEx.
        const uint32_t pick = below(100);
        if (pick < 72) {
            // A channel message; the same status again half of the time, to
            // exercise running status.
            uint8_t status = runningStatus;
            if (status == 0 || below(2) == 0)
                status = uint8_t(kChannelKinds[below(7)] | below(16));
            w.message.push_back(status);
            for (size_t i = 0; i < DataBytes(status); ++i)
                w.message.push_back(uint8_t(below(128)));
            w.written = w.message;
            // A newly drawn status may happen to equal the running one, and is then left out too.
            // After 90 3C 40, the message 90 3E 40 is written as 3E 40.
            if (status == runningStatus)
                w.written.erase(w.written.begin());
            runningStatus = status;
        } else if (pick < 84) {
            w.message.push_back(kRealTime[below(6)]); // leaves running status alone
            w.written = w.message;
        } else if (pick < 92) {
            const uint8_t status = kCommon[below(4)];
            w.message.push_back(status);
            for (size_t i = 0; i < DataBytes(status); ++i)
                w.message.push_back(uint8_t(below(128)));
            w.written = w.message;
            // System common and SysEx messages end running status, so the next channel message
            // must carry its status byte.
            runningStatus = 0;
        } else {
            const size_t data = below(kMaxSysExData + 1);
            w.message.push_back(0xF0);
            for (size_t i = 0; i < data; ++i)
                w.message.push_back(uint8_t(below(128)));
            w.message.push_back(0xF7);
            w.written = w.message;
            runningStatus = 0;
        }
        // The device's jack sends every status byte: the next message goes
        // when this one has left the wire.
        time += w.message.size() * kMidiByteNs;
        writes.push_back(std::move(w));
    }
    return writes;
}

void MidiMessageParser::Feed(uint8_t byte, uint64_t timeNs) {
    // Real-time bytes may fall inside any other message, so they are handled first and leave the
    // message in progress and the running status untouched.
    if (byte >= 0xF8) {
        messages_.push_back({timeNs, {byte}});
        return;
    }
    if (byte == 0xF0) {
        // An unfinished message cut off by a new one can no longer be completed; its bytes are
        // counted as stray.
        stray_ += current_.size();
        current_ = {byte};
        inSysEx_ = true;
        runningStatus_ = 0;
        return;
    }
    if (byte == 0xF7) {
        if (inSysEx_) {
            current_.push_back(byte);
            messages_.push_back({timeNs, std::move(current_)});
        } else {
            ++stray_;
        }
        // After the move the vector is valid but its content is unspecified, so it is cleared
        // before the next message.
        current_.clear();
        inSysEx_ = false;
        return;
    }
    // Only data bytes stay in the SysEx. Another status byte falls through to the next case, which
    // counts the SysEx so far as stray and starts a new message.
    if (inSysEx_ && byte < 0x80) {
        current_.push_back(byte);
        return;
    }
    if (byte & 0x80) {
        stray_ += current_.size();
        inSysEx_ = false;
        current_ = {byte};
        expected_ = 1 + DataBytes(byte);
        runningStatus_ = byte < 0xF0 ? byte : 0;
    } else if (current_.empty()) {
        if (runningStatus_ == 0) {
            ++stray_;
            return;
        }
        // A data byte with no message open starts one under the running status: after 90 3C 40,
        // the byte 3E gives 90 3E, and one more byte completes it.
        current_ = {runningStatus_, byte};
        expected_ = 1 + DataBytes(runningStatus_);
    } else {
        current_.push_back(byte);
    }
    // Reached right after a status byte as well, so a message without data, such as F6, is
    // complete at once.
    if (current_.size() == expected_) {
        messages_.push_back({timeNs, std::move(current_)});
        current_.clear();
    }
}

MidiComparison CompareMidi(const std::vector<MidiWrite>& sent,
                           const std::vector<TimedMessage>& received) {
    MidiComparison c;
    c.sentMessages = sent.size();
    c.receivedMessages = received.size();
    MidiBytes sentBytes, receivedBytes;
    for (const MidiWrite& w : sent)
        sentBytes.insert(sentBytes.end(), w.message.begin(), w.message.end());
    for (const TimedMessage& m : received)
        receivedBytes.insert(receivedBytes.end(), m.bytes.begin(), m.bytes.end());
    c.byteExact = sentBytes == receivedBytes;
    // The sizes are compared first, because std::equal reads as many received messages as there
    // are sent ones.
    c.messagesEqual =
        sent.size() == received.size() &&
        std::equal(sent.begin(), sent.end(), received.begin(),
                   [](const MidiWrite& w, const TimedMessage& m) { return w.message == m.bytes; });
    std::vector<double> latencies;
    const size_t pairs = std::min(sent.size(), received.size());
    // Messages pair by position. Converting to double before subtracting lets an arrival before
    // the write time give a negative value instead of wrapping; 960,000 ns becomes 960 µs.
    for (size_t i = 0; i < pairs; ++i)
        latencies.push_back((double(received[i].timeNs) - double(sent[i].timeNs)) / 1000.0);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        c.latencyMinUs = latencies.front();
        // For an even count this is the upper of the two middle values: of four latencies, the
        // third.
        c.latencyMedianUs = latencies[latencies.size() / 2];
        c.latencyMaxUs = latencies.back();
    }
    return c;
}

} // namespace vdasim
