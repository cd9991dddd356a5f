// What the device shows of itself to tests and the rig.
#pragma once

#include <array>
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

} // namespace vdev
