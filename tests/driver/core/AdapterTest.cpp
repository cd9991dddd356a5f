// The device adapter against the virtual device: the object and its unknowns,
// start-up with and without stored settings, the period size, the latency and
// rate rules, streaming across power changes and removal, and device requests.
#include "driver/core/AdapterFixture.h"

#include "Product.h"

#include <cstring>
#include <set>
#include <utility>

namespace {

// A bmRequestType of 0x21 is a class request from host to interface, and bRequest 1 with it is
// SET_CUR, so the two together pick out writes of a current control value.
constexpr UCHAR kClassOut = 0x21;
constexpr UCHAR kAudioCur = 0x01;
// The control selector sits in the high byte of wValue and the channel in the low byte, so mute on
// channel 2 is 0x0100 | 2 = 0x0102.
constexpr USHORT kMuteControl = 0x0100;
constexpr USHORT kVolumeControl = 0x0200;
constexpr UCHAR kOutputUnit = 0x0A;
constexpr UCHAR kInputUnit = 0x0B;
// Interface numbers, as the streaming tests pass them to AlternateSetting().
constexpr ULONG kStreamingOut = 1;
constexpr ULONG kStreamingIn = 2;

// POWER_STATE is a union of system and device state, so a device state has to be put into its
// DeviceState member before it can go to the adapter's power methods.
POWER_STATE DeviceState(DEVICE_POWER_STATE state) {
    POWER_STATE power{};
    power.DeviceState = state;
    return power;
}

// The feature-unit controls the device received, as (unit, control | channel).
std::set<std::pair<UCHAR, USHORT>> FeatureControls(const WireTap& wire) {
    // A set drops repeats and the data stage is not kept, so the result tells which controls were
    // written, not how often or with what value.
    std::set<std::pair<UCHAR, USHORT>> controls;
    for (const auto& t : wire.Log()) {
        // For a class request to a unit, wIndex holds the unit in its high byte and the interface
        // in its low byte: 0x0A00 >> 8 gives 0x0A.
        const UCHAR unit = UCHAR(t.setup.wIndex >> 8);
        if (t.setup.bmRequestType == kClassOut && t.setup.bRequest == kAudioCur &&
            (unit == kOutputUnit || unit == kInputUnit))
            controls.insert({unit, t.setup.wValue});
    }
    return controls;
}

// Compares the raw bytes, any padding included, so it suits blocks that are copied whole rather
// than field by field.
bool SameBlock(const MixerSettings& a, const MixerSettings& b) {
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// A block unlike the defaults in every field the adapter acts on.
MixerSettings CustomBlock() {
    // Starting from the defaults keeps the fields not set below at valid values, so the block can
    // be applied and stored like a real one.
    MixerSettings m = DefaultMixerSettings();
    m.unit10Attenuation1 = 12;
    m.unit10Attenuation2 = 6;
    m.unit11Mute2 = 1;
    // 96000 Hz with latency 8 gives a period of 1024 frames, against 256 for the default 44100 Hz
    // with latency 6, so a start that ignores either value shows.
    m.sampleRate = 96000;
    m.latency = 8;
    m.rateLock = 1;
    m.panelOnTop = 1;
    return m;
}

// ---- The object ---------------------------------------------------------------

class AdapterObjectTest : public KernelTest {};

TEST_F(AdapterObjectTest, AnswersItsThreeInterfacesAndGoesAwayWithItsLastReference) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterVda(&unknown, nullptr), STATUS_SUCCESS);
    ASSERT_NE(unknown, nullptr);

    // The pointer for the refused query starts out non-null; only then does finding it null
    // afterwards prove that a failed QueryInterface clears its output.
    PVOID common = nullptr, power = nullptr, base = nullptr, other = &common;
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterCommon, &common), STATUS_SUCCESS);
    EXPECT_EQ(unknown->QueryInterface(IID_IUnknown, &base), STATUS_SUCCESS);
    EXPECT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, &power), STATUS_SUCCESS);
    EXPECT_EQ(unknown->QueryInterface(IID_IRegistryKey, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(common, unknown); // the primary interface
    EXPECT_EQ(base, unknown);
    EXPECT_NE(power, nullptr);
    // The power interface is a second base of the adapter and lives at another address. Its
    // pointer must be cast back to IAdapterPowerManagement, not to the primary interface, before
    // Release is called on it.
    EXPECT_NE(power, unknown);

    // Three successful queries and the creation reference.
    static_cast<IAdapterPowerManagement*>(power)->Release();
    static_cast<IAdapterCommon*>(common)->Release();
    // Drops the reference taken by the IID_IUnknown query, since base and unknown are the same
    // pointer; the next Release drops the one from creation.
    unknown->Release();
    EXPECT_EQ(unknown->Release(), 0u); // destroyed: the pool check at teardown finds no block
}

// Counts what reaches it, as the object aggregating the adapter would.
class OuterUnknown : public IUnknown {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID*) override {
        ++queries;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++count); }
    // Only counts and never deletes, because the tests keep these objects on the stack.
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--count); }
    int count = 0;
    int queries = 0;
};

