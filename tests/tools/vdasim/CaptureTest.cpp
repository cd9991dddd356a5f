// The rig's USB traffic as a capture file: every scenario writes one, the
// limit stops it and the report says so, and tshark, a reader nobody here
// wrote, reads a demo's capture back and agrees with what the driver meant to
// send.
#include "AudioFile.h"
#include "Report.h"
#include "Rig.h"

#include "support/StateFolder.h"

#include <Product.h>
#include <vdev/DeviceLayout.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pcap/pcap.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Submissions and refusals in the file, each of them one URB.
uint64_t UrbsIn(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* file = pcap_open_offline(path.c_str(), error);
    if (!file) {
        // A function that returns a value cannot use ASSERT macros, so a file that will not open
        // records a failure here and counts as zero URBs.
        ADD_FAILURE() << error;
        return 0;
    }
    // The byte test below relies on this link type, whose packet header holds the event type at
    // offset 8: 'S' for a submission, 'C' for a completion, 'E' for a refusal.
    EXPECT_EQ(pcap_datalink(file), DLT_USB_LINUX_MMAPPED);
    uint64_t urbs = 0;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // pcap_next_ex returns 1 for each packet and a negative value at the end of the file or on a
    // read error, so a damaged record ends the loop with the count so far. Completions are passed
    // over because their URB was already counted when it was submitted; a packet too short to hold
    // the event type is not counted either.
    while (pcap_next_ex(file, &header, &bytes) == 1)
        if (header->caplen > 8 && bytes[8] != 'C')
            ++urbs;
    pcap_close(file);
    return urbs;
}

// gtest builds a new fixture for each scenario, so each run gets its own folder and none finds the
// state or capture of the one before.
class RigCaptureTest : public ::testing::TestWithParam<vdasim::Scenario> {
protected:
    std::string PathOf(const char* name) const { return (folder_.Path() / name).string(); }
    StateFolder folder_;
};

// Compares two counts of the same traffic: the one the rig keeps while it runs and the one libpcap
// gets by reading the finished file.
TEST_P(RigCaptureTest, TheScenarioWritesItsTrafficAndTheReportCountsIt) {
    vdasim::RigOptions o;
    o.scenario = GetParam();
    o.seconds = 0.2;
    o.virtualTime = true;
    o.stateDir = PathOf("state");
    // The test never creates "sub", so the run has to make that folder for the capture to be
    // readable afterwards.
    o.pcap = PathOf("sub/bus.pcap");
    if (o.scenario == vdasim::Scenario::Play) {
        // Play needs an input file before the run starts. 4800 frames at 48 kHz are 0.1 s, half
        // the length of the run; the vector holds one zero per channel and frame, while Write is
        // given the number of frames.
        std::vector<int32_t> silence(4800 * vdev::kChannels);
        vdasim::AudioWriter(PathOf("in.wav"), 48000).Write(silence.data(), 4800);
        o.file = PathOf("in.wav");
    } else if (o.scenario == vdasim::Scenario::Record) {
        o.file = PathOf("rec.wav");
    }
    const vdasim::RunReport r = vdasim::RunRig(o);

    EXPECT_TRUE(r.Clean());
    // Has to be an ASSERT, because the lines after it dereference the optional.
    ASSERT_TRUE(r.capture);
    EXPECT_EQ(r.capture->file, o.pcap);
    EXPECT_FALSE(r.capture->limitReached);
    EXPECT_GT(r.capture->urbs, 100u); // set-up requests and 0.2 s of transfers
    EXPECT_EQ(UrbsIn(o.pcap), r.capture->urbs);
}

// The last argument turns each scenario into the end of its test name, so ScenarioName must give
// distinct names made only of characters gtest accepts there.
INSTANTIATE_TEST_SUITE_P(EveryScenario, RigCaptureTest,
                         ::testing::Values(vdasim::Scenario::Demo, vdasim::Scenario::Play,
                                           vdasim::Scenario::Record, vdasim::Scenario::Loopback),
                         [](const auto& info) { return vdasim::ScenarioName(info.param); });

