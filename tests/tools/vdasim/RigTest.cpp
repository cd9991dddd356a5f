/*
 * Runs whole simulated sessions and checks them from two sides. The first tests call
 * vdasim::RunRig in this process and examine its RunReport and the audio files it leaves; the
 * later ones start the built program through the shell and judge its exit status, error text and
 * JSON report. The fixture supplies a folder, the virtual-time options and ExpectNoGlitch, the
 * check shared by runs that must lose no audio. Runs inside one test use the same state folder, so
 * a later run meets what an earlier one left there.
 */
#include "AudioFile.h"
#include "Rig.h"
#include "Signals.h"

#include "support/StateFolder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class RigTest : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return (folder_.Path() / name).string(); }

    // Tests that want no fixed length pass 0 and then reset `seconds`, because an unset length and
    // a length of zero are different things to the rig.
    vdasim::RigOptions Options(vdasim::Scenario scenario, double seconds) const {
        vdasim::RigOptions o;
        o.scenario = scenario;
        o.seconds = seconds;
        o.virtualTime = true;
        o.stateDir = PathOf("state");
        return o;
    }

    // Checks each counter on its own before Clean(), so a failure names the counter that moved and
    // not just the verdict. EXPECT rather than ASSERT lets the remaining counters be reported too.
    static void ExpectNoGlitch(const vdasim::RunReport& r) {
        EXPECT_EQ(r.device.underruns, 0u);
        EXPECT_EQ(r.device.overruns, 0u);
        EXPECT_EQ(r.device.captureDrops, 0u);
        EXPECT_EQ(r.device.missedMicroframes, 0u);
        EXPECT_EQ(r.wave.renderSilenceFrames, 0u);
        EXPECT_EQ(r.wave.captureLostFrames, 0u);
        EXPECT_TRUE(r.Clean());
    }

    // The exit status of the rig program run with `args`; its error output
    // goes to `errors` when given. `shell` comes before it on the command line.
    int RunProgram(const std::string& args, std::string* errors = nullptr,
                   const std::string& shell = "") const {
        const std::string errorFile = PathOf("stderr.txt");
        // The pieces are joined into one shell command without quoting, so the arguments and the
        // folder's path must hold no spaces of their own. A limit set in `shell` holds for that
        // shell and the program it starts, not for this test process.
        const int status = std::system((shell + VDASIM_PATH + " " + args + " 2>" +
                                        (errors ? errorFile : "/dev/null") + " >/dev/null")
                                           .c_str());
        if (errors) {
            std::ifstream in(errorFile);
            errors->assign(std::istreambuf_iterator<char>(in), {});
        }
        // -1 stands for a shell that did not exit normally; it matches none of the statuses the
        // tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    StateFolder folder_;
};

TEST_F(RigTest, DemoLoopsTheToneBackBitExactAndWritesTheRecording) {
    const vdasim::RunReport r = vdasim::RunRig(Options(vdasim::Scenario::Demo, 0.5));

    EXPECT_EQ(r.rateHz, 48000u);
    EXPECT_EQ(r.latencySetting, 6u);
    EXPECT_EQ(r.periodFrames, 256u);
    // Half a second at 48000 Hz is 24000 frames. The capture has to run longer than that, since
    // the last frames played come back only after the round trip.
    EXPECT_EQ(r.wave.renderFrames, 24000u);
    EXPECT_GT(r.wave.captureFrames, r.wave.renderFrames);
    // The verdict is optional: this line asks whether a comparison was made at all, the next one
    // whether it succeeded.
    ASSERT_TRUE(r.wave.bitExact);
    EXPECT_TRUE(*r.wave.bitExact);
    ASSERT_TRUE(r.wave.offsetFrames);
    EXPECT_GT(*r.wave.offsetFrames, 40); // at least the converters' delay
    ExpectNoGlitch(r);
    EXPECT_GT(r.simulatedSeconds, 0.5);

    // With no output file named in the options, the demo's recording goes into the state folder.
    ASSERT_EQ(r.recording, PathOf("state") + "/demo.wav");
    vdasim::AudioReader recording(r.recording);
    EXPECT_EQ(recording.Rate(), 48000u);
    EXPECT_EQ(recording.Frames(), r.wave.captureFrames);
}

