/*
 * Runs vdasim's command-line parser over literal argument lists and checks what comes back: the
 * filled-in options, or no options with an exit code and some text. Parse supplies the program
 * name and catches both output streams, so a test can look at all that the parser printed. The
 * tests go from the defaults, through accepted command lines, to refusals; none of them runs a
 * rig.
 */
#include "Options.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

struct Parsed {
    vdasim::ParseResult result;
    std::string out;
    std::string err;
};

// Puts the program name at argv[0], so a test lists only what follows it: Parse({"--help"}) hands
// the parser two arguments. The vector is taken by value because of that insertion.
Parsed Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "vdasim");
    std::ostringstream out, err;
    // The two strings stay empty here and are filled from the streams once the parser has
    // returned.
    Parsed p{vdasim::ParseCommandLine(int(args.size()), args.data(), out, err), {}, {}};
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(OptionsTest, NoArgumentsRunTheDemoInRealTimeWithDefaults) {
    const Parsed p = Parse({});
    ASSERT_TRUE(p.result.options);
    const vdasim::RigOptions& o = *p.result.options;
    EXPECT_EQ(o.scenario, vdasim::Scenario::Demo);
    EXPECT_FALSE(o.virtualTime);
    // Unset rather than a default number, so the rig can tell "not given" from a chosen rate; a
    // played file then runs at its own rate.
    EXPECT_FALSE(o.rate);
    EXPECT_EQ(o.latency, 6u);
    EXPECT_FALSE(o.seconds);
    EXPECT_EQ(o.driftPpm, 0.0);
    EXPECT_EQ(o.pcap, "");
}

TEST(OptionsTest, ScenarioOptionsGoBeforeOrAfterTheScenario) {
    for (const auto& args : std::vector<std::vector<const char*>>{
             {"--rate", "96000", "record", "out.wav", "--seconds", "2.5", "--virtual-time"},
             {"record", "--virtual-time", "out.wav", "--rate", "96000", "--seconds", "2.5"}}) {
        const Parsed p = Parse(args);
        ASSERT_TRUE(p.result.options) << p.err;
        const vdasim::RigOptions& o = *p.result.options;
        EXPECT_EQ(o.scenario, vdasim::Scenario::Record);
        EXPECT_EQ(o.file, "out.wav");
        EXPECT_EQ(o.rate, 96000u);
        // 2.5 has an exact binary form, so plain equality holds; the same goes for -250.5 below.
        EXPECT_EQ(o.seconds, 2.5);
        EXPECT_TRUE(o.virtualTime);
    }
}

TEST(OptionsTest, EveryOptionIsKept) {
    const Parsed p =
        Parse({"loopback", "--latency", "10", "--drift-ppm", "-250.5", "--state-dir", "st", "--out",
               "rec.wav", "--json", "r.json", "--pcap", "bus.pcap", "--pcap-limit", "16"});
    ASSERT_TRUE(p.result.options) << p.err;
    const vdasim::RigOptions& o = *p.result.options;
    EXPECT_EQ(o.scenario, vdasim::Scenario::Loopback);
    EXPECT_EQ(o.latency, 10u);
    EXPECT_EQ(o.driftPpm, -250.5);
    EXPECT_EQ(o.stateDir, "st");
    EXPECT_EQ(o.out, "rec.wav");
    EXPECT_EQ(o.json, "r.json");
    EXPECT_EQ(o.pcap, "bus.pcap");
    EXPECT_EQ(o.pcapLimitMiB, 16u);
}

TEST(OptionsTest, ThePanelTakesItsScriptShotsAndTheRigsReport) {
    // The script must be a file that exists, and /dev/null is one that is empty; a missing script
    // is among the refusals further down.
    const Parsed p = Parse({"--json", "r.json", "panel", "--script", "/dev/null", "--shots",
                            "pages", "--seconds", "4", "--state-dir", "st"});
    ASSERT_TRUE(p.result.options) << p.err;
    const vdasim::RigOptions& o = *p.result.options;
    EXPECT_EQ(o.scenario, vdasim::Scenario::Panel);
    EXPECT_EQ(o.script, "/dev/null");
    EXPECT_EQ(o.shots, "pages");
    EXPECT_EQ(o.seconds, 4.0);
    EXPECT_EQ(o.stateDir, "st");
    EXPECT_EQ(o.json, "r.json");
}

TEST(OptionsTest, HelpIsPrintedAndExitsZero) {
    const Parsed p = Parse({"--help"});
    EXPECT_FALSE(p.result.options);
    EXPECT_EQ(p.result.exitCode, 0);
    EXPECT_NE(p.out.find("--virtual-time"), std::string::npos);
    EXPECT_NE(p.out.find("loopback"), std::string::npos);
}

TEST(OptionsTest, BadArgumentsGetOneLineAndExitCodeTwo) {
    // Many rows are one step away from a good command line, which shows what is refused:
    // --pcap-limit 16 passes beside --pcap in EveryOptionIsKept and fails alone here, and --rate
    // 96000 suits a recording but not the panel.
    const std::vector<std::vector<const char*>> cases = {
        {"--rate", "32000"},
        {"--rate", "fast"},
        {"--latency", "3"},
        {"--drift-ppm", "1500"},
        {"--seconds", "0"},
        {"--seconds", "-1"},
        {"--bogus"},
        {"dance"},
        {"play"},
        {"play", "/nonexistent/file.wav"},
        {"record"},
        {"record", "out.wav", "--out", "other.wav"},
        {"--input", "/nonexistent/file.wav"},
        {"loopback", "--input", "/dev/null"},
        {"demo", "play", "x"},
        {"--pcap-limit", "16"},
        {"--pcap", "bus.pcap", "--pcap-limit", "0"},
        {"panel", "--script", "/nonexistent/script.txt"},
        {"panel", "--rate", "96000"},
        {"panel", "--virtual-time"},
        {"panel", "--out", "rec.wav"},
        {"demo", "--shots", "pages"},
    };
    for (const auto& args : cases) {
        const Parsed p = Parse(args);
        std::string joined;
        for (const char* a : args)
            joined += std::string(a) + " ";
        EXPECT_FALSE(p.result.options) << joined;
        EXPECT_EQ(p.result.exitCode, 2) << joined;
        // rfind with start position 0 can match only at the very beginning, so this is a prefix
        // test. With exactly one newline counted below, a usage text after the message would fail
        // the row.
        EXPECT_EQ(p.err.rfind("vdasim: ", 0), 0u) << joined << ": " << p.err;
        EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << joined << ": " << p.err;
    }
}

} // namespace
