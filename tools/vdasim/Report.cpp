/*
 * Turns a finished RunReport into a verdict, a JSON object and a text summary. Both outputs only
 * read the report and take their verdict from Clean(), so they agree on it. They treat an absent
 * section differently: the JSON keeps its top-level key with a null value, while the text leaves
 * its lines out.
 */
#include "Report.h"

#include <fmt/core.h>

namespace vdasim {

// A comparison that was never made counts as passed: an unset bitExact and an absent midi section
// both leave the verdict to the counters. ASIO resets and a USB capture that stopped at its limit
// do not enter into it.
bool RunReport::Clean() const {
    return device.underruns == 0 && device.overruns == 0 && device.captureDrops == 0 &&
           device.missedMicroframes == 0 && wave.renderSilenceFrames == 0 &&
           wave.captureLostFrames == 0 && wave.bitExact.value_or(true) &&
           (!midi || midi->byteExact);
}

namespace {

// The stages go into an array, since their order is the path the frames took; a JSON object would
// sort them by name and merge stages of the same name.
nlohmann::json RoundTripJson(const std::optional<RunReport::RoundTrip>& trip) {
    if (!trip)
        return nullptr;
    nlohmann::json stages = nlohmann::json::array();
    for (const RunReport::RoundTrip::Stage& stage : trip->stages)
        stages.push_back({{"name", stage.name}, {"frames", stage.frames}});
    return {{"frames", trip->frames}, {"stages", stages}};
}

// The label is padded to nine columns, which puts the values in the same column as on the report's
// other lines.
void PrintRoundTrip(std::FILE* out, const char* what,
                    const std::optional<RunReport::RoundTrip>& trip) {
    if (!trip)
        return;
    fmt::print(out, "  {:<9} {} frames:", what, trip->frames);
    // Only the first stage follows the colon with a plain space; the loop then switches to a
    // comma, as in "120 frames: a 40, b 80".
    const char* separator = " ";
    for (const RunReport::RoundTrip::Stage& stage : trip->stages) {
        fmt::print(out, "{}{} {}", separator, stage.name, stage.frames);
        separator = ", ";
    }
    fmt::print(out, "\n");
}

} // namespace

nlohmann::json ToJson(const RunReport& r) {
    // The test asks whether the optional holds a value, not what the value is: a bitExact of false
    // is written as false, and only an unset one as null.
    auto optional = [](const auto& value) {
        return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
    };
    // A braced list made up of pairs that start with a string becomes a JSON object. The sections
    // that may be absent name nlohmann::json in both arms of the conditional, because a bare
    // braced list cannot be an operand there and the arms need a common type.
    return {
        {"scenario", ScenarioName(r.scenario)},
        {"time_mode", r.virtualTime ? "virtual" : "real"},
        {"rate_hz", r.rateHz},
        {"latency_setting", r.latencySetting},
        {"period_frames", r.periodFrames},
        {"drift_ppm", r.driftPpm},
        {"wave",
         {{"render_frames", r.wave.renderFrames},
          {"capture_frames", r.wave.captureFrames},
          {"render_silence_frames", r.wave.renderSilenceFrames},
          {"capture_lost_frames", r.wave.captureLostFrames},
          {"bit_exact", optional(r.wave.bitExact)},
          {"offset_frames", optional(r.wave.offsetFrames)}}},
        {"device",
         {{"underruns", r.device.underruns},
          {"overruns", r.device.overruns},
          {"capture_drops", r.device.captureDrops},
          {"missed_microframes", r.device.missedMicroframes}}},
        {"midi", r.midi ? nlohmann::json{{"sent_bytes", r.midi->sentBytes},
                                         {"received_bytes", r.midi->receivedBytes},
                                         {"sent_messages", r.midi->sentMessages},
                                         {"received_messages", r.midi->receivedMessages},
                                         {"jack_messages", r.midi->jackMessages},
                                         {"byte_exact", r.midi->byteExact},
                                         {"latency_us",
                                          {{"min", optional(r.midi->latencyMinUs)},
                                           {"median", optional(r.midi->latencyMedianUs)},
                                           {"max", optional(r.midi->latencyMaxUs)}}}}
                        : nlohmann::json(nullptr)},
        {"sim", {{"simulated_seconds", r.simulatedSeconds}, {"wall_seconds", r.wallSeconds}}},
        {"input", r.input},
        {"recording", r.recording},
        {"pcap", r.capture ? nlohmann::json{{"file", r.capture->file},
                                            {"urbs", r.capture->urbs},
                                            {"limit_mib", r.capture->limitMiB},
                                            {"limit_reached", r.capture->limitReached}}
                           : nlohmann::json(nullptr)},
        {"latency",
         r.latency ? nlohmann::json{{"buffer_frames", r.latency->bufferFrames},
                                    {"measured_frames", r.latency->measuredFrames},
                                    {"reported_input_frames", r.latency->reportedInputFrames},
                                    {"reported_output_frames", r.latency->reportedOutputFrames},
                                    {"asio", RoundTripJson(r.latency->asio)},
                                    {"wave", RoundTripJson(r.latency->wave)}}
                   : nlohmann::json(nullptr)},
        {"asio", r.asio ? nlohmann::json{{"driver", r.asio->driver},
                                         {"buffer_frames", r.asio->bufferFrames},
                                         {"input_latency_frames", r.asio->inputLatencyFrames},
                                         {"output_latency_frames", r.asio->outputLatencyFrames},
                                         {"buffer_switches", r.asio->bufferSwitches},
                                         {"played_frames", r.asio->playedFrames},
                                         {"recorded_frames", r.asio->recordedFrames},
                                         {"resets", r.asio->resets},
                                         {"recording", r.asio->recording}}
                        : nlohmann::json(nullptr)},
        {"panel", r.panel ? nlohmann::json{{"mixer", r.panel->mixer}, {"shots", r.panel->shots}}
                          : nlohmann::json(nullptr)},
        {"clean", r.Clean()},
    };
}

void PrintReport(const RunReport& r, std::FILE* out) {
    fmt::print(out, "vdasim {}: {} Hz, latency {} ({}-frame periods), drift {} ppm, {} time\n",
               ScenarioName(r.scenario), r.rateHz, r.latencySetting, r.periodFrames, r.driftPpm,
               r.virtualTime ? "virtual" : "real");
    if (r.midi) {
        fmt::print(out,
                   "  midi      sent {} bytes ({} messages), received {} bytes ({} messages), {}\n",
                   r.midi->sentBytes, r.midi->sentMessages, r.midi->receivedBytes,
                   r.midi->receivedMessages, r.midi->byteExact ? "byte-exact" : "NOT byte-exact");
        // The median stands for all three figures: min and max are dereferenced without a test of
        // their own, so code that sets the median must set them too.
        if (r.midi->latencyMedianUs)
            fmt::print(
                out, "  latency   write to jack: min {:.0f} us, median {:.0f} us, max {:.0f} us\n",
                *r.midi->latencyMinUs, *r.midi->latencyMedianUs, *r.midi->latencyMaxUs);
    }
    if (r.asio) {
        fmt::print(out,
                   "  asio      \"{}\", {}-frame buffers, {} switches, played {} frames, "
                   "recorded {} frames, latencies {} in / {} out",
                   r.asio->driver, r.asio->bufferFrames, r.asio->bufferSwitches,
                   r.asio->playedFrames, r.asio->recordedFrames, r.asio->inputLatencyFrames,
                   r.asio->outputLatencyFrames);
        // The line is still open here, so the resets are added to its end and the newline follows
        // in either case.
        if (r.asio->resets)
            fmt::print(out, ", {} resets", r.asio->resets);
        fmt::print(out, "\n");
        // The run's main recording is printed further down; the host's file gets its own line only
        // when it is a different one, so no path shows twice.
        if (!r.asio->recording.empty() && r.asio->recording != r.recording)
            fmt::print(out, "  asio rec  {}\n", r.asio->recording);
    }
    // MIDI and panel runs skip the wave line. A run with an ASIO section gets it only if wave
    // frames moved as well, while any other run prints it even with both counts at zero.
    if (!r.midi && !r.panel && (!r.asio || r.wave.renderFrames || r.wave.captureFrames)) {
        fmt::print(out, "  wave      render {} frames, capture {} frames", r.wave.renderFrames,
                   r.wave.captureFrames);
        // One nonzero count is enough to show both, so a zero beside it tells which direction was
        // unharmed.
        if (r.wave.renderSilenceFrames || r.wave.captureLostFrames)
            fmt::print(out, " (silence filled in {}, capture lost {})", r.wave.renderSilenceFrames,
                       r.wave.captureLostFrames);
        fmt::print(out, "\n");
    }
    if (r.wave.bitExact) {
        const char* what = r.scenario == Scenario::Play ? "outputs" : "loopback";
        // The delay is also given in milliseconds at the run's rate: 480 frames at 48000 Hz make
        // 1000 * 480 / 48000 = 10.00 ms. Without an offset only the verdict is printed.
        if (r.wave.offsetFrames)
            fmt::print(out, "  {:<9} {}, {} frames ({:.2f} ms) behind\n", what,
                       *r.wave.bitExact ? "bit-exact" : "NOT bit-exact", *r.wave.offsetFrames,
                       1000.0 * double(*r.wave.offsetFrames) / r.rateHz);
        else
            fmt::print(out, "  {:<9} {}\n", what, *r.wave.bitExact ? "bit-exact" : "NOT bit-exact");
    }
    if (r.latency) {
        // Frames per millisecond, kept as a double because 44100 Hz gives 44.1. At 48000 Hz it is
        // 48, so 528 frames print as 11.00 ms.
        const double perMs = r.rateHz / 1000.0;
        // The driver reports input and output apart, while the measured figure spans the whole
        // trip; only their sum can be set against it.
        const int32_t reported = r.latency->reportedInputFrames + r.latency->reportedOutputFrames;
        fmt::print(out,
                   "  latency   ASIO buffer {} frames: round trip measured {} frames ({:.2f} ms), "
                   "reported {} in + {} out = {} frames ({:.2f} ms)\n",
                   r.latency->bufferFrames, r.latency->measuredFrames,
                   r.latency->measuredFrames / perMs, r.latency->reportedInputFrames,
                   r.latency->reportedOutputFrames, reported, reported / perMs);
        PrintRoundTrip(out, "asio trip", r.latency->asio);
        PrintRoundTrip(out, "wave trip", r.latency->wave);
    }
    if (r.panel) {
        // dump() without an indent keeps the whole block on one line, and a null mixer prints as
        // "null".
        fmt::print(out, "  mixer     {}\n", r.panel->mixer.dump());
        if (!r.panel->shots.empty())
            fmt::print(out, "  shots     {}\n", r.panel->shots);
    }
    fmt::print(
        out, "  device    underruns {}, overruns {}, capture drops {}, missed microframes {}\n",
        r.device.underruns, r.device.overruns, r.device.captureDrops, r.device.missedMicroframes);
    // The factor is simulated time over wall time: 30 s simulated in 1.5 s prints 20.0x. A wall
    // time of zero prints 0.0x instead of dividing by it.
    fmt::print(out, "  time      {:.2f} s simulated in {:.2f} s ({:.1f}x)\n", r.simulatedSeconds,
               r.wallSeconds, r.wallSeconds > 0 ? r.simulatedSeconds / r.wallSeconds : 0.0);
    if (!r.input.empty())
        fmt::print(out, "  input     {}\n", r.input);
    if (!r.recording.empty())
        fmt::print(out, "  recording {}\n", r.recording);
    if (r.capture) {
        fmt::print(out, "  pcap      {}, {} URBs", r.capture->file, r.capture->urbs);
        if (r.capture->limitReached)
            fmt::print(out, " (stopped at the {} MiB limit)", r.capture->limitMiB);
        fmt::print(out, "\n");
    }
    // GLITCHES also stands for a failed comparison, even when the device counters above are all
    // zero.
    fmt::print(out, "  result    {}\n", r.Clean() ? "clean" : "GLITCHES");
}

} // namespace vdasim