// References and queries made through either interface must reach the outer object, while the
// adapter's own lifetime stays on its non-delegating count.
TEST_F(AdapterObjectTest, AnAggregatedAdapterForwardsItsInterfacesUnknownToTheOuterObject) {
    OuterUnknown outer;
    auto* adapter = new (NonPagedPool, POOL_TAG_PORTCLASS) AdapterVda(&outer);
    ASSERT_NE(adapter, nullptr);
    // Takes the one reference that the adapter counts itself. The NonDelegatingRelease at the end
    // gives it back and destroys the object.
    adapter->NonDelegatingAddRef();
    IAdapterCommon* common = adapter;
    IAdapterPowerManagement* power = adapter;

    common->AddRef();
    power->AddRef();
    PVOID object = nullptr;
    // The result is ignored: the outer object refuses the query anyway, and what matters is that
    // the call arrived there.
    common->QueryInterface(IID_IAdapterCommon, &object);
    EXPECT_EQ(outer.count, 2);
    EXPECT_EQ(outer.queries, 1);
    common->Release();
    power->Release();
    EXPECT_EQ(outer.count, 0);
    // Reaching 0 with a single release shows that the AddRef and Release calls above went to the
    // outer count and left the adapter's own alone.
    EXPECT_EQ(adapter->NonDelegatingRelease(), 0u);
}

// ---- Start-up -------------------------------------------------------------------

TEST_F(AdapterTest, WithoutStoredSettingsTheDefaultsApplyAndEveryControlReachesTheDevice) {
    // Nothing has been saved at this point, so the start has no block to load and falls back to
    // DefaultMixerSettings().
    ASSERT_EQ(Start(), STATUS_SUCCESS);

    MixerSettings mixer{};
    Common().CopyMixer(&mixer);
    EXPECT_TRUE(SameBlock(mixer, DefaultMixerSettings()));
    EXPECT_EQ(Common().GetSampleRate(), 44100u);
    EXPECT_EQ(Device().SampleRate(), 44100u);
    EXPECT_EQ(Common().GetLatencySetting(), 6u);
    EXPECT_EQ(Common().GetPeriodFrames(), 256u);

    const std::set<std::pair<UCHAR, USHORT>> all = {
        {kOutputUnit, kVolumeControl | 1}, {kOutputUnit, kVolumeControl | 2},
        {kOutputUnit, kMuteControl | 1},   {kOutputUnit, kMuteControl | 2},
        {kInputUnit, kVolumeControl | 1},  {kInputUnit, kVolumeControl | 2},
        {kInputUnit, kMuteControl | 1},    {kInputUnit, kMuteControl | 2},
    };
    // Two units, two controls and two channels make eight pairs. Comparing whole sets fails on a
    // missing control and also on an extra one, such as a write to master channel 0.
    EXPECT_EQ(FeatureControls(Wire()), all);
}

TEST_F(AdapterTest, AStoredBlockGivesTheNextStartItsRateLatencyAndControls) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const MixerSettings custom = CustomBlock();
    // Apply comes before save because SaveMixer() takes no block of its own: it stores the one the
    // adapter currently holds.
    Common().ApplyMixer(&custom);
    ASSERT_EQ(Common().SaveMixer(), STATUS_SUCCESS);

    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    MixerSettings mixer{};
    Common().CopyMixer(&mixer);
    EXPECT_TRUE(SameBlock(mixer, custom));
    EXPECT_EQ(Common().GetSampleRate(), 96000u);
    EXPECT_EQ(Device().SampleRate(), 96000u);
    EXPECT_EQ(Common().GetLatencySetting(), 8u);
    EXPECT_EQ(Common().GetPeriodFrames(), 1024u);
    // Unit 10 of the block is unit 0x0A at the device, and the device counts in 1/256 dB, so an
    // attenuation of 12 arrives as -12 * 256 = -3072. Channel 1 has index 0 here and channel 2 has
    // index 1.
    EXPECT_EQ(Device().FeatureUnitSettings(kOutputUnit).volume[0], -12 * 256);
    EXPECT_TRUE(Device().FeatureUnitSettings(kInputUnit).muted[1]);
}