TEST(RigCaptureLimit, TheCaptureStopsAtItsLimitAndTheReportSaysSo) {
    StateFolder folder;
    vdasim::RigOptions o;
    o.seconds = 1.0; // about 5 MiB of traffic
    o.virtualTime = true;
    o.stateDir = (folder.Path() / "state").string();
    o.pcap = (folder.Path() / "bus.pcap").string();
    o.pcapLimitMiB = 1;
    const vdasim::RunReport r = vdasim::RunRig(o);

    EXPECT_TRUE(r.Clean()); // the run itself goes on
    ASSERT_TRUE(r.capture);
    EXPECT_TRUE(r.capture->limitReached);
    // 1 << 20 is 1,048,576 bytes, exactly the 1 MiB asked for. The size is that of the whole file,
    // so the file header and the packet headers count towards the limit too.
    EXPECT_LE(std::filesystem::file_size(o.pcap), 1u << 20);
    // The report must give the URBs that got into the file, not those the bus carried after the
    // capture had stopped.
    EXPECT_EQ(UrbsIn(o.pcap), r.capture->urbs);

    const nlohmann::json json = vdasim::ToJson(r);
    EXPECT_EQ(json["pcap"]["file"], o.pcap);
    EXPECT_EQ(json["pcap"]["urbs"], r.capture->urbs);
    EXPECT_EQ(json["pcap"]["limit_mib"], 1);
    EXPECT_EQ(json["pcap"]["limit_reached"], true);
    char text[4096] = {};
    // One byte less than the buffer is offered to the stream, so the last byte stays zero and the
    // text is terminated even if the report fills it.
    std::FILE* out = fmemopen(text, sizeof text - 1, "w");
    vdasim::PrintReport(r, out);
    // Closing flushes the stream into the buffer; before this the text may still be empty.
    std::fclose(out);
    EXPECT_NE(std::string(text).find("pcap      " + o.pcap + ", " +
                                     std::to_string(r.capture->urbs) +
                                     " URBs (stopped at the 1 MiB limit)"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------
// tshark
// ---------------------------------------------------------------------------

using Row = std::vector<std::string>;

// Runs `command` through the shell; its standard output, its exit status in `status`.
std::string Output(const std::string& command, int& status) {
    std::string out;
    // A failed popen and a command ended by a signal both give status -1, which no normal exit
    // produces. A command the shell cannot find gives the shell's own exit status, 127.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return out;
    }
    char chunk[1 << 16];
    // Reads until the end of the output before pclose, so that a command that writes more than the
    // pipe holds is neither blocked nor cut off.
    while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe))
        out.append(chunk, n);
    // pclose waits for the command and returns a wait status, not an exit code, hence the macros
    // on the next line.
    const int result = ::pclose(pipe);
    status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
}

// Keeps empty parts, because the callers find a column by its position: "a,,b" gives "a", "" and
// "b".
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline reports no empty part after a final separator, so "a,b," would lose its third part
    // without this. Empty text gives no parts at all.
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

// tshark prints numbers in decimal or hex, by the field.
int64_t Number(const std::string& text) {
    // Base 0 lets the prefix decide: "0x21" gives 33 and "88" gives 88. Empty text makes stoll
    // throw, so callers check fields that may be missing first.
    return std::stoll(text, nullptr, 0);
}

// Takes a field that occurs several times in one frame, which Fields joins with commas. A field
// that is absent gives an empty list instead of an exception.
std::vector<int64_t> Numbers(const std::string& list) {
    std::vector<int64_t> numbers;
    for (const std::string& item : Split(list, ','))
        if (!item.empty())
            numbers.push_back(Number(item));
    return numbers;
}

// Everything tshark says besides its warning about running as root.
std::string Complaints(const std::string& errFile) {
    std::ifstream in(errFile);
    std::string line, complaints;
    while (std::getline(in, line))
        if (line.find("Running as user") == std::string::npos)
            complaints += line + "\n";
    return complaints;
}

