// IASIO as hosts use it: registration, creation through the registry, the
// operations and their refusals, buffer switches with their time records,
// the loopback sample for sample, device removal, the settings dialog and
// the module's unloading.
#include "asio/AsioFixture.h"

#include <Product.h>
#include <dbt.h>
#include <sim/Dialogs.h>
#include <sim/MessageBoxes.h>

#include <cstring>

namespace {

// What the host sees of the driver's callbacks.
struct HostRecord {
    // One entry per switch from either callback, and so parallel to flags.
    std::vector<LONG> indices;
    // Filled only by the callback with a time record; it matches indices entry for entry as long
    // as no plain switch is mixed in.
    std::vector<ULONG> positions;
    std::vector<ULONG> flags;
    std::vector<LONG> messages; // asioMessage selectors other than queries
    // The answer to kAsioSupportsTimeInfo, by which the host offers the callback with time
    // records.
    bool timeInfo = true;
    ASIOBufferInfo* buffers = nullptr;
    LONG bufferCount = 0;
    LONG frames = 0;
    ULONG played = 0; // frames written so far
    std::vector<LONG> captured[2];
};
HostRecord g_host;

// Every frame has its own non-zero value, and the channels differ in sign: channel 0 plays 65537,
// 131074 and so on, channel 1 plays -3, -6. Silence, swapped channels and shifted frames all show
// up. Channel 0 fits a LONG up to frame 32766, which limits how long a test may play.
LONG Sample(ULONG channel, ULONG frame) {
    return channel == 0 ? LONG(frame + 1) * 65537 : -LONG(frame + 1) * 3;
}

void Process(LONG index) {
    g_host.indices.push_back(index);
    for (LONG b = 0; b < g_host.bufferCount; ++b) {
        ASIOBufferInfo& info = g_host.buffers[b];
        // The index picks the half this switch may touch, for inputs and outputs alike.
        auto* samples = static_cast<LONG*>(info.buffers[index]);
        for (LONG f = 0; f < g_host.frames; ++f) {
            if (info.isInput)
                g_host.captured[info.channelNum].push_back(samples[f]);
            else
                samples[f] = Sample(ULONG(info.channelNum), g_host.played + ULONG(f));
        }
    }
    // Advanced once, after all buffers, so both output channels write the same frame numbers. With
    // 256 frames the second switch writes 256 to 511.
    g_host.played += ULONG(g_host.frames);
}

void BufferSwitch(LONG index, ASIOBool) {
    // A zero stands in for the missing time record and keeps flags parallel to indices.
    g_host.flags.push_back(0);
    Process(index);
}

ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool) {
    g_host.positions.push_back(time->timeInfo.samplePosition.lo);
    g_host.flags.push_back(time->timeInfo.flags);
    Process(index);
    return time;
}

LONG AsioMessage(LONG selector, LONG, void*, double*) {
    if (selector == kAsioSupportsTimeInfo)
        return g_host.timeInfo ? 1 : 0;
    // Whatever is not one of the two queries is recorded and answered with 1. A kAsioResetRequest
    // is thus accepted as well as noted, and the tests read it from messages.
    if (selector != kAsioEngineVersion)
        g_host.messages.push_back(selector);
    return selector == kAsioEngineVersion ? 2 : 1;
}

void RateChanged(ASIOSampleRate) {}

ASIOCallbacks g_callbacks{BufferSwitch, RateChanged, AsioMessage, BufferSwitchTimeInfo};

// Stereo in and out, in the order in1, out0, in0, out1.
ASIOError CreateStereo(IASIO* asio, ASIOBufferInfo (&infos)[4], LONG frames) {
    // Inputs and outputs are mixed and channels are out of order, so a driver that laid buffers
    // out by kind or channel number would be noticed.
    const LONG order[4][2] = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
    for (int i = 0; i < 4; ++i)
        infos[i] = {order[i][0], order[i][1], {nullptr, nullptr}};
    // The record starts afresh before the driver gets the callbacks, so messages and samples from
    // earlier buffers are gone. Tests that count reset requests rely on this.
    g_host = HostRecord{};
    // Points at the caller's array, which must live as long as switches can arrive.
    g_host.buffers = infos;
    g_host.bufferCount = 4;
    g_host.frames = frames;
    return asio->createBuffers(infos, 4, frames, &g_callbacks);
}