// Attenuation beyond the device's range is held at its deepest, never
// wrapped into gain; any nonzero mute mutes. From a request and from a stored
// block alike.
TEST_F(AdapterTest, AttenuationIsClampedAndAnyNonzeroMuteMutes) {
    // The deepest volume, -128 * 256 = -32768, is the lowest signed 16-bit value. Unclamped, 129
    // would give -33024, which wraps to +32512, a large gain. The mute 0x100 has a zero low byte,
    // so it would be lost if the value were cut to a byte before the test for nonzero.
    const struct {
        ULONG attenuation;
        ULONG mute;
        int volume; // 1/256 dB at the device
        bool muted;
    } cases[] = {
        {20, 0, -20 * 256, false},
        {128, 1, -128 * 256, true},
        {129, 0x100, -128 * 256, true},
        {200, 2, -128 * 256, true},
        {0xFFFFFFFF, 0xFFFFFFFF, -128 * 256, true},
    };
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (const auto& c : cases)
        for (bool stored : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.attenuation << ", mute " << c.mute << (stored ? ", stored" : ""));
            MixerSettings block = DefaultMixerSettings();
            // Each unit gets its value on a different channel, so a mix-up of units or of channels
            // puts it where the checks do not find it.
            block.unit10Attenuation1 = block.unit11Attenuation2 = c.attenuation;
            block.unit10Mute1 = block.unit11Mute2 = c.mute;
            Common().ApplyMixer(&block);
            // The stored variant repeats the checks after a restart, so the device values then
            // come from the start's path through the saved block and not from ApplyMixer().
            if (stored) {
                ASSERT_EQ(Common().SaveMixer(), STATUS_SUCCESS);
                ASSERT_EQ(Restart(), STATUS_SUCCESS);
            }
            EXPECT_EQ(Device().FeatureUnitSettings(kOutputUnit).volume[0], c.volume);
            EXPECT_EQ(Device().FeatureUnitSettings(kInputUnit).volume[1], c.volume);
            EXPECT_EQ(Device().FeatureUnitSettings(kOutputUnit).muted[0], c.muted);
            EXPECT_EQ(Device().FeatureUnitSettings(kInputUnit).muted[1], c.muted);
            MixerSettings read{};
            Common().CopyMixer(&read);
            // The block is clamped as well as the device value: 200 reads back as 128, while 20
            // stays 20.
            EXPECT_EQ(read.unit10Attenuation1, std::min<ULONG>(c.attenuation, 128));
        }
}

TEST_F(AdapterTest, AStoredRateTheDeviceDoesNotSupportLeaves44100InTheBlock) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    MixerSettings stored = DefaultMixerSettings();
    stored.sampleRate = 32000;
    // Writing the value directly goes round ApplyMixer(), so the next start itself meets a block
    // of the right length with an unsupported rate.
    ASSERT_EQ(Common().WriteRegistryValue(u"Mixer0", REG_BINARY, &stored, sizeof(stored)),
              STATUS_SUCCESS);

    ASSERT_EQ(Restart(), STATUS_SUCCESS);
    MixerSettings mixer{};
    Common().CopyMixer(&mixer);
    // The block must be corrected too, not only the running rate; otherwise a later save would
    // store 32000 again.
    EXPECT_EQ(mixer.sampleRate, 44100u);
    EXPECT_EQ(Common().GetSampleRate(), 44100u);
    EXPECT_EQ(Device().SampleRate(), 44100u);
}

// The length decides whether a stored value is used at all: a value of the wrong size is dropped
// whole, with no attempt to keep the fields that fit.
TEST_F(AdapterTest, AStoredValueOfAnotherLengthGivesTheDefaults) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const struct {
        const char* name;
        ULONG bytes;
    } cases[] = {{"one field", 4}, {"short block", 100}, {"a field longer", 120}, {"long", 400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UCHAR> stored(c.bytes, 0);
        const MixerSettings custom = CustomBlock();
        // A value longer than the block carries all of CustomBlock() followed by zeros. A start
        // that merely read the first sizeof(MixerSettings) bytes would therefore run at 96000 Hz
        // and fail the checks below.
        std::memcpy(stored.data(), &custom, std::min<size_t>(c.bytes, sizeof(custom)));
        ASSERT_EQ(Common().WriteRegistryValue(u"Mixer0", REG_BINARY, stored.data(), c.bytes),
                  STATUS_SUCCESS);

        ASSERT_EQ(Restart(), STATUS_SUCCESS);
        MixerSettings mixer{};
        Common().CopyMixer(&mixer);
        EXPECT_TRUE(SameBlock(mixer, DefaultMixerSettings()));
        EXPECT_EQ(Device().SampleRate(), 44100u);
    }
}

TEST_F(AdapterTest, ADeviceOfAnotherMakeOrModelIsRefused) {
    // Each case changes one id and leaves the other correct, so a match on only one of the two is
    // not enough.
    const struct {
        const char* name;
        uint16_t vendorId;
        uint16_t productId;
    } cases[] = {
        {"vendor", uint16_t(Product::UsbVendorId + 1), Product::UsbProductId},
        {"product", Product::UsbVendorId, uint16_t(Product::UsbProductId + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vdev::DeviceConfig config;
        config.vendorId = c.vendorId;
        config.productId = c.productId;
        EXPECT_EQ(Start(config), STATUS_UNSUCCESSFUL);
        // The adapter goes before the stack it was started on, and both must be gone before the
        // next case starts with a new configuration.
        Destroy();
        stack_.Detach();
    }
}

// The physical and lower devices come from the framework: a device it did not
// add, on a stack or on none, has neither.
TEST_F(AdapterTest, OnADeviceTheFrameworkDidNotAddTheStartFails) {
    stack_.Plug();
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached ? "attached" : "alone");
        PDEVICE_OBJECT device = nullptr;
        // The device belongs to the same driver object as the real one but is made with a bare
        // IoCreateDevice, so the framework has no record of it.
        ASSERT_EQ(IoCreateDevice(stack_.Fdo()->DriverObject, 0, nullptr, FILE_DEVICE_KS, 0, FALSE,
                                 &device),
                  STATUS_SUCCESS);
        // IoAttachDeviceToDeviceStack returns the device it attached to. That pointer is kept
        // because IoDetachDevice takes the lower device, not the one on top.
        PDEVICE_OBJECT lower =
            attached ? IoAttachDeviceToDeviceStack(device, stack_.Fdo()) : nullptr;
        AdapterVda* adapter = Create();
        EXPECT_EQ(adapter->Init(nullptr, device), STATUS_INVALID_PARAMETER);
        // A failed Init does not free the adapter, so the test still has to give up its reference,
        // and does so before the device is deleted.
        static_cast<IAdapterCommon*>(adapter)->Release();
        if (lower)
            IoDetachDevice(lower);
        IoDeleteDevice(device);
    }
}