// One row of the loopback test: the first three fields go into the options, and `periodFrames` is
// the period the run must report for them.
struct Setting {
    uint32_t rate;
    uint32_t latency;
    double driftPpm;
    uint32_t periodFrames;
};

TEST_F(RigTest, LoopbackIsBitExactAtEveryRateAndLatency) {
    // The rows cover six rates, the even latency settings from 2 to 10, and drift of both signs up
    // to 1000 ppm. At setting 10 the period is exactly 10 ms, 480 frames at 48000 Hz and 441 at
    // 44100 Hz; the other rows expect powers of two.
    const std::vector<Setting> settings = {
        {44100, 2, 0, 64},      {48000, 10, 0, 480},     {88200, 4, 150, 256},
        {96000, 8, -300, 1024}, {176400, 6, 1000, 1024}, {192000, 2, -1000, 256},
        {48000, 10, 100, 480},  {44100, 10, -100, 441},
    };
    for (const Setting& s : settings) {
        vdasim::RigOptions o = Options(vdasim::Scenario::Loopback, 0.25);
        o.rate = s.rate;
        o.latency = s.latency;
        o.driftPpm = s.driftPpm;
        const vdasim::RunReport r = vdasim::RunRig(o);
        SCOPED_TRACE(testing::Message() << s.rate << " Hz, latency " << s.latency);
        EXPECT_EQ(r.periodFrames, s.periodFrames);
        // Comparing the optional itself with true also fails when it is empty, so a run that made
        // no comparison cannot pass.
        EXPECT_EQ(r.wave.bitExact, true);
        ExpectNoGlitch(r);
    }
}

TEST_F(RigTest, PlayedFileReachesTheOutputsUnchangedAtItsOwnRate) {
    {
        // The buffer holds one sample per channel for each of the 9600 frames, a tenth of a second
        // at 96000 Hz. The writer below is a temporary, destroyed at the end of its statement, so
        // it is gone before the rig opens the file.
        std::vector<int32_t> noise(9600 * vdasim::kChannels);
        vdasim::MakeNoise(9600)->Read(noise.data(), 9600);
        vdasim::AudioWriter(PathOf("in.wav"), 96000).Write(noise.data(), 9600);
    }
    vdasim::RigOptions o = Options(vdasim::Scenario::Play, 0);
    // Neither length nor rate is given, so both must come from the file: the checks below expect
    // 9600 frames at 96000 Hz.
    o.seconds.reset();
    o.file = PathOf("in.wav");
    o.out = PathOf("outputs.wav");
    const vdasim::RunReport r = vdasim::RunRig(o);

    EXPECT_EQ(r.rateHz, 96000u);
    EXPECT_EQ(r.wave.renderFrames, 9600u);
    EXPECT_EQ(r.wave.bitExact, true);
    ExpectNoGlitch(r);
    EXPECT_EQ(r.recording, o.out);
    // The recording of the outputs may run past the signal, so its length is only bounded from
    // below.
    EXPECT_GE(vdasim::AudioReader(o.out).Frames(), 9600u);
}

TEST_F(RigTest, RecordTakesExactlyTheFramesAskedFor) {
    vdasim::RigOptions o = Options(vdasim::Scenario::Record, 0.3);
    o.file = PathOf("rec.wav");
    const vdasim::RunReport r = vdasim::RunRig(o);

    // 0.3 s at 48000 Hz is 14400 frames, and here the count must match exactly, in the report and
    // in the file.
    EXPECT_EQ(r.wave.captureFrames, 14400u);
    // This asks that the optional be empty: a plain recording has no played signal to be compared
    // with.
    EXPECT_FALSE(r.wave.bitExact);
    ExpectNoGlitch(r);
    vdasim::AudioReader recording(o.file);
    ASSERT_EQ(recording.Frames(), 14400u);
    std::vector<int32_t> samples(14400 * vdasim::kChannels);
    recording.Read(samples.data(), 14400);
    // Fails only if every sample is zero, so one sample that differs is enough to show that the
    // file holds more than silence.
    EXPECT_NE(std::count(samples.begin(), samples.end(), 0), std::ptrdiff_t(samples.size()));
}