void ExpectLoopedBack(const char* where);

class AsioDrvTest : public AsioTest {};

TEST_F(AsioDrvTest, RegistrationWritesTheLayoutAndIsIdempotent) {
    const std::string classId = "{3F9C6A2E-D815-4B07-A4E3-91C0B7D25F68}";
    // A second copy of the same module, used further down to register from another path.
    ASSERT_TRUE(UserMode().InstallFile(VDA_ASIO_MODULE, "C:\\Program Files\\Vda\\vdaasio.dll"));
    RunProgram("installer", [&] {
        EXPECT_EQ(CallExport(kModulePath, "DllUnregisterServer"), S_OK); // nothing registered yet
        ASSERT_EQ(CallExport(kModulePath, "DllRegisterServer"), S_OK);
        // A missing key or value reads as an empty string, because the buffer starts zeroed and a
        // failed open leaves it alone.
        auto read = [](HKEY root, const std::string& key, const char* name) {
            HKEY handle = nullptr;
            char text[400] = {};
            // One byte is held back, so the text ends in a null even if the stored value has none.
            DWORD size = sizeof text - 1;
            if (RegOpenKeyExA(root, key.c_str(), 0, KEY_READ, &handle) == ERROR_SUCCESS) {
                RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text),
                                 &size);
                RegCloseKey(handle);
            }
            return std::string(text);
        };
        const std::string clsidKey = "CLSID\\" + classId;
        EXPECT_EQ(read(HKEY_CLASSES_ROOT, clsidKey, nullptr), "ASIO 2.2 - VARDEN A");
        EXPECT_EQ(read(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", nullptr),
                  "c:\\windows\\system32\\vdaasio.dll");
        EXPECT_EQ(read(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", "ThreadingModel"),
                  "Apartment");
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ASIO 2.2 - VARDEN A", "CLSID"),
                  classId);
        EXPECT_EQ(read(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ASIO 2.2 - VARDEN A", "Description"),
                  "ASIO 2.2 - VARDEN A");

        // Again from the same path: the class keys stay (a marker survives)...
        HKEY marker = nullptr;
        // The marker is a key the test adds by itself. Deleting and rewriting the class key would
        // take it along, so its survival shows that the key was left in place.
        RegCreateKeyA(HKEY_CLASSES_ROOT, (clsidKey + "\\Marker").c_str(), &marker);
        RegCloseKey(marker);
        ASSERT_EQ(CallExport(kModulePath, "DllRegisterServer"), S_OK);
        EXPECT_EQ(RegOpenKeyA(HKEY_CLASSES_ROOT, (clsidKey + "\\Marker").c_str(), &marker),
                  ERROR_SUCCESS);
        RegCloseKey(marker);
        // ...from another path they are replaced.
        ASSERT_EQ(CallExport("C:\\Program Files\\Vda\\VDAASIO.DLL", "DllRegisterServer"), S_OK);
        EXPECT_NE(RegOpenKeyA(HKEY_CLASSES_ROOT, (clsidKey + "\\Marker").c_str(), &marker),
                  ERROR_SUCCESS);
        // The call spelt the path with capitals; the registry holds it in lower case.
        EXPECT_EQ(read(HKEY_CLASSES_ROOT, clsidKey + "\\InprocServer32", nullptr),
                  "c:\\program files\\vda\\vdaasio.dll");

        // Unregistering through the first module removes the keys although the last registration
        // came from the other path.
        ASSERT_EQ(CallExport(kModulePath, "DllUnregisterServer"), S_OK);
        EXPECT_NE(RegOpenKeyA(HKEY_CLASSES_ROOT, clsidKey.c_str(), &marker), ERROR_SUCCESS);
        EXPECT_NE(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ASIO\\ASIO 2.2 - VARDEN A", &marker),
                  ERROR_SUCCESS);
        // Success is silent; a failed registration puts up a box, as the next test shows.
        EXPECT_TRUE(sim::MessageBoxes().empty());
    });
}

