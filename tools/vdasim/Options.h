// The rig's command line: the scenario and its settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace vdasim {

enum class Scenario {
    Demo,         // a tone or a file through render while capture records the loopback
    Play,         // a file through render; the device's outputs are recorded on request
    Record,       // the device's inputs (a tone, or a file) through capture into a file
    Loopback,     // noise through render and back through capture, checked frame by frame
    MidiLoopback, // a random MIDI stream through the MIDI jacks' cable, checked byte by byte
    MidiPlay,     // a MIDI file played with its timing to the MIDI OUT jack
    Latency,      // an impulse through an ASIO host's output, the loopback and its input
    AsioPlay,     // a file through an ASIO host's outputs and back through the loopback
    AsioRecord,   // the device's inputs (a tone, or a file) recorded by an ASIO host
    Panel,        // the control panel headless: a script of user actions and the shots of its pages
};

const char* ScenarioName(Scenario scenario);

// The sample rates the device runs at.
constexpr std::array<uint32_t, 6> kSupportedRates{44100, 48000, 88200, 96000, 176400, 192000};

// Where a capture stops unless told otherwise: about half a minute of
// streaming at any rate.
constexpr uint64_t kDefaultPcapLimitMiB = 256;

struct RigOptions {
    Scenario scenario = Scenario::Demo;
    // play, midi-play, asio-play: the file played; record, asio-record: the recording.
    std::string file;
    // demo: played instead of the tone; record, asio-record: what the device's inputs carry.
    std::string input;
    // Unset: the input file's rate when it is one the device runs at, else 48000.
    std::optional<uint32_t> rate;
    uint32_t latency = 6;
    double driftPpm = 0.0;
    // Unset: 3 s, or the whole file for play.
    std::optional<double> seconds;
    bool virtualTime = false;
    std::string stateDir; // empty: the default state folder
    std::string out;      // the recording (midi-play: the MIDI OUT jack's, as a MIDI file); demo
                          // writes <state folder>/demo.wav without one
    std::string json;     // the JSON report
    std::string pcap;     // the bus's USB traffic, as a capture file; empty: none
    uint64_t pcapLimitMiB = kDefaultPcapLimitMiB;
    std::string script; // panel: the user's actions
    std::string shots;  // panel: the folder for a PNG of every page
    bool asio = false;  // demo: an ASIO host records the inputs beside the wave stream
    // Product B's ASIO driver, against the kernel driver installed under
    // product B's service name.
    bool productB = false;
};

struct ParseResult {
    std::optional<RigOptions> options; // set when the rig is to run
    int exitCode = 0;                  // otherwise: 0 after --help, 2 for bad arguments
};

// Help goes to `out`; a bad argument is one line on `err`.
ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

} // namespace vdasim
