// What a virtual device is built with: its identity, its optional interfaces,
// its clock and its analog side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdev {

// What the analog inputs are connected to.
enum class InputKind {
    Silence,
    Tone,     // a sine on both inputs
    WavFile,  // a file played into the inputs
    Loopback, // the analog outputs wired back to the inputs
};

struct AnalogInputConfig {
    InputKind kind = InputKind::Silence;
    double toneFrequencyHz = 1000.0;
    double toneLevelDb = -20.0; // peak level in dB full scale, at most 0
    std::string wavPath;
};

struct DeviceConfig {
    uint16_t vendorId = 0x3123;
    uint16_t productId = 0x0A01;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "TARNWICK";
    std::string product = "VARDEN A";
    std::string serialNumber = "VA0000001";

    bool withMidi = true;
    bool withFirmwareUpdate = true;
    // Boot into the update-only configuration, as a unit whose firmware is
    // being replaced does.
    bool startInUpdateMode = false;
    // Initial flash contents: the image an upload returns until a download
    // replaces it (at most FirmwareUpdate::kFlashSize bytes).
    std::vector<uint8_t> firmwareImage;

    // Sample clock: one of the six supported rates, and the crystal's error.
    uint32_t initialSampleRate = 48000;
    double clockDriftPpm = 0.0; // within +-1000

    AnalogInputConfig input;
    // Frames between an output and the same sample at the input when the
    // inputs are looped back (the two converters' delay).
    uint32_t converterDelayFrames = 0;
    // Record what the outputs play into a 32-bit WAV file (empty: no file).
    std::string outputWavPath;
    // Keep what the outputs play in memory (OutputSink::Tap).
    bool tapOutputs = false;

    // A cable from the MIDI OUT jack to the MIDI IN jack: what the host sends
    // comes back at the MIDI wire rate (320 us a byte).
    bool midiLoopback = false;
    // A MIDI IN script (see ReadMidiScript) fed to the MIDI IN jack from the
    // start; empty: none.
    std::string midiInScript;

    // When not empty, served verbatim instead of the device's own
    // descriptors (hostile-device tests); the device behaves as usual
    // otherwise.
    std::vector<uint8_t> rawDeviceDescriptor;
    std::vector<uint8_t> rawConfigurationDescriptor;
};

} // namespace vdev