TEST_F(RigTest, LatencyReportsTheAsioRoundTripBesideTheDriversFigures) {
    vdasim::RigOptions o = Options(vdasim::Scenario::Latency, 0);
    o.seconds.reset();
    o.rate = 48000;
    o.latency = 2;
    const vdasim::RunReport r = vdasim::RunRig(o);
    ASSERT_TRUE(r.latency);
    EXPECT_EQ(r.latency->bufferFrames, 64);
    // Together with the upper bound below, this puts the round trip above 320 and at most 400
    // frames, that is, more than five buffers of 64.
    EXPECT_GT(r.latency->measuredFrames, 5 * 64);
    // The smallest setting's round trip: two 1 ms transfers each way, the
    // periods run from playback completions, the halves of the period before.
    EXPECT_LE(r.latency->measuredFrames, 400);
    // The driver's two figures are an upper bound for the measured trip, not an estimate of it; a
    // host that relies on them must not be told too little.
    EXPECT_LE(r.latency->measuredFrames,
              r.latency->reportedInputFrames + r.latency->reportedOutputFrames);
    const nlohmann::json json = vdasim::ToJson(r);
    EXPECT_EQ(json["latency"]["measured_frames"], r.latency->measuredFrames);
    EXPECT_EQ(json["latency"]["reported_input_frames"], r.latency->reportedInputFrames);
    EXPECT_EQ(json["latency"]["reported_output_frames"], r.latency->reportedOutputFrames);
}

// Each stage is measured on the machine (the host's periods, the packets on
// the wire, the device's FIFO); they add up to the round trip, which is what
// the host and the loopback check found.
TEST_F(RigTest, LatencyAccountsForEveryFrameOfBothRoundTripsStageByStage) {
    // The order matters as well as the names: each stage is compared by position, and the
    // converters are picked out below as index 4.
    const char* const stages[] = {"host half",    "playback half", "USB OUT queue",
                                  "device FIFO",  "converters",    "USB IN",
                                  "capture ring", "host read",     "period pace"};
    const struct { uint32_t rate, latency; } cases[] = {{48000, 2}, {44100, 10}, {96000, 6}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, latency " << c.latency);
        vdasim::RigOptions o = Options(vdasim::Scenario::Latency, 0);
        o.seconds.reset();
        o.rate = c.rate;
        o.latency = c.latency;
        const vdasim::RunReport r = vdasim::RunRig(o);
        EXPECT_TRUE(r.Clean());
        ASSERT_TRUE(r.latency);
        ASSERT_TRUE(r.latency->asio);
        ASSERT_TRUE(r.latency->wave);
        ASSERT_TRUE(r.wave.offsetFrames);
        // Each total is checked against a figure found separately: the impulse's position for the
        // ASIO path, the loopback comparison's offset for the wave path.
        EXPECT_EQ(r.latency->asio->frames, r.latency->measuredFrames);
        EXPECT_EQ(r.latency->wave->frames, *r.wave.offsetFrames);
        // The ASIO driver's latencies cover the wave path's round trip too.
        EXPECT_LE(r.latency->wave->frames,
                  r.latency->reportedInputFrames + r.latency->reportedOutputFrames);
        const nlohmann::json json = vdasim::ToJson(r);
        for (const auto* trip : {&*r.latency->asio, &*r.latency->wave}) {
            // The address tells which of the two trips this is, which selects the matching object
            // in the JSON.
            const char* path = trip == &*r.latency->asio ? "asio" : "wave";
            SCOPED_TRACE(path);
            // Must stop the test on a mismatch, because the loop below indexes `stages` by the
            // trip's own count.
            ASSERT_EQ(trip->stages.size(), std::size(stages));
            int64_t sum = 0;
            for (size_t i = 0; i < trip->stages.size(); ++i) {
                const auto& stage = trip->stages[i];
                EXPECT_EQ(stage.name, stages[i]);
                if (stage.name == "period pace") // the periods' uneven spacing, either way
                    EXPECT_LE(std::abs(stage.frames), int64_t(r.periodFrames)) << stage.name;
                else
                    EXPECT_GE(stage.frames, 0) << stage.name;
                EXPECT_EQ(json["latency"][path]["stages"][i]["frames"], stage.frames);
                sum += stage.frames;
            }
            // The period pace may be negative and is added with its sign, so it can take back
            // frames that the other stages count.
            EXPECT_EQ(sum, trip->frames);
            // The device's analog loopback, seen from its FIFO and its ADC.
            EXPECT_NEAR(double(trip->stages[4].frames), 40.0, 1.0);
        }
    }
}