TEST_F(AsioDrvTest, RegistrationUnderAnotherNameFailsWithItsMessageBox) {
    // The list of boxes outlives a single test, so it is emptied before the count and again at the
    // end.
    sim::ClearMessageBoxes();
    // The module is the same build as before; only its file name differs, and that is what the
    // registration refuses.
    ASSERT_TRUE(UserMode().InstallFile(VDA_ASIO_MODULE, "C:\\Windows\\System32\\other.dll"));
    RunProgram("installer", [&] {
        EXPECT_EQ(CallExport("C:\\Windows\\System32\\other.dll", "DllRegisterServer"),
                  HRESULT(0xFFFFFFFF));
    });
    const auto boxes = sim::MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Register Server failed ! (-101)");
    EXPECT_EQ(boxes[0].caption, "ASIO 2.2 - VARDEN A");
    sim::ClearMessageBoxes();
}

TEST_F(AsioDrvTest, OperationsAnswerAsTheInterfaceSays) {
    RunHost("host", [](IASIO* asio) {
        ASSERT_NE(asio, nullptr);
        EXPECT_EQ(asio->init(nullptr), ASIOTrue);
        char name[32];
        asio->getDriverName(name);
        EXPECT_STREQ(name, "VARDEN A");
        EXPECT_EQ(asio->getDriverVersion(), 2);
        EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), DWORD(REALTIME_PRIORITY_CLASS));

        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(asio->getChannels(&inputs, &outputs), ASE_OK);
        EXPECT_EQ(inputs, 2);
        EXPECT_EQ(outputs, 2);
        LONG minSize, maxSize, preferred, granularity;
        EXPECT_EQ(asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(preferred, 256); // latency 6 at 44.1 kHz
        // Smallest, largest and preferred size are equal and the granularity is 0: the host is
        // offered exactly one size.
        EXPECT_EQ(minSize, 256);
        EXPECT_EQ(maxSize, 256);
        EXPECT_EQ(granularity, 0);

        // 44100.7 passes although it is not a whole rate, while 32000 and 0 are refused for want
        // of a clock.
        const struct {
            double rate;
            ASIOError expected;
        } rates[] = {{44100.7, ASE_OK}, {48000, ASE_OK},  {88200, ASE_OK},      {96000, ASE_OK},
                     {176400, ASE_OK},  {192000, ASE_OK}, {32000, ASE_NoClock}, {0, ASE_NoClock}};
        for (const auto& c : rates)
            EXPECT_EQ(asio->canSampleRate(c.rate), c.expected) << c.rate;
        ASIOSampleRate rate = 0;
        // Asking about other rates has not changed the current one.
        EXPECT_EQ(asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 44100);

        ASIOClockSource clock{};
        LONG clocks = 0;
        EXPECT_EQ(asio->getClockSources(&clock, &clocks), ASE_OK);
        EXPECT_EQ(clocks, 1);
        EXPECT_STREQ(clock.name, "VARDEN A INTERNAL");
        EXPECT_EQ(clock.isCurrentSource, ASIOTrue);
        EXPECT_EQ(asio->setClockSource(0), ASE_OK);
        EXPECT_EQ(asio->setClockSource(1), ASE_InvalidParameter);

        const struct {
            LONG channel;
            ASIOBool input;
            ASIOError expected;
            const char* name;
        } channels[] = {{0, ASIOTrue, ASE_OK, "VARDEN A Audio 1 1/2"},
                        {1, ASIOTrue, ASE_OK, "VARDEN A Audio 2 1/2"},
                        {0, ASIOFalse, ASE_OK, "VARDEN A Audio 1 1/2"},
                        {1, ASIOFalse, ASE_OK, "VARDEN A Audio 2 1/2"},
                        {2, ASIOFalse, ASE_InvalidParameter, ""},
                        {-1, ASIOTrue, ASE_InvalidParameter, ""}};
        // The info starts zeroed, so the empty name expected of a refused channel shows that the
        // driver wrote none. Names count from 1 (channel 0 is "Audio 1") and are the same for
        // input and output.
        for (const auto& c : channels) {
            ASIOChannelInfo info{};
            info.channel = c.channel;
            info.isInput = c.input;
            EXPECT_EQ(asio->getChannelInfo(&info), c.expected) << c.channel;
            EXPECT_STREQ(info.name, c.name);
            if (c.expected == ASE_OK) {
                EXPECT_EQ(info.type, ASIOSTInt32LSB);
            }
        }

        // The accepted selectors answer ASE_SUCCESS, which in ASIO is a different value from
        // ASE_OK.
        const struct {
            LONG selector;
            ASIOError expected;
        } futures[] = {{kAsioEnableTimeCodeRead, ASE_SUCCESS},
                       {kAsioDisableTimeCodeRead, ASE_SUCCESS},
                       {kAsioSetInputMonitor, ASE_SUCCESS},
                       {kAsioTransport, ASE_NotPresent},
                       {kAsioCanTimeInfo, ASE_NotPresent}};
        for (const auto& c : futures)
            EXPECT_EQ(asio->future(c.selector, nullptr), c.expected) << c.selector;
        EXPECT_EQ(asio->outputReady(), ASE_NotPresent);
        // A stop with no start before it is refused; the one after the start below succeeds, even
        // though no buffers exist.
        EXPECT_EQ(asio->stop(), ASE_InvalidMode);
        EXPECT_EQ(asio->start(), ASE_OK); // nothing created: nothing sent
        EXPECT_EQ(asio->stop(), ASE_OK);
        EXPECT_EQ(asio->setSampleRate(44100), ASE_OK);
        EXPECT_TRUE(g_host.messages.empty());
        asio->Release();
    });
}

