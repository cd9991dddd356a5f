/*
 * Turns the command line into RigOptions, or into a message and an exit code. CLI11 fills the
 * options and checks each value on its own; the subcommand it found then selects the scenario, and
 * rules that span several options are checked last. A result without options means the caller
 * should stop with the code given: 0 after help, 2 after a mistake.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <sstream>

namespace vdasim {

namespace {

constexpr int kBadArguments = 2;

// Makes a message fit on one line: line ends at its end are dropped and newlines inside become
// spaces, so "a\nb\n" gives "a b".
std::string OneLine(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    for (char& c : text)
        if (c == '\n')
            c = ' ';
    return text;
}

} // namespace

// The names are the same as the subcommands that ParseCommandLine accepts, so the two must be
// changed together.
const char* ScenarioName(Scenario scenario) {
    switch (scenario) {
    case Scenario::Demo:
        return "demo";
    case Scenario::Play:
        return "play";
    case Scenario::Record:
        return "record";
    case Scenario::Loopback:
        return "loopback";
    case Scenario::MidiLoopback:
        return "midi-loopback";
    case Scenario::MidiPlay:
        return "midi-play";
    case Scenario::Latency:
        return "latency";
    case Scenario::AsioPlay:
        return "asio-play";
    case Scenario::AsioRecord:
        return "asio-record";
    case Scenario::Panel:
        return "panel";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

ParseResult ParseCommandLine(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err) {
    RigOptions o;
    CLI::App app{"vdasim: boots a simulated PC with the virtual USB audio interface, installs the "
                 "driver package and runs a scenario (demo when none is named)."};
    // Lets the general options also follow the subcommand, as in "play FILE --rate 48000".
    // Subcommands take this setting over when they are created, so it has to come before the first
    // add_subcommand.
    app.fallthrough();
    // At most one subcommand; none at all selects the demo further down.
    app.require_subcommand(0, 1);

    // The rate and the length are parsed into locals and copied to the options only when given, so
    // that a value left out stays distinguishable from one that was set.
    uint32_t rate = 0;
    double seconds = 0;
    app.add_option("--rate", rate, "sample rate in Hz")->check(CLI::IsMember(kSupportedRates));
    // The default shown in the help is the value o.latency holds at this point, so RigOptions must
    // already carry it.
    app.add_option("--latency", o.latency, "latency setting (period size)")
        ->capture_default_str()
        ->check(CLI::IsMember({2, 4, 6, 8, 10}));
    app.add_option("--drift-ppm", o.driftPpm, "the device crystal's error")
        ->capture_default_str()
        ->check(CLI::Range(-1000.0, 1000.0));
    app.add_option("--seconds", seconds, "length of the run")->check(CLI::PositiveNumber);
    app.add_flag("--virtual-time", o.virtualTime,
                 "run as fast as the host allows instead of in real time");
    app.add_option("--state-dir", o.stateDir, "the machine's state folder");
    app.add_option("--input", o.input, "demo: play this file; record: feed it to the inputs")
        ->check(CLI::ExistingFile);
    app.add_option("--out", o.out, "write the recording here");
    app.add_option("--json", o.json, "write the report here as JSON");
    std::string product = "A";
    app.add_option("--product", product,
                   "the product whose builds run: B installs the kernel driver under its "
                   "service name and runs its ASIO driver")
        ->capture_default_str()
        ->check(CLI::IsMember({"A", "B"}));
    // The option is kept in a variable so that --pcap-limit can name it as a requirement.
    CLI::Option* pcap = app.add_option(
        "--pcap", o.pcap, "record the USB traffic here (pcap, Linux usbmon format, for Wireshark)");
    // From 1 MiB to 2^20 MiB, which is 1 TiB, and refused without --pcap. The text MB replaces
    // what CLI11 would print after the option's name, so the default is written into the
    // description by hand.
    app.add_option("--pcap-limit", o.pcapLimitMiB,
                   "stop recording once the capture reaches MB MiB (" +
                       std::to_string(kDefaultPcapLimitMiB) + ")")
        ->option_text("MB")
        ->check(CLI::Range(uint64_t(1), uint64_t(1) << 20))
        ->needs(pcap);

    // --asio belongs to this subcommand, so it is accepted only when demo is named, although demo
    // is also what runs by default.
    CLI::App* demo = app.add_subcommand("demo", "a tone (or --input) played and recorded back");
    demo->add_flag(
        "--asio", o.asio,
        "an ASIO host records the inputs at the same time (<state folder>/demo-asio.wav)");
    CLI::App* play = app.add_subcommand("play", "play a file through the wave render pin");
    // Each FILE and OUT argument is stored in the same o.file, which works because no two
    // subcommands run together.
    play->add_option("FILE", o.file, "the file to play")->required()->check(CLI::ExistingFile);
    CLI::App* record = app.add_subcommand("record", "record the device's inputs");
    // A recording need not exist yet, so unlike the input files it has no ExistingFile check.
    record->add_option("OUT", o.file, "the recording")->required();
    CLI::App* latency = app.add_subcommand(
        "latency", "an impulse through the ASIO driver and the loopback: the round trip measured "
                   "beside the latencies the driver reports");
    CLI::App* asioPlay = app.add_subcommand(
        "asio-play", "play a file through an ASIO host and record what comes back through the "
                     "loopback (--out), checked frame by frame");
    asioPlay->add_option("FILE", o.file, "the file to play")->required()->check(CLI::ExistingFile);
    CLI::App* asioRecord =
        app.add_subcommand("asio-record", "record the device's inputs through an ASIO host");
    asioRecord->add_option("OUT", o.file, "the recording")->required();
    CLI::App* loopback =
        app.add_subcommand("loopback", "noise played and recorded back, checked frame by frame");
    CLI::App* midiLoopback = app.add_subcommand(
        "midi-loopback", "a random MIDI stream through a cable between the MIDI jacks, checked "
                         "byte by byte and message by message");
    CLI::App* midiPlay = app.add_subcommand(
        "midi-play", "a Standard MIDI File played with its timing to the MIDI OUT jack (--out: "
                     "what the jack received, as a MIDI file)");
    midiPlay->add_option("FILE", o.file, "the MIDI file to play")
        ->required()
        ->check(CLI::ExistingFile);
    CLI::App* panel = app.add_subcommand(
        "panel", "the control panel headless: a script of user actions, then a PNG of every "
                 "page, connected and disconnected, beside the mixer block the driver holds");
    panel->add_option("--script", o.script, "run this script of user actions")
        ->check(CLI::ExistingFile);
    panel->add_option("--shots", o.shots, "write a PNG of every page and report.json here");

    try {
        // The options are bound by reference to o and the locals above, which are filled during
        // this call.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so it has to be caught first; otherwise asking for
        // help would count as a mistake and return 2.
        out << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        err << "vdasim: " << OneLine(e.what()) << "\n";
        return {std::nullopt, kBadArguments};
    }

    // A subcommand converts to true when it was found on the command line, so at most one of these
    // branches applies.
    if (*play)
        o.scenario = Scenario::Play;
    else if (*record)
        o.scenario = Scenario::Record;
    else if (*loopback)
        o.scenario = Scenario::Loopback;
    else if (*midiLoopback)
        o.scenario = Scenario::MidiLoopback;
    else if (*midiPlay)
        o.scenario = Scenario::MidiPlay;
    else if (*latency)
        o.scenario = Scenario::Latency;
    else if (*asioPlay)
        o.scenario = Scenario::AsioPlay;
    else if (*asioRecord)
        o.scenario = Scenario::AsioRecord;
    else if (*panel)
        o.scenario = Scenario::Panel;
    else
        o.scenario = Scenario::Demo;
    // Counts on the main app also cover options written after the subcommand, since those fall
    // through to it.
    if (app.count("--rate"))
        o.rate = rate;
    o.productB = product == "B";
    if (app.count("--seconds"))
        o.seconds = seconds;

    // Only the first conflict found is reported. A file given with --input to play, for instance,
    // passes the parser's own checks and is refused here.
    const char* problem = nullptr;
    // These two take the recording's path as their OUT argument, so a separate --out would name a
    // second destination.
    const bool recordsToOut = o.scenario == Scenario::Record || o.scenario == Scenario::AsioRecord;
    if (!o.input.empty() && o.scenario != Scenario::Demo && !recordsToOut)
        problem = "--input is for demo, record and asio-record";
    else if (!o.out.empty() && recordsToOut)
        problem = "record and asio-record write to OUT; --out is not for them";
    else if (!o.out.empty() && o.scenario == Scenario::MidiLoopback)
        problem = "midi-loopback writes no recording; --out is not for it";
    else if (o.scenario == Scenario::Panel &&
             (!o.out.empty() || o.virtualTime || app.count("--rate") || app.count("--latency") ||
              app.count("--drift-ppm") || !o.pcap.empty()))
        problem = "panel takes --script, --shots, --seconds, --state-dir and --json";

    if (problem) {
        err << "vdasim: " << problem << "\n";
        return {std::nullopt, kBadArguments};
    }
    return {o, 0};
}

} // namespace vdasim
