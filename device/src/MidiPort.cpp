/*
 * Simulates a USB MIDI port with an OUT jack, an IN jack and an optional cable between them.
 * Receive unpacks USB packets into bytes and times them as they leave the OUT jack; the cable, or
 * Feed with scripted bytes, delivers bytes to ArriveIn. There MidiInParser builds them into USB
 * packets, which wait in pending_ with their arrival time until Send takes those that are due.
 * Both directions space bytes by kMidiByteNs, each with its own time at which the line is free
 * again.
 */
#include "MidiPort.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vdev {

namespace {

// Code index numbers of the packets the jack's parser makes.
constexpr uint8_t kCinTwoByteCommon = 0x2;
constexpr uint8_t kCinThreeByteCommon = 0x3;
constexpr uint8_t kCinSysEx = 0x4;
constexpr uint8_t kCinSysExEnd1 = 0x5; // also a one-byte system common message
constexpr uint8_t kCinSingleByte = 0xF;

MidiPacket Packet(uint8_t cin, uint8_t b1, uint8_t b2 = 0, uint8_t b3 = 0) {
    return {cin, b1, b2, b3};
}

// Data bytes a status byte's message takes.
uint8_t DataBytesOf(uint8_t status) {
    switch (status & 0xF0) {
    case 0xC0:
    case 0xD0:
        return 1;
    case 0xF0:
        // Channel messages are told apart by the high nibble, but system messages need the whole
        // byte.
        return status == 0xF2 ? 2 : (status == 0xF1 || status == 0xF3) ? 1 : 0;
    default:
        return 2;
    }
}

} // namespace

std::vector<uint8_t> MidiPacketBytes(const MidiPacket& packet) {
    static constexpr uint8_t kBytesOfCin[16] = {3, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};
    // The low nibble is the code index number; the cable number in the high nibble is ignored.
    const uint8_t count = kBytesOfCin[packet[0] & 0x0F];
    return {packet.begin() + 1, packet.begin() + 1 + count};
}

// Reads one entry per line, a time and its bytes; blank lines and lines starting with # are
// skipped. Any malformed line throws with path and line number, so no partial script is returned.
std::vector<TimedMidiBytes> ReadMidiScript(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot open MIDI script " + path);
    std::vector<TimedMidiBytes> script;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        std::istringstream fields(line);
        std::string first;
        if (!(fields >> first) || first[0] == '#')
            continue;
        const auto fail = [&] {
            throw std::runtime_error(path + ":" + std::to_string(number) +
                                     ": expected <microseconds> <hex byte> ...");
        };
        TimedMidiBytes entry;
        size_t used = 0;
        try {
            // Microseconds to nanoseconds: 250 becomes 250000.
            entry.timeNs = std::stoull(first, &used) * 1000;
        } catch (const std::exception&) {
            fail();
        }
        // The conversion stops quietly at the first odd character: "12x" gives 12 with 2 of 3
        // characters used.
        if (used != first.size())
            fail();
        for (std::string hex; fields >> hex;) {
            unsigned long value = 0;
            try {
                value = std::stoul(hex, &used, 16);
            } catch (const std::exception&) {
                fail();
            }
            if (used != hex.size() || value > 0xFF)
                fail();
            entry.bytes.push_back(uint8_t(value));
        }
        if (entry.bytes.empty())
            fail();
        script.push_back(std::move(entry));
    }
    return script;
}