TEST_F(AsioDrvTest, CreateBuffersCarvesTheRegionInTheHostsOrderAndRefusesWhatDoesNotFit) {
    RunHost("host", [](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        auto* region = static_cast<char*>(infos[0].buffers[0]);
        // A half is 256 samples of 4 bytes, 1024 bytes, and a channel has two halves, 2048 bytes.
        // Entry 1 therefore starts at 2048 with its second half at 3072, and entry 3 ends the
        // region with its second half at 7168. Position follows the order of the array, not the
        // channel number.
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(static_cast<char*>(infos[k].buffers[0]), region + k * 8 * 256) << k;
            EXPECT_EQ(static_cast<char*>(infos[k].buffers[1]), region + k * 8 * 256 + 4 * 256);
        }
        LONG input = 0, output = 0;
        EXPECT_EQ(asio->getLatencies(&input, &output), ASE_OK);
        EXPECT_GT(input, 0);
        EXPECT_GT(output, 0);

        // Three inputs are more than the two the driver reports.
        ASIOBufferInfo three[3] = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOTrue, 0, {}}};
        EXPECT_EQ(asio->createBuffers(three, 3, 256, &g_callbacks), ASE_InvalidParameter);
        ASIOBufferInfo badChannel[1] = {{ASIOFalse, 2, {}}};
        EXPECT_EQ(asio->createBuffers(badChannel, 1, 256, &g_callbacks), ASE_InvalidParameter);
        // A size other than the driver's would overlap the halves the kernel driver moves.
        ASIOBufferInfo one[1] = {{ASIOFalse, 0, {}}};
        EXPECT_EQ(asio->createBuffers(one, 1, 4096, &g_callbacks), ASE_InvalidMode);
        // The refused call left the host's pointer as it was, null.
        EXPECT_EQ(one[0].buffers[0], nullptr);
        EXPECT_EQ(asio->disposeBuffers(), ASE_OK);
        asio->Release();
    });
}

TEST_F(AsioDrvTest, BufferSwitchesCarryTimeRecordsAndTheLoopbackComesBackExactly) {
    RunHost("host", [](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->setSampleRate(48000), ASE_OK);
        // The new rate brings a new buffer size, so the driver asks for a reset, exactly once.
        ASSERT_EQ(g_host.messages, std::vector<LONG>{kAsioResetRequest});
        g_host.messages.clear();
        // The host resets as asked: new buffers at the new size.
        LONG minSize, maxSize, frames, granularity;
        asio->getBufferSize(&minSize, &maxSize, &frames, &granularity);
        // Besides making the new buffers this clears the record, so positions, captured samples
        // and the played count start at zero for the run checked below.
        ASSERT_EQ(CreateStereo(asio, infos, frames), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        ASIOSamples position{};
        ASIOTimeStamp stamp{};
        // No switch has come yet between start and Pump, so the position is still zero.
        EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
        EXPECT_EQ(position.lo, 0u);
        Pump(200);
        ASSERT_GE(g_host.positions.size(), 3u);
        EXPECT_EQ(g_host.positions[0], 0u);
        EXPECT_EQ(g_host.flags[0],
                  ULONG(kSystemTimeValid | kSamplePositionValid | kSampleRateValid));
        // Each switch moves on by one buffer and changes to the other half. Both vectors can share
        // the index i because every switch here carries a time record.
        for (size_t i = 1; i < g_host.positions.size(); ++i) {
            EXPECT_EQ(g_host.positions[i], g_host.positions[i - 1] + ULONG(frames));
            EXPECT_EQ(g_host.indices[i], 1 - g_host.indices[i - 1]);
        }
        EXPECT_EQ(asio->getSamplePosition(&position, &stamp), ASE_OK);
        // The position asked for lies one buffer behind the last one announced: after switches at
        // 0, n, 2n and 3n it is 2n.
        EXPECT_EQ(position.lo, g_host.positions.back() - ULONG(frames));
        EXPECT_EQ(asio->stop(), ASE_OK);

        // Checked after the stop, when the captured vectors no longer grow.
        ExpectLoopedBack("48000 Hz");
        EXPECT_TRUE(g_host.messages.empty());
        asio->disposeBuffers();
        asio->Release();
    });
}

