// The device's fixed numbers: interfaces, endpoints, entities and rates.
#pragma once

#include <array>
#include <cstdint>

namespace vdev {

// Interfaces of the audio configuration. The MIDI interface, when present,
// is number 3; the firmware-update interface follows it (3 or 4). In the
// update-only configuration the firmware-update interface is number 0.
inline constexpr uint8_t kAudioControlInterface = 0;
inline constexpr uint8_t kPlaybackInterface = 1;
inline constexpr uint8_t kCaptureInterface = 2;

inline constexpr uint8_t kPlaybackEndpoint = 0x01; // isochronous OUT
inline constexpr uint8_t kCaptureEndpoint = 0x82;  // isochronous IN
inline constexpr uint8_t kMidiOutEndpoint = 0x03;  // bulk OUT
inline constexpr uint8_t kMidiInEndpoint = 0x83;   // bulk IN

// Audio Control entities.
inline constexpr uint8_t kClockSourceId = 0x09;
inline constexpr uint8_t kPlaybackFeatureUnitId = 0x0A; // acts on the analog outputs
inline constexpr uint8_t kCaptureFeatureUnitId = 0x0B;  // acts on the analog inputs

inline constexpr std::array<uint32_t, 6> kSupportedRates = {44100, 48000,  88200,
                                                            96000, 176400, 192000};

inline constexpr uint32_t kChannels = 2;
inline constexpr uint32_t kFrameBytes = 8; // two signed 32-bit little-endian samples
// 25 frames: 192 kHz plus any drift up to 4 %.
inline constexpr uint16_t kIsoMaxPacketBytes = 200;
inline constexpr uint16_t kBulkMaxPacketBytes = 512;
inline constexpr uint32_t kMicroframesPerSecond = 8000;
inline constexpr uint64_t kMicroframeNs = 125'000;

} // namespace vdev