// Takes one byte of the serial stream and appends a packet whenever one is complete. State carries
// over between calls, so a message may arrive in pieces.
void MidiInParser::Byte(uint8_t byte, std::vector<MidiPacket>* packets) {
    if (byte >= 0xF8) { // real time: at once, wherever it comes
        // Leaves the parser state untouched, so the message around it carries on.
        packets->push_back(Packet(kCinSingleByte, byte));
        return;
    }
    if (byte == 0xF7) {
        if (inSysEx_) {
            // There is room for this byte: a full buffer of three is sent at once, so at most two
            // are waiting.
            sysEx_[sysExCount_++] = 0xF7;
            // The code index tells how many bytes end the message, 5 to 7 for one to three. F0 01
            // 02 03 F7 gives F0 01 02 with index 4, then 03 F7 with index 6.
            packets->push_back(Packet(uint8_t(kCinSysExEnd1 + sysExCount_ - 1), sysEx_[0],
                                      sysExCount_ > 1 ? sysEx_[1] : 0,
                                      sysExCount_ > 2 ? sysEx_[2] : 0));
        }
        // A stray end of exclusive is dropped.
        inSysEx_ = false;
        sysExCount_ = 0;
        status_ = 0;
        return;
    }
    if (byte & 0x80) { // a status byte ends an unfinished exclusive message, dropping it
        inSysEx_ = false;
        sysExCount_ = 0;
        count_ = 0;
        if (byte == 0xF0) {
            inSysEx_ = true;
            sysEx_[sysExCount_++] = byte;
            status_ = 0;
        } else if (DataBytesOf(byte) == 0) { // F4, F5, F6
            packets->push_back(Packet(kCinSysExEnd1, byte));
            status_ = 0;
        } else {
            status_ = byte;
        }
        return;
    }
    if (inSysEx_) {
        sysEx_[sysExCount_++] = byte;
        if (sysExCount_ == 3) {
            packets->push_back(Packet(kCinSysEx, sysEx_[0], sysEx_[1], sysEx_[2]));
            sysExCount_ = 0;
        }
        return;
    }
    if (status_ == 0)
        return; // data without a status: nothing to belong to
    // status_ outlives a channel message, so running status works: 90 3C 40 3E 40 makes two note
    // packets.
    data_[count_++] = byte;
    if (count_ < DataBytesOf(status_))
        return;
    // For channel messages the index is the status's high nibble: 0x90 gives 9.
    uint8_t cin = uint8_t(status_ >> 4);
    if (status_ >= 0xF0)
        cin = status_ == 0xF2 ? kCinThreeByteCommon : kCinTwoByteCommon;
    packets->push_back(Packet(cin, status_, data_[0], count_ > 1 ? data_[1] : 0));
    count_ = 0;
    if (status_ >= 0xF0)
        status_ = 0; // system common messages have no running status
}

void MidiPort::Receive(uint64_t nowNs, const uint8_t* data, uint32_t length) {
    // Packets are four bytes; an incomplete one at the end is ignored.
    for (uint32_t pos = 0; pos + 4 <= length; pos += 4) {
        MidiOutEvent event;
        event.arrivalNs = nowNs;
        std::memcpy(event.packet.data(), data + pos, 4);
        event.bytes = MidiPacketBytes(event.packet);
        // The bytes leave the OUT jack one after the other.
        for (uint8_t byte : event.bytes) {
            // An idle line starts at nowNs, a busy one after its last byte. Three bytes on an idle
            // line leave one, two and three byte times after nowNs.
            outFreeNs_ = std::max(outFreeNs_, nowNs) + kMidiByteNs;
            if (cable_)
                ArriveIn(outFreeNs_, byte);
        }
        received_.push_back(std::move(event));
    }
}

void MidiPort::Feed(const TimedMidiBytes& bytes) {
    for (uint8_t byte : bytes.bytes) {
        // The cable moves the same inFreeNs_, so scripted and looped bytes queue behind each
        // other.
        inFreeNs_ = std::max(inFreeNs_, bytes.timeNs) + kMidiByteNs;
        ArriveIn(inFreeNs_, byte);
    }
}

void MidiPort::ArriveIn(uint64_t timeNs, uint8_t byte) {
    // One line into the jack: bytes are in one after the other.
    inFreeNs_ = std::max(inFreeNs_, timeNs);
    parsed_.clear();
    parser_.Byte(byte, &parsed_);
    for (const MidiPacket& packet : parsed_)
        pending_.push_back({inFreeNs_, packet});
}

// Sends whole packets due by `endNs`: with room for 10 bytes at most two go, and the rest wait for
// the next call.
uint32_t MidiPort::Send(uint64_t endNs, uint8_t* data, uint32_t maxLength) {
    uint32_t n = 0;
    while (!pending_.empty() && pending_.front().timeNs <= endNs && n + 4 <= maxLength) {
        std::memcpy(data + n, pending_.front().packet.data(), 4);
        pending_.pop_front();
        n += 4;
    }
    return n;
}

std::optional<uint64_t> MidiPort::NextReady() const {
    if (pending_.empty())
        return std::nullopt;
    return pending_.front().timeNs;
}

void MidiPort::DropPending() {
    pending_.clear();
    // Also forgets a half-received message, so its remainder cannot complete a packet later.
    parser_.Reset();
}

} // namespace vdev