// The captured stream holds what was played, sample for sample, after the round trip.
void ExpectLoopedBack(const char* where) {
    for (ULONG channel = 0; channel < 2; ++channel) {
        const auto& got = g_host.captured[channel];
        size_t first = 0;
        // The round trip takes time, so the input begins with something other than the played
        // stream. Frame 0's value occurs nowhere else in it, which makes it a reliable start mark.
        while (first < got.size() && got[first] != Sample(channel, 0))
            ++first;
        ASSERT_LT(first, got.size()) << where << ", channel " << channel << ": nothing came back";
        // From the mark on, entry first + k must be frame k, so a lost, repeated or altered sample
        // fails. A failed ASSERT leaves only this function; the calling test goes on.
        for (size_t i = first; i < got.size(); ++i)
            ASSERT_EQ(got[i], Sample(channel, ULONG(i - first)))
                << where << ", channel " << channel << " at " << i;
    }
}

TEST_F(AsioDrvTest, OutputComesBackSampleExactAtEveryRateAndLatency) {
    RunHost("host", [this](IASIO* first) {
        // A process can have one connected driver object, so the one RunHost made has to go before
        // the loop creates its own.
        first->Release();
        for (ULONG rate : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u})
            for (ULONG setting : {2u, 4u, 6u, 8u, 10u}) {
                // Six rates by five settings make 30 rounds. The device is configured while no
                // driver object exists, each round having released its own.
                ConfigureDevice(rate, setting);
                IASIO* asio = nullptr;
                ASSERT_EQ(CreateAsioDriver(ListInstalledAsioDrivers()[0], &asio), S_OK);
                ASSERT_EQ(asio->init(nullptr), ASIOTrue);
                LONG minSize, maxSize, frames, granularity;
                // The size depends on rate and setting, and createBuffers refuses any other, so it
                // is asked for in every round.
                asio->getBufferSize(&minSize, &maxSize, &frames, &granularity);
                ASIOBufferInfo infos[4];
                ASSERT_EQ(CreateStereo(asio, infos, frames), ASE_OK);
                ASSERT_EQ(asio->start(), ASE_OK);
                Pump(120);
                asio->stop();
                asio->disposeBuffers();
                asio->Release();
                // All rounds share one checking function; this label tells which combination
                // failed.
                const std::string where =
                    std::to_string(rate) + " Hz, setting " + std::to_string(setting);
                ExpectLoopedBack(where.c_str());
            }
    });
}

TEST_F(AsioDrvTest, FirstPeriodAfterARateChangeSaysSoOnce) {
    RunHost("host", [](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->setSampleRate(88200), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK); // buffers of 256 frames are the old size: nothing moves
        Pump(50);
        ASSERT_GE(g_host.flags.size(), 2u);
        // 7 is the sum of the flags for valid system time, position and rate (1, 2 and 4). The
        // first period adds 16, ASIO's flag for a changed sample rate, giving 23; the second is
        // back to 7.
        EXPECT_EQ(g_host.flags[0], 23u);
        EXPECT_EQ(g_host.flags[1], 7u);
        asio->stop();
        asio->Release();
    });
}

