// The MIDI scenarios on a simulated thread: a DirectMusic client writes a
// timed stream to the "Midi" filter's render pin, the device's MIDI OUT jack
// records what arrives, and (midi-loopback) a capture client collects what
// comes back through the jacks' cable.
#pragma once

#include "MidiFile.h"
#include "MidiTraffic.h"
#include "Report.h"

#include <sim/Machine.h>
#include <vdev/VirtualUac2Device.h>

namespace vdasim {

struct MidiPlan {
    std::vector<MidiWrite> writes; // times from the start of the stream
    bool capture = false;          // midi-loopback: check what comes back
    std::string jackFile;          // midi-play: the jack's messages as a MIDI file
};

// Throws std::runtime_error when the filter or a pin refuses.
void RunMidiSession(const MidiPlan& plan, sim::Machine& machine, sim::PluggedDevice& device,
                    const vdev::VirtualUac2Device& hardware, RunReport& report);

// A MIDI file's messages as writes, each at its time.
std::vector<MidiWrite> MidiFileWrites(const std::vector<TimedMidi>& messages);

} // namespace vdasim