TEST_F(RigTest, ProgramExitsWithTwoOnBadArguments) {
    // Status 2 is for a command line that is refused; the tests below expect 1 when the arguments
    // are good but the run fails.
    for (const char* args : {"--rate 1", "--latency 7", "--product C", "play", "record",
                             "asio-play", "asio-record", "--nonsense", "sing"})
        EXPECT_EQ(RunProgram(args), 2) << args;
}

TEST_F(RigTest, ProgramNamesAStateFolderItCannotUseInOneLine) {
    const std::filesystem::path state = PathOf("state");
    // Puts a directory where the hive file should be, creating the state folder on the way. The
    // whole error output is then compared, so an extra line would fail the test.
    std::filesystem::create_directories(state / sim::RegistryHive::kFileName);
    std::string errors;
    EXPECT_EQ(
        RunProgram("loopback --virtual-time --seconds 0.1 --state-dir " + state.string(), &errors),
        1);
    EXPECT_EQ(errors, "vdasim: " + (state / sim::RegistryHive::kFileName).string() +
                          ": a directory, where the registry hive file belongs\n");
}

TEST_F(RigTest, ProgramWritesTheJsonReportOfAVirtualTimeDemo) {
    const std::string json = PathOf("report.json");
    ASSERT_EQ(RunProgram("demo --virtual-time --seconds 0.3 --state-dir " + PathOf("state") +
                         " --json " + json),
              0);

    std::ifstream in(json);
    const nlohmann::json report = nlohmann::json::parse(in);
    EXPECT_EQ(report["rate_hz"], 48000);
    EXPECT_EQ(report["latency_setting"], 6);
    EXPECT_EQ(report["period_frames"], 256);
    EXPECT_EQ(report["wave"]["render_frames"], 14400);
    EXPECT_GT(report["wave"]["capture_frames"].get<uint64_t>(), 14400u);
    EXPECT_EQ(report["wave"]["bit_exact"], true);
    for (const char* counter : {"underruns", "overruns", "capture_drops", "missed_microframes"})
        EXPECT_EQ(report["device"][counter], 0) << counter;
    EXPECT_GT(report["sim"]["simulated_seconds"].get<double>(), 0.3);
    EXPECT_GT(report["sim"]["wall_seconds"].get<double>(), 0.0);
    EXPECT_TRUE(report["pcap"].is_null()); // no capture unless asked
}

// The disk fills while the machine runs: the files the rig may write are
// limited to 512 bytes, so the hive takes the driver package's service and
// then not the device's keys. One line names the file and the reason.
TEST_F(RigTest, ProgramNamesAHiveFileItCannotWriteInOneLine) {
    const std::filesystem::path state = PathOf("state");
    std::string errors;
    // The limit also covers the file that receives the error output, so the message itself must
    // fit in it. The expected status is 1, which means the program has to handle the failed write
    // and exit by itself.
    EXPECT_EQ(RunProgram("loopback --virtual-time --seconds 0.1 --state-dir " + state.string(),
                         &errors, "ulimit -f 1; "),
              1);
    EXPECT_EQ(errors, "vdasim: " + (state / sim::RegistryHive::kFileName).string() +
                          ": cannot be written: File too large\n");
    // The hive on disk is whole: the next run on the folder starts from it.
    EXPECT_EQ(RunProgram("loopback --virtual-time --seconds 0.1 --state-dir " + state.string()), 0);
}

} // namespace