TEST_F(AsioDrvTest, TwoDriverObjectsInOneProcessConnectOnce) {
    RunHost("host", [](IASIO* first) {
        ASSERT_EQ(first->init(nullptr), ASIOTrue);
        const auto drivers = ListInstalledAsioDrivers();
        IASIO* second = nullptr;
        // Creating a second object works; the refusal comes only when it tries to connect in init.
        ASSERT_EQ(CreateAsioDriver(drivers[0], &second), S_OK);
        EXPECT_EQ(second->init(nullptr), ASIOFalse);
        char text[124];
        second->getErrorMessage(text);
        // The driver's name and the message are joined without a space.
        EXPECT_STREQ(text, "VARDEN AASIO Open Fail");
        LONG inputs, outputs;
        EXPECT_EQ(second->getChannels(&inputs, &outputs), ASE_NotPresent);
        second->Release();
        // The first keeps its connection.
        EXPECT_EQ(first->getChannels(&inputs, &outputs), ASE_OK);
        // Repeating init on the connected object succeeds, unlike init on a second one.
        EXPECT_EQ(first->init(nullptr), ASIOTrue);
        first->Release();
        // An object still held would keep the module loaded, so this comes after both releases.
        // The missing module handle then proves that the driver's references are balanced.
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleA("vdaasio.dll"), nullptr);
    });
}

TEST_F(AsioDrvTest, UnpluggingWhileRunningAsksForOneResetAndStartFails) {
    RunHost("host", [this](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        Pump(20);
        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        Pump(20);
        // Equality with a one-element list also rules out a second request for the same removal.
        EXPECT_EQ(g_host.messages, std::vector<LONG>{kAsioResetRequest});
        asio->stop();
        // The object does not recover: once its device is gone it refuses to start, and a new
        // object is needed after replugging.
        EXPECT_EQ(asio->start(), ASE_HWMalfunction);
        asio->Release();

        // After replugging, a new driver object streams again.
        vdev::DeviceConfig config;
        config.input.kind = vdev::InputKind::Loopback;
        Plug(config);
        const auto drivers = ListInstalledAsioDrivers();
        ASSERT_EQ(CreateAsioDriver(drivers[0], &asio), S_OK);
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        Pump(20);
        // CreateStereo emptied the record, so these switches can only come from the new session.
        EXPECT_FALSE(g_host.indices.empty());
        asio->stop();
        asio->Release();
    });
}

TEST_F(AsioDrvTest, SettingsDialogListsSizesAtTheRateAndItsOkResetsTheHost) {
    RunHost("host", [](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->setSampleRate(96000), ASE_OK);
        LONG minSize, maxSize, frames, granularity;
        asio->getBufferSize(&minSize, &maxSize, &frames, &granularity);
        // Buffers are made again at the size for 96 kHz. The record is cleared with them, so the
        // request caused by the rate change is not counted at the end.
        ASSERT_EQ(CreateStereo(asio, infos, frames), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);
        Pump(20);

        std::vector<std::string> entries;
        LRESULT selected = -1;
        std::string caption;
        // The script must be set before controlPanel is called, as it runs while that call shows
        // the dialog. It fills the locals above by reference, and they are checked once the call
        // has returned.
        sim::SetDialogScript([&](HWND dialog) {
            char text[64];
            GetWindowTextA(dialog, text, sizeof text);
            caption = text;
            const LRESULT count = SendDlgItemMessageA(dialog, 1000, CB_GETCOUNT, 0, 0);
            for (LRESULT i = 0; i < count; ++i) {
                SendDlgItemMessageA(dialog, 1000, CB_GETLBTEXT, WPARAM(i),
                                    reinterpret_cast<LPARAM>(text));
                entries.push_back(text);
            }
            selected = SendDlgItemMessageA(dialog, 1000, CB_GETCURSEL, 0, 0);
            SendDlgItemMessageA(dialog, 1000, CB_SETCURSEL, 0, 0); // latency 2
            // Posted rather than sent, so the click is handled by the dialog's message loop after
            // the script has finished.
            PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0);
        });
        EXPECT_EQ(asio->controlPanel(), ASE_OK);
        EXPECT_EQ(caption, "ASIO Control Panel");
        EXPECT_EQ(entries, (std::vector<std::string>{"128 Samples", "256 Samples", "512 Samples",
                                                     "1024 Samples", "10 ms"}));
        // Index 2 is "512 Samples", the third of the settings 2, 4, 6, 8 and 10, and so latency 6.
        EXPECT_EQ(selected, 2);
        EXPECT_EQ(asio->stop(), ASE_InvalidMode); // the dialog stopped the transfer first
        EXPECT_EQ(g_host.messages, std::vector<LONG>{kAsioResetRequest});
        asio->getBufferSize(&minSize, &maxSize, &frames, &granularity);
        // The size follows the entry the script chose, index 0, "128 Samples".
        EXPECT_EQ(frames, 128);
        asio->disposeBuffers();
        asio->Release();
    });
}

} // namespace

