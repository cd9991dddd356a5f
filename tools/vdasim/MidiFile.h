// Standard MIDI Files through libsmf: the timed MIDI messages of a file, all
// tracks merged in time order (meta events left out), and a file made of
// such messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdasim {

struct TimedMidi {
    double seconds = 0; // from the start
    std::vector<uint8_t> bytes;
};

// Throws std::runtime_error when the file cannot be read as a MIDI file.
std::vector<TimedMidi> ReadMidiFile(const std::string& path);
// One track at 960 pulses a quarter note, 120 beats a minute (so a pulse is
// about 0.52 ms). Throws std::runtime_error when the file cannot be written.
void WriteMidiFile(const std::string& path, const std::vector<TimedMidi>& messages);

} // namespace vdasim