// In update mode neither the stored block nor the feature-unit controls may be touched, yet the
// start succeeds and a rate of 44100 is still reported.
TEST_F(AdapterTest, AFirmwareUpdateOnlyDeviceStartsWithoutSettings) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const MixerSettings custom = CustomBlock();
    Common().ApplyMixer(&custom);
    // A custom block is stored first, so that a start which wrongly loaded settings would show
    // 96000 Hz in the block checked at the end.
    ASSERT_EQ(Common().SaveMixer(), STATUS_SUCCESS);
    Destroy();
    stack_.Detach();

    vdev::DeviceConfig config;
    config.startInUpdateMode = true;
    ASSERT_EQ(Start(config), STATUS_SUCCESS);
    EXPECT_TRUE(Common().IsFirmwareUpdateMode());
    EXPECT_TRUE(FeatureControls(Wire()).empty());
    EXPECT_EQ(Common().GetSampleRate(), 44100u);
    MixerSettings mixer{};
    Common().CopyMixer(&mixer);
    EXPECT_NE(mixer.sampleRate, custom.sampleRate);
}

// ---- Period size, latency and rate ------------------------------------------------

TEST_F(AdapterTest, ThePeriodFollowsLatencyAndRate) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // Latencies 2, 4, 6 and 8 give 64, 128, 256 and 512 frames up to 48000 Hz, twice that at 88200
    // and 96000, and four times at 176400 and 192000: 192000 with 8 is 512 * 4 = 2048. Latency 10
    // is 10 ms, so 44100 / 100 = 441. Other values, here 7 and 0, give 256 without scaling, even
    // at 192000.
    const struct {
        ULONG rate;
        ULONG latency;
        ULONG frames;
    } cases[] = {
        {44100, 2, 64},     {48000, 4, 128},    {44100, 6, 256},  {48000, 8, 512},
        {44100, 10, 441},   {48000, 10, 480},   {88200, 2, 128},  {96000, 6, 512},
        {88200, 10, 882},   {96000, 10, 960},   {176400, 4, 512}, {192000, 8, 2048},
        {176400, 10, 1764}, {192000, 10, 1920}, {192000, 7, 256}, {44100, 0, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, latency " << c.latency);
        ASSERT_TRUE(Common().RequestSampleRate(c.rate, 0));
        ASSERT_TRUE(Common().ChangeLatency(c.latency, 0));
        EXPECT_EQ(Common().GetPeriodFrames(), c.frames);
        // The client halves carry their own frame count, which must follow each change in both
        // directions and both halves, or a client would process a period of the old size.
        for (ULONG direction = 0; direction < 2; direction++)
            for (ULONG half = 0; half < 2; half++)
                EXPECT_EQ(Common().GetClientHalf(direction, half)->frames, c.frames);
    }
}

// Whatever a longer period left in the device and wave buffers is gone after
// a change to a shorter one, as far as the longest period reaches.
TEST_F(AdapterTest, AChangeOfPeriodLeavesEveryHalfSilent) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The number of frames that fit into one half: its bytes divided by the size of a frame of
    // FRAME_CHANNELS 32-bit samples.
    constexpr ULONG kLongestFrames = PERIOD_HALF_BYTES / (FRAME_CHANNELS * sizeof(LONG));
    // The periods run 2048, 64, 960, 256 and 128 frames, starting from the default 256. The step
    // from 2048 to 64 would leave 1984 old frames behind if only the new period were cleared.
    const struct {
        ULONG rate;
        ULONG latency;
    } settings[] = {{192000, 8}, {44100, 2}, {96000, 10}, {192000, 2}, {48000, 4}};
    for (const auto& s : settings) {
        SCOPED_TRACE(testing::Message() << s.rate << " Hz, latency " << s.latency);
        // Read before the change, so the pattern fills what the old period covers.
        const ULONG frames = Common().GetPeriodFrames();
        for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
            for (ULONG kind : {BusDevice, BusWave})
                for (ULONG c = 0; c < BUS_CHANNELS; c++)
                    for (const Channel& half : AdapterVdaProbe::Bus(Adapter(), d, kind, c).halves)
                        for (ULONG i = 0; i < frames; i++)
                            half.samples[i * half.stride] = LONG(i + 1);
        ASSERT_TRUE(Common().RequestSampleRate(s.rate, 0));
        ASSERT_TRUE(Common().ChangeLatency(s.latency, 0));
        for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
            for (ULONG kind : {BusDevice, BusWave})
                for (ULONG c = 0; c < BUS_CHANNELS; c++)
                    for (const Channel& half : AdapterVdaProbe::Bus(Adapter(), d, kind, c).halves)
                        for (ULONG i = 0; i < kLongestFrames; i++)
                            ASSERT_EQ(half.samples[i * half.stride], 0)
                                << "direction " << d << ", kind " << kind << ", frame " << i;
    }
}