namespace {

// Shared with the starting thread and kept on the test's stack, so the test has to wait for the
// thread before leaving.
struct Starter {
    IASIO* asio;
    ASIOError result = ASE_OK;
    bool done = false;
};

DWORD WINAPI StartFromAnotherThread(LPVOID parameter) {
    auto* starter = static_cast<Starter*>(parameter);
    starter->result = starter->asio->start(); // waits in the kernel while the streams start
    // Set after the result, so done means that start has returned.
    starter->done = true;
    return 0;
}

TEST_F(AsioDrvTest, DeviceLossClosesTheHandleOnlyAfterARequestInFlightReturns) {
    RunHost("host", [this](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        Starter starter{asio};
        HANDLE thread = CreateThread(nullptr, 0, StartFromAnotherThread, &starter, 0, nullptr);
        // Let the starting thread get into its request, then pull the device
        // and let the notification window close the handle under it.
        LARGE_INTEGER moment;
        // A negative time is relative and counts units of 100 ns: 100 units are 10 us.
        moment.QuadPart = -10 * 10; // 10 us
        sim::SysDelayExecution(&moment);
        // If start had already returned, the removal would no longer meet a request in flight and
        // the rest would prove nothing.
        ASSERT_FALSE(starter.done) << "the start request was not in flight";
        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        Pump(10);
        // The wait has no time limit, so it also requires that the request comes back although its
        // device has gone.
        EXPECT_EQ(WaitForSingleObject(thread, INFINITE), DWORD(WAIT_OBJECT_0));
        EXPECT_TRUE(starter.done);
        EXPECT_EQ(g_host.messages, std::vector<LONG>{kAsioResetRequest});
        CloseHandle(thread);
        asio->stop();
        EXPECT_EQ(asio->start(), ASE_HWMalfunction);
        asio->Release();
    });
}

} // namespace

namespace {

// The second host runs while the first is streaming into g_host, so it needs a record of its own.
struct SecondHost {
    ASIOBool opened = ASIOFalse;
    LONG switches = 0;
    void* region = nullptr;
};
SecondHost g_second;

void SecondSwitch(LONG, ASIOBool) {
    ++g_second.switches;
}
// Answering 0 to everything also declines time records, so the driver has to use the plain switch;
// the callback with time records can be left null.
LONG SecondMessage(LONG, LONG, void*, double*) {
    return 0;
}
ASIOCallbacks g_secondCallbacks{SecondSwitch, nullptr, SecondMessage, nullptr};

TEST_F(AsioDrvTest, TwoHostsInTwoProcessesEachConnectWithTheirOwnRegion) {
    g_second = SecondHost{};
    RunHost("first host", [this](IASIO* asio) {
        ASSERT_EQ(asio->init(nullptr), ASIOTrue);
        ASIOBufferInfo infos[4];
        ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
        ASSERT_EQ(asio->start(), ASE_OK);

        PEPROCESS other = Machine().Kernel().CreateProcess("second host");
        sim::SimThread* thread = Machine().Clock().StartThread("second host", [other] {
            // While the scope lasts, this thread's calls are made as the second process.
            sim::ProcessScope scope(other);
            CoInitialize(nullptr);
            IASIO* second = nullptr;
            ASSERT_EQ(CreateAsioDriver(ListInstalledAsioDrivers()[0], &second), S_OK);
            g_second.opened = second->init(nullptr);
            ASIOBufferInfo info{ASIOFalse, 0, {}};
            // A single output is enough here; the callback only counts switches and touches no
            // samples.
            ASSERT_EQ(second->createBuffers(&info, 1, 256, &g_secondCallbacks), ASE_OK);
            g_second.region = info.buffers[0];
            ASSERT_EQ(second->start(), ASE_OK);
            Pump(20);
            second->stop();
            second->Release();
            CoFreeUnusedLibraries();
            CoUninitialize();
        });
        Pump(30);
        // The thread must have finished before its process's mappings are looked at and the
        // process is closed.
        Machine().Clock().Join(thread);
        // The second host's driver object let its region go when it was released.
        EXPECT_TRUE(Machine().Kernel().Mappings(other).empty());
        // Closed only after the mappings were checked, so their absence is due to the driver
        // object's release and not to the end of the process.
        Machine().Kernel().CloseProcess(other);
        EXPECT_EQ(g_second.opened, ASIOTrue);
        EXPECT_GT(g_second.switches, 0);
        EXPECT_FALSE(g_host.indices.empty());
        asio->stop();
        asio->Release();
    });
}

} // namespace

