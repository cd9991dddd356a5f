// What the device shows of itself to tests and the rig.
#pragma once

#include <array>
#include <string>
#include <vector>
#include <cstdint>

namespace vdev {

// Counted from the device's start, a reboot or vendor request 0xF1.
struct StreamCounters {
    // Playback (isochronous OUT).
    uint64_t playbackPackets = 0;
    uint64_t playbackBytes = 0;
    uint64_t playedFrames = 0; // frames the DAC took from the FIFO
    uint64_t underruns = 0;    // microframes that needed frames the FIFO did not have
    uint64_t overrunBytes = 0; // bytes that did not fit the FIFO
    uint64_t missedPlaybackMicroframes = 0;
    // Capture (isochronous IN).
    uint64_t capturePackets = 0;
    uint64_t capturedFrames = 0; // frames sent to the host
    uint64_t droppedFrames = 0;  // frames produced but never sent
    uint64_t missedCaptureMicroframes = 0;

    bool operator==(const StreamCounters&) const = default;
};

struct FeatureUnitState {
    bool muted[2] = {};
    int16_t volume[2] = {}; // 1/256 dB
};

struct SelfTestResult {
    uint32_t runs = 0;
    bool passed = false; // the flash holds a valid image
    uint32_t crc32 = 0;  // of the image
    uint32_t imageBytes = 0;
};

// One USB-MIDI event packet: cable number and code index, then three bytes.
using MidiPacket = std::array<uint8_t, 4>;

// A MIDI byte takes 320 us on the wire: 10 bits at 31250 baud.
inline constexpr uint64_t kMidiByteNs = 320'000;

// A packet that arrived on MIDI OUT, its MIDI bytes (as many as its code
// index carries), and the bus time it arrived at.
struct MidiOutEvent {
    uint64_t arrivalNs = 0;
    MidiPacket packet{};
    std::vector<uint8_t> bytes;
};

// MIDI bytes that reach the MIDI IN jack, starting at `timeNs` (bus time),
// one after the other at the wire rate.
struct TimedMidiBytes {
    uint64_t timeNs = 0;
    std::vector<uint8_t> bytes;
};

// The MIDI bytes a USB-MIDI event packet carries, by its code index.
std::vector<uint8_t> MidiPacketBytes(const MidiPacket& packet);

// A MIDI IN script: one line per time, "<microseconds> <hex byte> ...";
// blank lines and lines starting with '#' are skipped. Throws
// std::runtime_error naming the line for anything else.
std::vector<TimedMidiBytes> ReadMidiScript(const std::string& path);

} // namespace vdev