// A wave stream's period client; records the halves it is called with.
class RecordingClient : public IPeriodClient {
public:
    explicit RecordingClient(std::vector<std::pair<ULONG, ULONG>>* log, ULONG direction)
        : log_(log), direction_(direction) {}
    // The reference methods return a constant and free nothing, because the client lives on the
    // test's stack and must be unregistered before it goes out of scope.
    STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnPeriod(ULONG half) override {
        log_->push_back({direction_, half});
        return STATUS_SUCCESS;
    }

private:
    // Borrowed, not owned. The vector has to outlive the client, which is why the test declares it
    // first.
    std::vector<std::pair<ULONG, ULONG>>* log_;
    ULONG direction_;
};

TEST_F(AdapterTest, LatencyAndRateChangesAreRefusedWhileTheDeviceIsBusy) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    std::vector<std::pair<ULONG, ULONG>> log;
    RecordingClient render(&log, 0);

    // A running wave stream refuses both, whatever the flag.
    Common().RegisterPeriodClient(0, &render);
    EXPECT_FALSE(Common().ChangeLatency(2, 0));
    EXPECT_FALSE(Common().RequestSampleRate(48000, 0));
    // Registering a null client for the direction takes the stream away again; without this the
    // later cases would be refused for the wrong reason.
    Common().RegisterPeriodClient(0, nullptr);

    // A connected wave channel refuses only with the flag.
    AdapterVdaProbe::Bus(Adapter(), BusCapture, BusWave, 0).connected = 1;
    // The second argument is the flag. The same latency change is refused with 1 here and accepted
    // with 0 a few lines below, while the channel is still connected.
    EXPECT_FALSE(Common().ChangeLatency(2, 1));
    EXPECT_FALSE(Common().RequestSampleRate(48000, 1));
    EXPECT_EQ(Common().GetLatencySetting(), 6u);
    EXPECT_EQ(Common().GetSampleRate(), 44100u);
    EXPECT_TRUE(Common().ChangeLatency(2, 0));
    AdapterVdaProbe::Bus(Adapter(), BusCapture, BusWave, 0).connected = 0;

    // One registered ASIO client is no obstacle, two are.
    AsioHost first, second;
    Register(first, "first");
    // Both calls pass the stricter flag, which shows that a single ASIO client does not block them
    // even then. The values set here, 48000 and 4, are the ones the refusals with two clients must
    // leave in place.
    EXPECT_TRUE(Common().RequestSampleRate(48000, 1));
    EXPECT_TRUE(Common().ChangeLatency(4, 1));
    Register(second, "second");
    EXPECT_FALSE(Common().RequestSampleRate(96000, 0));
    EXPECT_FALSE(Common().ChangeLatency(6, 0));
    EXPECT_EQ(Common().GetSampleRate(), 48000u);
    EXPECT_EQ(Common().GetLatencySetting(), 4u);

    // Rates the device does not run at.
    Unregister(second);
    Unregister(first);
    for (ULONG rate : {0u, 22050u, 32000u, 44101u, 384000u})
        EXPECT_FALSE(Common().RequestSampleRate(rate, 0)) << rate;
    EXPECT_EQ(Device().SampleRate(), 48000u);
}

TEST_F(AdapterTest, ANewWaveStreamGetsTheRateItAsksForOnlyWhenNothingHoldsTheCurrentOne) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_TRUE(Common().RequestSampleRate(48000, 0));
    // The third row expects 48000 although the second was granted 96000, so CheckSampleRate()
    // answers what a stream would get and does not change the current rate. A refused request is
    // answered with the current rate.
    const struct {
        ULONG rateLock;
        ULONG requested;
        ULONG granted;
    } cases[] = {
        {1, 96000, 48000}, {0, 96000, 96000},   {0, 22050, 48000},
        {0, 48000, 48000}, {2, 192000, 192000}, // only 1 locks the rate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "lock " << c.rateLock << ", " << c.requested << " Hz");
        MixerSettings mixer{};
        // The current block is read, changed in one field and applied again, so that the lock
        // changes while the rate and the other settings stay as they are.
        Common().CopyMixer(&mixer);
        mixer.rateLock = c.rateLock;
        Common().ApplyMixer(&mixer);
        EXPECT_EQ(Common().CheckSampleRate(c.requested), c.granted);
    }
}

// ---- Streaming, power and removal --------------------------------------------------