namespace {

class ProductBTest : public AsioTest {
protected:
    // Replaces the fixture's own SetUp without calling it, so product B's module is the one
    // installed.
    void SetUp() override {
        Install("ZIRIZAV", VDA_ASIO_MODULE_B, "C:\\Windows\\System32\\orloasio.dll");
    }
};

TEST_F(ProductBTest, ProductBsBuildFindsTheDriverUnderItsServiceAndStreams) {
    RunHost(
        "host",
        [](IASIO* asio) {
            ASSERT_EQ(asio->init(nullptr), ASIOTrue);
            char name[32];
            asio->getDriverName(name);
            EXPECT_STREQ(name, "ORLO");
            ASIOChannelInfo info{};
            info.channel = 1;
            info.isInput = ASIOTrue;
            ASSERT_EQ(asio->getChannelInfo(&info), ASE_OK);
            EXPECT_STREQ(info.name, "ORLO Audio 2 1/2");
            ASIOBufferInfo infos[4];
            ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
            ASSERT_EQ(asio->start(), ASE_OK);
            Pump(30);
            EXPECT_FALSE(g_host.indices.empty());
            asio->stop();
            asio->Release();
            const auto drivers = ListInstalledAsioDrivers();
            // Exactly one driver is listed, and it carries product B's name.
            ASSERT_EQ(drivers.size(), 1u);
            EXPECT_EQ(drivers[0].name, "ASIO 2.2 - ORLO");
        },
        "C:\\Windows\\System32\\orloasio.dll");
}

} // namespace

namespace {

TEST_F(AsioDrvTest, KillingAHostsProcessReleasesItsRegistration) {
    // This test builds its host process by hand, so the module has to be registered by a separate
    // program first.
    RunProgram("installer", [] { ASSERT_EQ(CallExport(kModulePath, "DllRegisterServer"), S_OK); });
    PEPROCESS host = nullptr;
    bool streamed = false, stopped = false;
    Run([&] {
        host = Machine().Kernel().CreateProcess("doomed host");
        sim::SimThread* thread = Machine().Clock().StartThread("doomed host", [&] {
            sim::ProcessScope scope(host);
            // Closing the process ends the thread's wait with an exception. It is caught here so
            // that the lambda can note it and the thread can be joined.
            try {
                CoInitialize(nullptr);
                IASIO* asio = nullptr;
                ASSERT_EQ(CreateAsioDriver(ListInstalledAsioDrivers()[0], &asio), S_OK);
                ASSERT_EQ(asio->init(nullptr), ASIOTrue);
                ASIOBufferInfo infos[4];
                ASSERT_EQ(CreateStereo(asio, infos, 256), ASE_OK);
                ASSERT_EQ(asio->start(), ASE_OK);
                Pump(20);
                // Noted before the long wait, since nothing after that wait is expected to run.
                streamed = !g_host.indices.empty();
                Pump(1000); // killed meanwhile, never released
            } catch (const sim::ProcessTerminated&) {
                stopped = true;
            }
        });
        // Long enough for the host to stream and enter its long wait, and far too short for that
        // wait to end.
        Machine().Clock().RunFor(40 * sim::kMillisecond);
        // The host has neither stopped nor released its driver object, so cleaning up is left to
        // the closing of the process.
        Machine().Kernel().CloseProcess(host);
        Machine().Clock().Join(thread);
    });
    EXPECT_TRUE(streamed);
    // Stays false if the host's thread ended in any other way, for instance by a failed ASSERT.
    EXPECT_TRUE(stopped);
    // The machine goes down: the driver unloads with its pool leak check,
    // which finds the killed host's registration and region gone.
}

} // namespace