bool TsharkPresent() {
    // The static runs the command once per process; later calls reuse the answer.
    static const bool present = std::system("tshark --version >/dev/null 2>&1") == 0;
    return present;
}

// One short demo at 88.2 kHz, recorded once for the whole suite: the rate is
// not the driver's starting one, so it is set on the clock source, and its
// 11.025 frames per microframe make the capture packets vary in length.
class TsharkTest : public ::testing::Test {
protected:
    static constexpr uint32_t Rate = 88200;

    static void SetUpTestSuite() {
        // Without tshark no demo is recorded: folder_ stays null and SetUp skips each test before
        // anything uses it.
        if (!TsharkPresent())
            return;
        folder_ = new StateFolder;
        // Runs the built program instead of calling RunRig, so its command line and its JSON
        // report file are exercised as well. Virtual time is asked for, and the output is thrown
        // away because the tests read only the files.
        const std::string command =
            std::string(VDASIM_PATH) + " demo --virtual-time --seconds 0.5 --rate " +
            std::to_string(Rate) + " --state-dir " + PathOf("state") + " --pcap " + Capture() +
            " --json " + PathOf("report.json") + " >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        demoStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    // The order matters: without tshark the demo status is still -1, and checking it first would
    // turn a skip into a failure. A fatal failure here also keeps gtest from running the test
    // body.
    void SetUp() override {
        if (!TsharkPresent())
            GTEST_SKIP() << "tshark is not installed (scripts/bootstrap installs it)";
        ASSERT_EQ(demoStatus_, 0) << "the demo failed";
    }

    // Needs the folder made by SetUpTestSuite, so it may be called only when tshark is present.
    static std::string PathOf(const char* name) { return (folder_->Path() / name).string(); }
    static std::string Capture() { return PathOf("demo.pcap"); }

    // tshark's fields for each frame its display filter keeps.
    static std::vector<Row> Fields(const std::string& filter,
                                   const std::vector<std::string>& fields) {
        // Each frame becomes one line with a tab between fields. Every occurrence of a field is
        // printed, joined by commas, so a configuration with several interfaces still fits in one
        // row; Numbers takes such a list apart again.
        std::string command = "tshark -r " + Capture() + " -Y '" + filter +
                              "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
        for (const std::string& field : fields)
            command += " -e " + field;
        // Errors go to a file of their own, where Complaints can check them without their mixing
        // with the rows.
        command += " 2>" + PathOf("tshark.err");
        int status = 0;
        const std::string out = Output(command, status);
        EXPECT_EQ(status, 0) << command;
        EXPECT_EQ(Complaints(PathOf("tshark.err")), "") << command;
        std::vector<Row> rows;
        for (const std::string& line : Split(out, '\n'))
            if (!line.empty())
                rows.push_back(Split(line, '\t'));
        // Gives each row as many columns as fields were asked for, so that callers can index it
        // without checking its size.
        for (Row& row : rows)
            row.resize(fields.size());
        return rows;
    }

    // Whether this tshark has a dissector field of that name.
    static bool Knows(const std::string& field) {
        return std::system(
                   ("tshark -G fields 2>/dev/null | grep -qP '\\t" + field + "\\t'").c_str()) == 0;
    }

    // Says what tshark does not decode, without failing on it.
    static void Note(const std::string& text) {
        // The text goes to the console and, as a property of the running test, into gtest's XML or
        // JSON report.
        std::cout << "[   NOTE   ] " << text << "\n";
        ::testing::Test::RecordProperty("note", text);
    }

    static bool IsType(const std::string& urbType, char type) {
        // Searches for the letter instead of comparing the whole text, so that quotes around it do
        // not matter.
        return urbType.find(type) != std::string::npos; // tshark prints 'S'
    }

    // Class requests to the audio function: tshark decodes their setup
    // packets and data; its audio dissector names no class request.
    struct Request {
        int64_t frame = 0;
        // Links a submission to its completion; it is only compared, so it stays text.
        std::string id;
        int64_t requestType = 0, request = 0, value = 0, index = 0, length = 0;
        std::string data;
        std::string info;
        std::optional<int64_t> completion; // its URB status
    };

    // Control requests with their completion status, in submission order.
    static std::vector<Request> ControlRequests() {
        // Setup packets are read from submissions and statuses from completions, so the two are
        // gathered separately and joined by URB id at the end. The join uses the id alone and so
        // relies on an id standing for one control URB within the capture.
        std::vector<Request> requests;
        std::map<std::string, int64_t> statuses;
        // Transfer types in a usbmon capture are 0 for isochronous, 1 for interrupt, 2 for control
        // and 3 for bulk.
        for (const Row& row : Fields("usb.transfer_type == 2",
                                     {"frame.number", "usb.urb_id", "usb.urb_type",
                                      "usb.urb_status", "usb.bmRequestType", "usb.setup.bRequest",
                                      "usb.setup.wValue", "usb.setup.wIndex", "usb.setup.wLength",
                                      "usb.data_fragment", "_ws.col.Info"})) {
            if (IsType(row[2], 'C')) {
                statuses[row[1]] = Number(row[3]);
                continue;
            }
            // Leaves out events that are not submissions, and submissions for which tshark shows
            // no setup packet, since Number would throw on their empty fields.
            if (!IsType(row[2], 'S') || row[4].empty())
                continue;
            Request r{Number(row[0]),
                      row[1],
                      Number(row[4]),
                      Number(row[5]),
                      row[6].empty() ? 0 : Number(row[6]),
                      row[7].empty() ? 0 : Number(row[7]),
                      Number(row[8]),
                      row[9],
                      row[10],
                      std::nullopt};
            requests.push_back(r);
        }
        // A request whose completion is not in the file keeps an empty optional, which is not
        // equal to 0, so a test that expects success fails for it too.
        for (Request& r : requests)
            if (auto it = statuses.find(r.id); it != statuses.end())
                r.completion = it->second;
        return requests;
    }

    // 0x21 is the direction bit clear (host to device), type 1 (class) and recipient 1
    // (interface).
    static constexpr int64_t ClassOutToInterface = 0x21;
    static constexpr int64_t Cur = 0x01;
    // Control selectors, sent in the high byte of wValue. Sampling frequency and mute share the
    // number 1; the entity in wIndex tells a clock source from a feature unit.
    static constexpr int64_t SamplingFrequencyControl = 0x01, MuteControl = 0x01,
                             VolumeControl = 0x02;
    // wIndex carries the entity in its high byte and the interface in its low one: entity 5 on
    // interface 0 would be 0x0500.
    static int64_t EntityIndex(uint8_t entity) {
        return int64_t(entity) << 8 | vdev::kAudioControlInterface;
    }

    // Static because gtest sets up and tears down a suite through static functions, while a new
    // fixture object is made for each test.
    static StateFolder* folder_;
    static int demoStatus_;
};

StateFolder* TsharkTest::folder_ = nullptr;
int TsharkTest::demoStatus_ = -1;

TEST_F(TsharkTest, ReadsTheWholeFileWithNoWarningAndNoMalformedPacket) {
    const std::vector<Row> frames = Fields("frame", {"frame.number", "usb.urb_type"});
    std::ifstream in(PathOf("report.json"));
    const nlohmann::json report = nlohmann::json::parse(in);
    // Makes sure that the report speaks of this very capture before their counts are compared.
    ASSERT_EQ(report["pcap"]["file"], Capture());
    uint64_t urbs = 0;
    // The same rule as in UrbsIn, with tshark as the reader: everything but a completion is one
    // URB.
    for (const Row& frame : frames)
        urbs += IsType(frame[1], 'C') ? 0 : 1;
    EXPECT_EQ(urbs, report["pcap"]["urbs"].get<uint64_t>());
    // A completed URB takes two frames and any other takes one. With 1000 URBs there must be at
    // least 1991 frames, so at most 9 may lack a completion.
    EXPECT_GT(frames.size(), 2 * urbs - 10); // nearly every URB completed within the run

    // The filter keeps malformed packets and expert entries of severity warning or higher; milder
    // notes do not fail the test.
    EXPECT_TRUE(Fields("_ws.malformed || _ws.expert.severity >= 0x600000",
                       {"frame.number", "_ws.expert.message"})
                    .empty());
}

TEST_F(TsharkTest, DescriptorsShowTheAudioClass2InterfacesAndTheClockSource) {
    const std::vector<Row> device = Fields("usb.idVendor", {"usb.idVendor", "usb.idProduct"});
    ASSERT_FALSE(device.empty());
    EXPECT_EQ(Number(device[0][0]), Product::UsbVendorId);
    EXPECT_EQ(Number(device[0][1]), Product::UsbProductId);

    // The whole configuration: the response with the most interface descriptors.
    const std::vector<Row> configurations =
        Fields("usb.bNumInterfaces",
               {"usb.bInterfaceNumber", "usb.bAlternateSetting", "usb.bInterfaceClass",
                "usb.bInterfaceSubClass", "usb.bInterfaceProtocol", "usbaudio.ac_if_hdr.bcdADC",
                "usbaudio.ac_if_clksrc.bClockID", "usbaudio.ac_if_input.bCSourceID",
                "usbaudio.ac_if_output.bCSourceID"});
    ASSERT_FALSE(configurations.empty());
    const Row* whole = &configurations[0];
    // Only a strictly longer list replaces the choice, so among equal responses the first one is
    // kept.
    for (const Row& row : configurations)
        if (Numbers(row[0]).size() > Numbers((*whole)[0]).size())
            whole = &row;
    const Row& c = *whole;
    // The lists run in parallel: entry i of each comes from the same interface descriptor. An
    // interface with two alternate settings has two descriptors and so appears twice.
    const std::vector<int64_t> number = Numbers(c[0]), alternate = Numbers(c[1]),
                               klass = Numbers(c[2]), subclass = Numbers(c[3]),
                               protocol = Numbers(c[4]);
    // The loop below indexes all the lists with one counter, so a list of another length has to
    // end the test here.
    ASSERT_EQ(alternate.size(), number.size());
    ASSERT_EQ(klass.size(), number.size());
    ASSERT_EQ(subclass.size(), number.size());
    ASSERT_EQ(protocol.size(), number.size());
    // interface -> (subclass, protocol) of its Audio class settings, and its settings
    std::map<int64_t, std::set<std::pair<int64_t, int64_t>>> audio;
    std::map<int64_t, std::set<int64_t>> settings;
    constexpr int64_t AudioClass = 0x01, ControlSubclass = 0x01, StreamingSubclass = 0x02,
                      Version2 = 0x20;
    for (size_t i = 0; i < number.size(); ++i)
        if (klass[i] == AudioClass) {
            audio[number[i]].insert({subclass[i], protocol[i]});
            settings[number[i]].insert(alternate[i]);
        }
    using Kind = std::set<std::pair<int64_t, int64_t>>;
    // A set with a single pair shows that all settings of the interface agree. An interface
    // missing from the configuration gives an empty set and fails the comparison.
    EXPECT_EQ(audio[vdev::kAudioControlInterface], (Kind{{ControlSubclass, Version2}}));
    for (int64_t streaming : {vdev::kPlaybackInterface, vdev::kCaptureInterface}) {
        EXPECT_EQ(audio[streaming], (Kind{{StreamingSubclass, Version2}})) << streaming;
        // Setting 0 is the idle one without bandwidth, as USB audio requires, and setting 1
        // carries the stream.
        EXPECT_EQ(settings[streaming], (std::set<int64_t>{0, 1})) << streaming;
    }

    if (!Knows("usbaudio.ac_if_clksrc.bClockID")) {
        Note("this tshark does not decode Audio Class 2.0 clock sources");
        return;
    }
    EXPECT_EQ(std::stod(c[5]), 2.0) << "the audio control header's class version";
    EXPECT_EQ(Numbers(c[6]), (std::vector<int64_t>{vdev::kClockSourceId}));
    // Every terminal runs from that clock.
    for (const std::string& terminals : {c[7], c[8]}) {
        // Without this check an empty list would pass, as the loop after it would have nothing to
        // compare.
        ASSERT_FALSE(Numbers(terminals).empty());
        for (int64_t clock : Numbers(terminals))
            EXPECT_EQ(clock, vdev::kClockSourceId);
    }
}

TEST_F(TsharkTest, TheClockSourceIsSetToTheRateAskedBeforeStreaming) {
    const std::vector<Request> requests = ControlRequests();
    const Request* last = nullptr;
    // The rate may be set more than once; the last request decides what the clock runs at.
    for (const Request& r : requests)
        if (r.requestType == ClassOutToInterface && r.request == Cur &&
            r.value == SamplingFrequencyControl << 8 &&
            r.index == EntityIndex(vdev::kClockSourceId))
            last = &r;
    ASSERT_NE(last, nullptr) << "no SET_CUR of the sampling frequency";
    EXPECT_EQ(last->length, 4);
    // 88200 is 0x00015888, so the bytes go out as 88 58 01 00 and the text expected is "88580100".
    // The buffer of 9 holds the eight digits and the terminator.
    const uint8_t rate[4] = {uint8_t(Rate), uint8_t(Rate >> 8), uint8_t(Rate >> 16),
                             uint8_t(Rate >> 24)};
    char expected[9];
    std::snprintf(expected, sizeof expected, "%02x%02x%02x%02x", rate[0], rate[1], rate[2],
                  rate[3]);
    EXPECT_EQ(last->data, expected) << "the rate, 32-bit little-endian";
    EXPECT_EQ(last->completion, 0) << "the device took it";

    const std::vector<Row> iso = Fields("usb.transfer_type == 0", {"frame.number"});
    ASSERT_FALSE(iso.empty());
    // Frame numbers follow the order of the capture. As this is the last rate request of the whole
    // file, the check also rules out a change of rate after streaming began.
    EXPECT_LT(last->frame, Number(iso[0][0]));

    if (last->info == "URB_CONTROL out")
        Note("tshark names no audio class request; checked from the setup packet and data");
}

TEST_F(TsharkTest, BothFeatureUnitsGetVolumeAndMuteOnEachChannel) {
    const std::vector<Request> requests = ControlRequests();
    for (uint8_t unit : {vdev::kPlaybackFeatureUnitId, vdev::kCaptureFeatureUnitId})
        for (int64_t channel = 1; channel <= int64_t(vdev::kChannels); ++channel) {
            const Request* volume = nullptr;
            const Request* mute = nullptr;
            for (const Request& r : requests) {
                if (r.requestType != ClassOutToInterface || r.request != Cur ||
                    r.index != EntityIndex(unit))
                    continue;
                // Selector in the high byte, channel in the low one: volume on channel 1 is 0x0201
                // and mute on channel 2 is 0x0102. A later match replaces an earlier one, so the
                // values checked are the last ones set.
                if (r.value == (VolumeControl << 8 | channel))
                    volume = &r;
                if (r.value == (MuteControl << 8 | channel))
                    mute = &r;
            }
            const std::string where =
                "unit " + std::to_string(unit) + " channel " + std::to_string(channel);
            ASSERT_NE(volume, nullptr) << where;
            ASSERT_NE(mute, nullptr) << where;
            // A new machine's mixer: 0 dB, not muted.
            EXPECT_EQ(volume->length, 2) << where;
            // Volume is a signed 16-bit number in steps of 1/256 dB, so two zero bytes mean 0 dB.
            EXPECT_EQ(volume->data, "0000") << where;
            EXPECT_EQ(volume->completion, 0) << where;
            EXPECT_EQ(mute->length, 1) << where;
            EXPECT_EQ(mute->data, "00") << where;
            EXPECT_EQ(mute->completion, 0) << where;
        }
}

// The driver's feedback rule: each playback transfer is built with the packet
// lengths of the oldest capture transfer it has not yet mirrored, and with
// the nominal length only while it has none. Once the driver stops streaming
// (after its last capture submission) playback transfers may be silent ones
// of the nominal length.
TEST_F(TsharkTest, PlaybackPacketsCopyTheCapturedLengthsInOrder) {
    const std::vector<Row> iso = Fields(
        "usb.transfer_type == 0", {"frame.number", "usb.urb_type", "usb.endpoint_address",
                                   "usb.urb_status", "usb.iso.iso_len", "usb.iso.iso_status"});
    // Found in a pass of its own, because the main loop must know, for each playback transfer,
    // whether the driver had already stopped.
    int64_t lastCaptureSubmission = 0;
    for (const Row& row : iso)
        if (Number(row[2]) == vdev::kCaptureEndpoint && IsType(row[1], 'S'))
            lastCaptureSubmission = Number(row[0]);

    // Packet lengths of completed capture transfers still waiting for a playback transfer to copy
    // them, oldest first. Captures are added at the back and playback takes from the front, so a
    // copy out of order is noticed.
    std::deque<std::vector<int64_t>> unmirrored;
    uint64_t captured = 0, copied = 0, nominal = 0;
    std::set<int64_t> capturedLengths;
    // In bytes, as the captured lengths are: the division drops the fraction of 88.2 and leaves
    // 88, which is 11 frames of 8 bytes.
    const int64_t nominalLength = Rate / 1000;
    const auto isNominal = [&](const std::vector<int64_t>& lengths) {
        return std::ranges::all_of(lengths, [&](int64_t l) { return l == nominalLength; });
    };
    for (const Row& row : iso) {
        const int64_t frame = Number(row[0]);
        const int64_t endpoint = Number(row[2]);
        const std::vector<int64_t> lengths = Numbers(row[4]);
        // Only a capture transfer that completed without error gives lengths to copy; one
        // cancelled when the stream stops does not.
        if (endpoint == vdev::kCaptureEndpoint && IsType(row[1], 'C') && Number(row[3]) == 0) {
            ++captured;
            for (int64_t status : Numbers(row[5]))
                EXPECT_EQ(status, 0) << "frame " << frame;
            for (int64_t length : lengths) {
                // A packet must hold whole frames, never part of one.
                EXPECT_EQ(length % vdev::kFrameBytes, 0) << "frame " << frame;
                capturedLengths.insert(length);
            }
            unmirrored.push_back(lengths);
        } else if (endpoint == vdev::kPlaybackEndpoint && IsType(row[1], 'S')) {
            // The match is tried first, even while stopping, because playback may still be copying
            // then and the queue has to stay in step.
            if (!unmirrored.empty() && lengths == unmirrored.front()) {
                unmirrored.pop_front();
                ++copied;
            } else if (frame > lastCaptureSubmission) {
                EXPECT_TRUE(isNominal(lengths)) << "frame " << frame << " while stopping";
            } else {
                // Before the stop, a transfer that copies nothing is allowed only when nothing was
                // waiting; a non-empty queue here means that a capture was skipped or altered.
                EXPECT_TRUE(unmirrored.empty()) << "frame " << frame << " did not mirror";
                EXPECT_TRUE(isNominal(lengths)) << "frame " << frame;
                ++nominal;
            }
        }
    }
    // 11 or 12 frames per microframe at this rate.
    EXPECT_EQ(capturedLengths, (std::set<int64_t>{11 * vdev::kFrameBytes, 12 * vdev::kFrameBytes}));
    EXPECT_GT(captured, 100u); // 0.5 s of 4 ms transfers
    EXPECT_LE(nominal, 2u);    // only the transfers that start the stream
    // Up to four captures may end without a copy, such as those that complete while the stream
    // stops: of 125 captured, at least 121 must have been copied.
    EXPECT_GE(copied + 4, captured);
}

} // namespace