class AdapterStreamingTest : public AdapterTest {
protected:
    // Alternate setting 1 is the streaming one. The result is true only if both directions have
    // it, so false means that at least one is not selected, not that both are idle.
    bool InterfacesSelected() {
        return Device().AlternateSetting(kStreamingOut) == 1 &&
               Device().AlternateSetting(kStreamingIn) == 1;
    }
    // Whether the device sends capture packets over the next 20 ms.
    bool CapturePacketsFlow() {
        const uint64_t before = Device().Counters().capturePackets;
        // RunFor takes nanoseconds of the test clock: 20,000,000 are 20 ms. Each call of this
        // helper therefore also moves the driver and the device on by that much.
        Clock().RunFor(20'000'000);
        return Device().Counters().capturePackets > before;
    }
};

TEST_F(AdapterStreamingTest, StreamsRunExactlyWhileAWaveStreamIsConnected) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    // The last argument connects with 1 and disconnects with 0. One connected stream is enough to
    // select both streaming interfaces, out and in.
    ASSERT_EQ(Common().SetClientChannels(BusWave, 1, 0, 2, 1), STATUS_SUCCESS);
    EXPECT_TRUE(Common().IsInUse());
    EXPECT_TRUE(InterfacesSelected());
    EXPECT_TRUE(CapturePacketsFlow());

    ASSERT_EQ(Common().SetClientChannels(BusWave, 1, 0, 2, 0), STATUS_SUCCESS);
    // This check runs the clock for 20 ms first, so the two after it see the state once the stop
    // has had that time.
    EXPECT_FALSE(CapturePacketsFlow());
    EXPECT_FALSE(Common().IsInUse());
    EXPECT_FALSE(InterfacesSelected());
}

TEST_F(AdapterStreamingTest, PowerDownStopsStreamingAndFullPowerRestartsItUnasked) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 1), STATUS_SUCCESS);
    ASSERT_TRUE(CapturePacketsFlow());

    Adapter().PowerChangeState(DeviceState(PowerDeviceD3));
    EXPECT_FALSE(InterfacesSelected());
    EXPECT_FALSE(CapturePacketsFlow());

    // No SetClientChannels call comes between the two power changes: the connection outlives D3,
    // and the adapter restarts from it alone.
    Adapter().PowerChangeState(DeviceState(PowerDeviceD0));
    EXPECT_TRUE(InterfacesSelected());
    EXPECT_TRUE(CapturePacketsFlow());
    // Once resumed, a second D0 restarts nothing.
    const ULONG requests = ULONG(Wire().Log().size());
    Adapter().PowerChangeState(DeviceState(PowerDeviceD0));
    EXPECT_EQ(Wire().Log().size(), requests);

    // The restart must leave the bookkeeping as a normal start does, so that an ordinary
    // disconnect still stops it.
    ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 0), STATUS_SUCCESS);
    EXPECT_FALSE(CapturePacketsFlow());
    EXPECT_FALSE(InterfacesSelected());
}

// Each allocation the start makes, failed in turn: the status reaches the
// caller, nothing runs, and the next start works.
TEST_F(AdapterStreamingTest, AFailedStartReachesTheCallerAndLeavesTheEngineIdle) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    int failures = 0;
    // The bound only has to exceed the allocations a start makes. Once n is past the last one the
    // start simply succeeds, and the count of failures checked at the end proves that earlier
    // rounds did hit one.
    for (ULONG n = 1; n <= 40; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        Verifier().FailNthAllocation(n);
        const NTSTATUS status = Common().SetClientChannels(BusWave, 0, 0, 2, 1);
        // Cleared at once, so that a failure not yet used up cannot hit the retry or the next
        // round.
        Verifier().ClearAllocationFailures();
        if (!NT_SUCCESS(status)) {
            ++failures;
            EXPECT_FALSE(EngineStreams());
            EXPECT_FALSE(Common().IsInUse());
            EXPECT_FALSE(InterfacesSelected());
            // The retry uses the same call without the failure. It also brings both paths to the
            // same state, streaming, before the common check below.
            ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 1), STATUS_SUCCESS);
        }
        EXPECT_TRUE(EngineStreams());
        // Back to idle, so that the next round counts the allocations of a complete start again.
        ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 0), STATUS_SUCCESS);
    }
    EXPECT_GT(failures, 0);
}

// A return to full power whose restart fails leaves the engine idle, not
// marked as streaming.
TEST_F(AdapterStreamingTest, AFailedRestartAtFullPowerLeavesTheEngineIdle) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 1), STATUS_SUCCESS);
    Adapter().PowerChangeState(DeviceState(PowerDeviceD3));
    // Set only after the power-down, so the first start is unharmed and the restart at D0 fails at
    // its first allocation with this tag.
    Verifier().FailAllocationsWithTag(POOL_TAG_DRIVER);
    // PowerChangeState returns nothing, so the failure cannot reach the caller and the engine's
    // own state is the only evidence of it.
    Adapter().PowerChangeState(DeviceState(PowerDeviceD0));
    Verifier().ClearAllocationFailures();
    EXPECT_FALSE(EngineStreams());
    EXPECT_FALSE(InterfacesSelected());
}

