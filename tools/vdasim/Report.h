// What a run shows at its end: settings, stream counts, the loopback check,
// the device's counters and the time taken, as a few lines for a person or
// as JSON.
#pragma once

#include "Options.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace vdasim {

struct RunReport {
    Scenario scenario = Scenario::Demo;
    bool virtualTime = false;
    uint32_t rateHz = 0;
    uint32_t latencySetting = 0;
    uint32_t periodFrames = 0;
    double driftPpm = 0;

    struct Wave {
        uint64_t renderFrames = 0;        // frames the render pin played from the rig
        uint64_t captureFrames = 0;       // frames the capture pin delivered to the rig
        uint64_t renderSilenceFrames = 0; // frames of silence the client filled in
        uint64_t captureLostFrames = 0;   // frames the client had no room for
        // What was played came back (loopback) or reached the outputs (play)
        // unchanged; unset when the scenario has nothing to compare.
        std::optional<bool> bitExact;
        std::optional<int64_t> offsetFrames; // the delay found by the alignment
    } wave;

    struct Device {
        uint64_t underruns = 0;         // playback FIFO ran short
        uint64_t overruns = 0;          // frames the full playback FIFO dropped
        uint64_t captureDrops = 0;      // frames sampled but never sent
        uint64_t missedMicroframes = 0; // gaps in either isochronous stream
    } device;

    // The MIDI scenarios.
    struct Midi {
        uint64_t sentBytes = 0;     // bytes the client wrote (running status as written)
        uint64_t receivedBytes = 0; // bytes of the messages that came back (loopback) or
                                    // reached the MIDI OUT jack (play), every status written out
        uint64_t sentMessages = 0;
        uint64_t receivedMessages = 0;
        uint64_t jackMessages = 0; // messages that reached the MIDI OUT jack
        bool byteExact = false;    // the same bytes and messages, in order
        // From each message's write to its arrival at the MIDI OUT jack.
        std::optional<double> latencyMinUs, latencyMedianUs, latencyMaxUs;
    };
    std::optional<Midi> midi;

    double simulatedSeconds = 0;
    double wallSeconds = 0;
    std::string input;     // the file played or fed to the inputs
    std::string recording; // the file written

    // The USB traffic recorded with --pcap.
    struct Capture {
        std::string file;
        uint64_t urbs = 0; // URBs whose submission the file holds
        uint64_t limitMiB = 0;
        bool limitReached = false; // recording stopped there; the rest of the run is not in it
    };
    std::optional<Capture> capture;

    // Where the frames of one round trip went, stage by stage, in order; the
    // stages add up to the round trip.
    struct RoundTrip {
        struct Stage {
            std::string name;
            int64_t frames = 0;
        };
        int64_t frames = 0;
        std::vector<Stage> stages;
    };

    // latency: the round trip an ASIO host measured and what the driver
    // reports, and the stages of the ASIO and the wave round trips.
    struct Latency {
        int32_t bufferFrames = 0;
        int32_t measuredFrames = 0;
        int32_t reportedInputFrames = 0;
        int32_t reportedOutputFrames = 0;
        std::optional<RoundTrip> asio;
        std::optional<RoundTrip> wave;
    };
    std::optional<Latency> latency;

    // asio-play, asio-record: what the ASIO host met.
    struct Asio {
        std::string driver; // the driver's name
        int32_t bufferFrames = 0;
        int32_t inputLatencyFrames = 0;
        int32_t outputLatencyFrames = 0;
        uint64_t bufferSwitches = 0;
        uint64_t playedFrames =
            0; // frames of the signal played (silence after its end not counted)
        uint64_t recordedFrames = 0; // frames the host recorded
        uint32_t resets = 0;         // driver recreated on its reset request
        std::string recording;       // the file the host wrote
    };
    std::optional<Asio> asio;
    // panel: the block the driver holds once the script is done (null when unplugged), and
    // the folder of the pages' shots.
    struct Panel {
        nlohmann::json mixer;
        std::string shots;
    };
    std::optional<Panel> panel;

    // No glitch: all four device counters zero, nothing filled in or lost
    // while the stream ran, and a bit-exact (byte-exact) comparison where
    // there is one.
    bool Clean() const;
};

nlohmann::json ToJson(const RunReport& report);
void PrintReport(const RunReport& report, std::FILE* out);

} // namespace vdasim