// Full power may restart only what the power-down stopped; with no stream connected beforehand the
// interfaces must stay unselected.
TEST_F(AdapterStreamingTest, PowerDownWhileIdleRestartsNothing) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    Adapter().PowerChangeState(DeviceState(PowerDeviceD2));
    Adapter().PowerChangeState(DeviceState(PowerDeviceD0));
    EXPECT_FALSE(InterfacesSelected());
    EXPECT_FALSE(CapturePacketsFlow());

    // A state outside D0 to D3 changes nothing: a running stream goes on.
    ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 1), STATUS_SUCCESS);
    // PowerDeviceMaximum is the end marker of the enumeration and not a real state, so it must not
    // be taken for a power-down merely because it is greater than D0.
    Adapter().PowerChangeState(DeviceState(PowerDeviceMaximum));
    EXPECT_TRUE(InterfacesSelected());
    EXPECT_TRUE(CapturePacketsFlow());
    ASSERT_EQ(Common().SetClientChannels(BusWave, 0, 0, 2, 0), STATUS_SUCCESS);
}

// Removal has to stop the engine by itself, since the wave channel is still connected when
// SurpriseRemoved() is called.
TEST_F(AdapterStreamingTest, SurpriseRemovalStopsTheStreams) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    ASSERT_EQ(Common().SetClientChannels(BusWave, 1, 0, 2, 1), STATUS_SUCCESS);
    EXPECT_EQ(Common().SurpriseRemoved(), STATUS_SUCCESS);
    EXPECT_FALSE(InterfacesSelected());
    EXPECT_FALSE(CapturePacketsFlow());
}

TEST_F(AdapterTest, PowerQueriesAndCapabilities) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    IAdapterPowerManagement& power = Adapter();
    for (DEVICE_POWER_STATE s : {PowerDeviceD0, PowerDeviceD1, PowerDeviceD2, PowerDeviceD3})
        EXPECT_EQ(power.QueryPowerChangeState(DeviceState(s)), STATUS_SUCCESS);
    EXPECT_EQ(power.QueryPowerChangeState(DeviceState(PowerDeviceUnspecified)),
              STATUS_NOT_IMPLEMENTED);
    // Zero is PowerDeviceUnspecified, so the D0 and D3 entries found below must have been written
    // by the call.
    DEVICE_CAPABILITIES caps{};
    EXPECT_EQ(power.QueryDeviceCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_EQ(caps.DeviceState[PowerSystemWorking], PowerDeviceD0);
    for (SYSTEM_POWER_STATE s : {PowerSystemSleeping1, PowerSystemSleeping2, PowerSystemSleeping3})
        EXPECT_EQ(caps.DeviceState[s], PowerDeviceD3);
}

// ---- Registrations and device requests ----------------------------------------------

TEST_F(AdapterTest, MidiPortsGetTwoCablesAndEveryRegistrationCounts) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    OuterUnknown ports[3];
    // The 9 marks a cable number that was not written: a registration without a free slot still
    // succeeds but leaves the caller's variable alone.
    ULONG cables[3] = {9, 9, 9};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Common().RegisterMidiPort(&ports[i], &cables[i]), STATUS_SUCCESS);
    EXPECT_EQ(cables[0], 0u);
    EXPECT_EQ(cables[1], 1u);
    EXPECT_EQ(cables[2], 9u); // no slot for a third
    // The third counts too: with one of three gone there is still no slot.
    Common().UnregisterMidiPort();
    ULONG cable = 9;
    // The count runs 3, 2, 3 here: after one left there were still two registrations, as many as
    // there are cables, so this one gets none.
    EXPECT_EQ(Common().RegisterMidiPort(&ports[2], &cable), STATUS_SUCCESS);
    EXPECT_EQ(cable, 9u);
    for (int i = 0; i < 3; i++)
        Common().UnregisterMidiPort();
    // All gone: the next one gets the first cable.
    EXPECT_EQ(Common().RegisterMidiPort(&ports[0], &cable), STATUS_SUCCESS);
    EXPECT_EQ(cable, 0u);
    Common().UnregisterMidiPort();

    EXPECT_EQ(Common().AddMidiInClient(), 1);
    EXPECT_EQ(Common().AddMidiInClient(), 2);
    EXPECT_EQ(Common().RemoveMidiInClient(), 1);
    // Input and output clients are counted apart: the first output client returns 1 although one
    // input client is still registered.
    EXPECT_EQ(Common().AddMidiOutClient(), 1);
    EXPECT_EQ(Common().RemoveMidiOutClient(), 0);
}

TEST_F(AdapterTest, TheDeviceIdsAreThoseOfTheDeviceDescriptor) {
    vdev::DeviceConfig config;
    // The release number is binary-coded decimal, 2.13 here, and must come back as the raw 0x0213
    // without being converted.
    config.bcdDevice = 0x0213;
    ASSERT_EQ(Start(config), STATUS_SUCCESS);
    LONG vendor = 0, product = 0, release = 0;
    ASSERT_TRUE(Common().GetUsbIds(&vendor, &product, &release));
    EXPECT_EQ(vendor, Product::UsbVendorId);
    EXPECT_EQ(product, Product::UsbProductId);
    EXPECT_EQ(release, 0x0213);
}

TEST_F(AdapterTest, FirmwareRequestsReachTheFirmwareInterfaceAsTheirTableSays) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    const USHORT fw = Device().FirmwareInterface();
    // Types 0x21 and 0xA1 are class requests out to and in from an interface. The first two rows
    // go with index 0, the rest with the firmware interface's number. Upload and download carry
    // the block number 7 as wValue and the 10 data bytes as wLength.
    const struct {
        ULONG id;
        UCHAR type;
        UCHAR request;
        USHORT value;
        USHORT index;
        USHORT length;
    } cases[] = {
        {DEVCTL_FW_VENDOR_F0, 0x21, 0xF0, 0, 0, 0},  {DEVCTL_FW_VENDOR_F1, 0x21, 0xF1, 0, 0, 0},
        {DEVCTL_FW_VENDOR_F2, 0x21, 0xF2, 0, fw, 0}, {DEVCTL_FW_VENDOR_F3, 0x21, 0xF3, 0, fw, 0},
        {DEVCTL_FW_GETSTATE, 0xA1, 5, 0, fw, 1},     {DEVCTL_FW_GETSTATUS, 0xA1, 3, 0, fw, 6},
        {DEVCTL_FW_CLRSTATUS, 0x21, 4, 0, fw, 0},    {DEVCTL_FW_ABORT, 0x21, 6, 0, fw, 0},
        {DEVCTL_FW_VENDOR_F5, 0x21, 0xF5, 0, fw, 0}, {DEVCTL_FW_VENDOR_F6, 0x21, 0xF6, 0, fw, 0},
        {DEVCTL_FW_UPLOAD, 0xA1, 2, 7, fw, 10},      {DEVCTL_FW_DNLOAD, 0x21, 1, 7, fw, 10},
        {DEVCTL_FW_DETACH, 0x21, 0, 0x2345, fw, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The log still holds the start's traffic or the previous case, and the check below
        // expects exactly one transfer.
        Wire().Clear();
        FirmwareRequest request{};
        request.Id = c.id;
        request.Detach.TimeoutMs = 0x12345; // its low 16 bits go
        // Filled in for every request, not just the transfers, so a request that picks up a field
        // it has no use for shows: GETSTATUS must still go out with value 0 and length 6, not 7
        // and 10.
        request.Transfer.BlockNumber = 7;
        request.Transfer.Length = 10;
        const NTSTATUS status = Common().SendFirmwareRequest(&request);
        ASSERT_EQ(Wire().Log().size(), 1u);
        const auto& t = Wire().Log()[0];
        EXPECT_EQ(t.setup.bmRequestType, c.type);
        EXPECT_EQ(t.setup.bRequest, c.request);
        EXPECT_EQ(t.setup.wValue, c.value);
        EXPECT_EQ(t.setup.wIndex, c.index);
        EXPECT_EQ(t.setup.wLength, c.length);

        if (c.id == DEVCTL_FW_GETSTATUS) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(t.data.size(), 6u);
            EXPECT_EQ(request.Status.Status, t.data[0]);
            // The poll timeout is three bytes, lowest first, so bytes 0x10, 0x27, 0x00 make 0x2710
            // = 10000.
            EXPECT_EQ(request.Status.PollTimeout,
                      ULONG(t.data[1] | t.data[2] << 8 | t.data[3] << 16));
            EXPECT_EQ(request.Status.State, t.data[4]);
            EXPECT_EQ(request.Status.StringIndex, t.data[5]);
        }
        if (c.id == DEVCTL_FW_GETSTATE) {
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(t.data.size(), 1u);
            // The single state byte is returned in two places, the State field and the first data
            // byte, and both have to agree with the wire.
            EXPECT_EQ(request.Transfer.State, t.data[0]);
            EXPECT_EQ(request.Transfer.Data[0], t.data[0]);
        }
    }
}

TEST_F(AdapterTest, FirmwareDataAboveTheBlocksRoomIsRefusedBeforeAnythingIsSent) {
    ASSERT_EQ(Start(), STATUS_SUCCESS);
    for (ULONG id : {ULONG(DEVCTL_FW_DNLOAD), ULONG(DEVCTL_FW_UPLOAD)}) {
        Wire().Clear();
        FirmwareRequest request{};
        request.Id = id;
        // One byte more than the request block can hold. The length must be checked before the
        // transfer, because an upload of that size would write past the end of the block and a
        // download would read past it.
        request.Transfer.Length = FIRMWARE_REQUEST_DATA_BYTES + 1;
        EXPECT_EQ(Common().SendFirmwareRequest(&request), STATUS_INVALID_PARAMETER);
        // The wire log was cleared at the top of the loop, so an empty log proves that the refusal
        // came before a request was sent.
        EXPECT_TRUE(Wire().Log().empty());
    }
}

} // namespace
