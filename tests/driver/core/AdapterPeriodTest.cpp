// The period mixer: every routing switch, cross routes, saturation, loopbacks,
// meters, the wave streams' period calls and the ASIO clients' side of a period.
#include "driver/core/AdapterFixture.h"

#include <climits>
#include <initializer_list>

namespace {

constexpr ULONG kFrames = 256; // the default period
// Slots are spaced by the largest period a client may use, not by the current one, so a slot's
// address does not depend on kFrames. With 256 frames, just the start of each slot is in use.
constexpr ULONG kSlotBytes = AsioClientList::LARGEST_PERIOD_FRAMES * sizeof(LONG);

// Distinct bits, so that every sum tells which sources went into it.
constexpr LONG kIn1 = 1, kIn2 = 2;
// Indexed by channel. With every route on, channel 0 sums to 1 + 2 + 4 + 16 = 23 and channel 1 to
// 1 + 2 + 8 + 32 = 43, so a missing or doubled source shows in the result.
constexpr LONG kWaveOut[2] = {4, 8};
constexpr LONG kAsioOut[2] = {16, 32};

using Switch = ULONG MixerSettings::*;

// Drives the mixer by hand, with one running ASIO client. The usual pattern is to read the current
// half, put known samples into the sources of that half with Feed, call ProcessPeriod and then
// look at the buses of the same half. The half must be read first, because ProcessPeriod moves the
// adapter on to the other one.
class AdapterPeriodTest : public AdapterTest {
protected:
    void SetUp() override {
        ASSERT_EQ(Start(), STATUS_SUCCESS);
        // A wave render and a wave capture stream run. Connected buses keep the
        // engine from starting when the ASIO client runs: this test drives the
        // periods itself.
        SetWave(BusPlayback, 1);
        SetWave(BusCapture, 1);
        Register(host_, "host");
        Run(host_);
        SetSwitches({});
    }

    // Marks the wave bus as connected directly through the probe; no wave stream object stands
    // behind it. The mixer sees the same state as with a running stream.
    void SetWave(ULONG direction, LONG connected) {
        for (ULONG c = 0; c < BUS_CHANNELS; c++)
            AdapterVdaProbe::Bus(Adapter(), direction, BusWave, c).connected = connected;
    }

    // Output channel c, half h at slot 2c + h of the region; inputs after them.
    static ULONGLONG Slot(const AsioHost& host, ULONG direction, ULONG c, ULONG h) {
        // Direction 0 is the client's output and 1 its input, four slots each. Input channel 1,
        // half 0 is slot 4 + 2 + 0 = 6. Valid once Register has set host.user.
        return host.user + (direction * 4 + c * 2 + h) * kSlotBytes;
    }
    static LONG* ClientSamples(const AsioHost& host, ULONG direction, ULONG c, ULONG h) {
        return reinterpret_cast<LONG*>(Slot(host, direction, c, h));
    }

    // Hands over the addresses of all eight slots before the client is set running. The calls are
    // made inside the host's process, where those addresses are mapped.
    void Run(AsioHost& host) {
        sim::ProcessScope scope(host.process);
        for (ULONG d = 0; d < 2; d++)
            for (ULONG c = 0; c < 2; c++)
                for (ULONG h = 0; h < 2; h++)
                    ASSERT_EQ(Common().SetAsioClientChannel(&host.file, d == 0 ? 0 : 1, c, h, 1,
                                                            Slot(host, d, c, h)),
                              STATUS_SUCCESS);
        // The last argument is the run state: 1 runs the client, 0 stops it.
        ASSERT_EQ(Common().RunAsioClient(&host.file, 3, 3, 1), STATUS_SUCCESS);
        // A running engine could process periods of its own and move the current half between a
        // test's Feed and its checks.
        ASSERT_NE(Device().AlternateSetting(CAPTURE_INTERFACE), STREAMING_SETTING_ACTIVE)
            << "the engine stays stopped";
    }

    // Replaces the whole set of routes rather than adding to it. The current settings are copied
    // first, so that mixer fields other than the ten switches go back unchanged.
    void SetSwitches(std::initializer_list<Switch> on) {
        MixerSettings m{};
        Common().CopyMixer(&m);
        for (Switch s :
             {&MixerSettings::in1ToWave, &MixerSettings::in2ToWave, &MixerSettings::inCrossToWave,
              &MixerSettings::waveOutToWave, &MixerSettings::asioOutToWave,
              &MixerSettings::in1ToAsio, &MixerSettings::in2ToAsio, &MixerSettings::inCrossToAsio,
              &MixerSettings::waveOutToAsio, &MixerSettings::asioOutToAsio})
            m.*s = 0;
        for (Switch s : on)
            m.*s = 7; // any nonzero value is on
        Common().ApplyMixer(&m);
    }

    // The channel is passed by value but refers to the bus's own buffer. Consecutive samples of a
    // channel lie stride elements apart, and what lies between them is left alone.
    static void Fill(Channel channel, LONG value) {
        for (ULONG i = 0; i < kFrames; i++)
            channel.samples[i * channel.stride] = value;
    }
    // Both halves get the same value, so a test need not know which half the client is at; that
    // position is separate from the adapter's current half.
    static void FillClient(const AsioHost& host, ULONG c, LONG value) {
        for (ULONG h = 0; h < 2; h++)
            for (ULONG i = 0; i < kFrames; i++)
                ClientSamples(host, 0, c, h)[i] = value;
    }

    // The value every sample of the half holds; INT_MIN + 1 when they differ.
    static LONG Uniform(Channel channel) {
        // INT_MIN itself cannot mark a mismatch, since the saturation tests expect it as a real
        // sample value. INT_MIN + 1 is not expected anywhere.
        for (ULONG i = 1; i < kFrames; i++)
            if (channel.samples[i * channel.stride] != channel.samples[0])
                return INT_MIN + 1;
        return channel.samples[0];
    }

    Channel Half(ULONG direction, ULONG kind, ULONG c, ULONG h) {
        return AdapterVdaProbe::Bus(Adapter(), direction, kind, c).halves[h];
    }

    // Sets the sources of half h: device inputs, wave playback, ASIO output.
    void Feed(ULONG h, LONG in1, LONG in2) {
        // Device inputs and wave playback are written in half h alone, so h must be the half the
        // next period routes. The client's region is refilled in both halves, which overwrites
        // anything a test put there before.
        Fill(Half(BusCapture, BusDevice, 0, h), in1);
        Fill(Half(BusCapture, BusDevice, 1, h), in2);
        for (ULONG c = 0; c < 2; c++) {
            Fill(Half(BusPlayback, BusWave, c, h), kWaveOut[c]);
            FillClient(host_, c, kAsioOut[c]);
        }
    }

    AsioHost host_;
};

// The cases run one after another on the same adapter, so the halves alternate, and a case
// expecting silence also shows that nothing remains from the one before.
TEST_F(AdapterPeriodTest, TheRoutingSwitchesChooseWhatReachesEachDestination) {
    using M = MixerSettings;
    // A capture peak belongs to an input, not to a destination: with both inputs crossed to wave,
    // each destination holds 1 + 2 = 3 while the peaks stay 1 and 2. An input routed nowhere
    // counts 0. The cross switch alone routes nothing; it only spreads inputs that are switched
    // on.
    const struct {
        const char* name;
        std::initializer_list<Switch> on;
        bool waveCapture; // a wave capture stream runs
        LONG waveIn[2];
        LONG asioIn[2];
        LONG capturePeaks[2];
    } cases[] = {
        {"nothing routed", {}, true, {0, 0}, {0, 0}, {0, 0}},
        {"in 1 to wave", {&M::in1ToWave}, true, {kIn1, 0}, {0, 0}, {kIn1, 0}},
        {"in 2 to wave", {&M::in2ToWave}, true, {0, kIn2}, {0, 0}, {0, kIn2}},
        {"both to wave, crossed",
         {&M::in1ToWave, &M::in2ToWave, &M::inCrossToWave},
         true,
         {kIn1 + kIn2, kIn1 + kIn2},
         {0, 0},
         {kIn1, kIn2}},
        {"in 1 to wave, crossed",
         {&M::in1ToWave, &M::inCrossToWave},
         true,
         {kIn1, kIn1},
         {0, 0},
         {kIn1, 0}},
        {"cross to wave alone", {&M::inCrossToWave}, true, {0, 0}, {0, 0}, {0, 0}},
        {"in 1 to ASIO", {&M::in1ToAsio}, true, {0, 0}, {kIn1, 0}, {kIn1, 0}},
        {"in 2 to ASIO, crossed",
         {&M::in2ToAsio, &M::inCrossToAsio},
         true,
         {0, 0},
         {kIn2, kIn2},
         {0, kIn2}},
        {"cross to ASIO alone", {&M::inCrossToAsio}, true, {0, 0}, {0, 0}, {0, 0}},
        {"wave out to wave", {&M::waveOutToWave}, true, {kWaveOut[0], kWaveOut[1]}, {0, 0}, {0, 0}},
        {"wave out to ASIO", {&M::waveOutToAsio}, true, {0, 0}, {kWaveOut[0], kWaveOut[1]}, {0, 0}},
        {"ASIO out to wave", {&M::asioOutToWave}, true, {kAsioOut[0], kAsioOut[1]}, {0, 0}, {0, 0}},
        {"ASIO out to ASIO", {&M::asioOutToAsio}, true, {0, 0}, {kAsioOut[0], kAsioOut[1]}, {0, 0}},
        {"all ten",
         {&M::in1ToWave, &M::in2ToWave, &M::inCrossToWave, &M::waveOutToWave, &M::asioOutToWave,
          &M::in1ToAsio, &M::in2ToAsio, &M::inCrossToAsio, &M::waveOutToAsio, &M::asioOutToAsio},
         true,
         {kIn1 + kIn2 + kWaveOut[0] + kAsioOut[0], kIn1 + kIn2 + kWaveOut[1] + kAsioOut[1]},
         {kIn1 + kIn2 + kWaveOut[0] + kAsioOut[0], kIn1 + kIn2 + kWaveOut[1] + kAsioOut[1]},
         {kIn1, kIn2}},
        // Routes into a wave capture that is not running are not carried out:
        // their peaks count 0.
        {"in 1 to wave, no capture stream", {&M::in1ToWave}, false, {0, 0}, {0, 0}, {0, 0}},
        {"in 1 to wave and ASIO, no capture stream",
         {&M::in1ToWave, &M::in1ToAsio},
         false,
         {0, 0},
         {kIn1, 0},
         {kIn1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetSwitches(c.on);
        // Set in each case, because the last ones disconnect the wave capture bus.
        SetWave(BusCapture, c.waveCapture);
        const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
        Feed(h, kIn1, kIn2);
        // The return value is the half that becomes current: 1 after half 0, 0 after half 1.
        EXPECT_EQ(Common().ProcessPeriod(0), 1 - h);

        for (ULONG ch = 0; ch < 2; ch++) {
            SCOPED_TRACE(testing::Message() << "channel " << ch);
            if (c.waveCapture) {
                EXPECT_EQ(Uniform(Half(BusCapture, BusWave, ch, h)), c.waveIn[ch]);
            }
            EXPECT_EQ(Uniform(Half(BusCapture, BusAsio, ch, h)), c.asioIn[ch]);
            // The device outputs carry the wave playback and the ASIO mix whatever the switches.
            EXPECT_EQ(Uniform(Half(BusPlayback, BusDevice, ch, h)), kWaveOut[ch] + kAsioOut[ch]);
            EXPECT_EQ(AdapterVdaProbe::CapturePeak(Adapter(), ch), c.capturePeaks[ch]);
            // The meter does not show the sum: channel 0 of the device output holds 4 + 16 = 20,
            // but its peak is the 16 of the ASIO mix.
            EXPECT_EQ(AdapterVdaProbe::OutputPeak(Adapter(), ch), kAsioOut[ch]);
            // The client's next half (it is at half 0) holds the ASIO capture bus.
            EXPECT_EQ(ClientSamples(host_, 1, ch, 1)[0], c.asioIn[ch]);
        }
    }
}

// Without saturation, INT_MAX - 5 plus 10 would wrap to INT_MIN + 4, and INT_MIN + 5 minus 10 to
// INT_MAX - 4. The crossed switches bring the same sum to both wave channels, and the last case
// shows that a sum within range is left exact.
TEST_F(AdapterPeriodTest, RoutesSumSaturatingAtBothEnds) {
    SetSwitches(
        {&MixerSettings::in1ToWave, &MixerSettings::in2ToWave, &MixerSettings::inCrossToWave});
    const struct {
        LONG in1, in2, sum;
    } cases[] = {
        {INT_MAX, INT_MAX, INT_MAX},
        {INT_MAX - 5, 10, INT_MAX},
        {INT_MIN, INT_MIN, INT_MIN},
        {INT_MIN + 5, -10, INT_MIN},
        {-7, 3, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in1 << " + " << c.in2);
        const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
        Feed(h, c.in1, c.in2);
        Common().ProcessPeriod(0);
        EXPECT_EQ(Uniform(Half(BusCapture, BusWave, 0, h)), c.sum);
        EXPECT_EQ(Uniform(Half(BusCapture, BusWave, 1, h)), c.sum);
    }
}

TEST_F(AdapterPeriodTest, TwoAsioClientsAtFullScaleSaturateTheDeviceOutput) {
    AsioHost second;
    Register(second, "second");
    Run(second);
    // Feed still writes the wave samples, but a disconnected bus stays out of the mix. Otherwise
    // its 4 could turn the expected INT_MIN into INT_MIN + 4.
    SetWave(BusPlayback, 0);
    for (LONG full : {INT_MAX, INT_MIN}) {
        SCOPED_TRACE(full);
        const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
        Feed(h, 0, 0);
        // Must follow Feed, which writes 16 into this client's channel 0. Two clients at INT_MAX
        // would wrap to -2 without saturation, and two at INT_MIN to 0.
        FillClient(host_, 0, full);
        FillClient(second, 0, full);
        Common().ProcessPeriod(0);
        EXPECT_EQ(Uniform(Half(BusPlayback, BusDevice, 0, h)), full);
    }
}

TEST_F(AdapterPeriodTest, EachPeriodCallsCaptureThenRenderAndWakesTheClients) {
    std::vector<std::pair<ULONG, ULONG>> calls;
    // Logs each call as a pair of direction and half. The objects live on the stack, so the
    // reference counting is a stub and Release never deletes.
    struct Client : IPeriodClient {
        Client(std::vector<std::pair<ULONG, ULONG>>* log, ULONG direction)
            : log(log), direction(direction) {}
        STDMETHODIMP QueryInterface(REFIID, PVOID*) override { return STATUS_INVALID_PARAMETER; }
        STDMETHODIMP_(ULONG) AddRef() override { return 1; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
        STDMETHODIMP OnPeriod(ULONG half) override {
            log->push_back({direction, half});
            return STATUS_SUCCESS;
        }
        std::vector<std::pair<ULONG, ULONG>>* log;
        ULONG direction;
    } render(&calls, 0), capture(&calls, 1);
    Common().RegisterPeriodClient(0, &render);
    Common().RegisterPeriodClient(1, &capture);

    // Fixes the starting half, since the expected log names exact halves.
    AdapterVdaProbe::CurrentHalf(Adapter()) = 0;
    EXPECT_EQ(Common().ProcessPeriod(0), 1u);
    {
        sim::ProcessScope scope(host_.process);
        // A zero timeout makes the wait return at once, so success means the period had already
        // signalled the event. The handle is valid only in the host's process, hence the scope.
        LARGE_INTEGER now{};
        EXPECT_EQ(sim::SysWaitForSingleObject(host_.event, &now), STATUS_SUCCESS);
    }
    EXPECT_EQ(Common().ProcessPeriod(0), 0u);
    // Capture takes the half just routed; render fills the one the next period routes.
    const std::vector<std::pair<ULONG, ULONG>> expected = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    EXPECT_EQ(calls, expected);
    // The clients are locals and the adapter lives until TearDown, so it must not keep pointers to
    // them.
    Common().RegisterPeriodClient(0, nullptr);
    Common().RegisterPeriodClient(1, nullptr);
}

TEST_F(AdapterPeriodTest, TheEngineSeesTheDeviceHalvesOfTheCurrentPeriod) {
    for (ULONG h = 0; h < 2; h++) {
        AdapterVdaProbe::CurrentHalf(Adapter()) = h;
        EXPECT_EQ(Common().GetPeriodBuffer(BusPlayback, 0),
                  PVOID(Half(BusPlayback, BusDevice, 0, h).samples));
        EXPECT_EQ(Common().GetPeriodBuffer(BusCapture, 0),
                  PVOID(Half(BusCapture, BusDevice, 0, h).samples));
    }
    // Only directions 0 and 1 exist; another one gives null.
    EXPECT_EQ(Common().GetPeriodBuffer(2, 0), nullptr);
}

TEST_F(AdapterPeriodTest, TheStatusShowsTheLatestPeaksOnce) {
    SetSwitches({&MixerSettings::in1ToWave, &MixerSettings::waveOutToWave});
    const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
    // Input 1 is negative to show that peaks are magnitudes: -300 reads as 300. Input 2 holds 5
    // but is not routed, so its peak stays 0.
    Feed(h, -300, 5);
    Common().ProcessPeriod(0);

    DeviceStatus status{};
    // A marker in a reserved field, checked below: ReadStatus must leave it as the caller had it.
    status.reserved24[1] = 0xABCD;
    Common().ReadStatus(&status);
    EXPECT_EQ(status.sampleRate, 44100u);
    EXPECT_EQ(status.latency, 6u);
    EXPECT_EQ(status.capturePeak1, 300u);
    EXPECT_EQ(status.capturePeak2, 0u);
    EXPECT_EQ(status.playbackPeak1, ULONG(kAsioOut[0]));
    EXPECT_EQ(status.playbackPeak2, ULONG(kAsioOut[1]));
    // Switches are reported with the value they were set to, not reduced to 1.
    EXPECT_EQ(status.waveOutToWave, 7u);
    EXPECT_EQ(status.reserved24[1], 0xABCDu);

    // No period runs between the two reads, so the peaks are 0 because the first read took them.
    Common().ReadStatus(&status);
    EXPECT_EQ(status.capturePeak1, 0u);
    EXPECT_EQ(status.playbackPeak1, 0u);
}

TEST_F(AdapterPeriodTest, AnOutputPushGoesToTheDeviceHalfOfTheCurrentPeriod) {
    AdapterVdaProbe::CurrentHalf(Adapter()) = 0;
    Common().ResetMixCounts(0, 0);
    // Cleared so that the 77 found later can only come from the push.
    Fill(Half(BusPlayback, BusDevice, 0, 0), 0);
    for (ULONG i = 0; i < kFrames; i++) {
        ClientSamples(host_, 0, 0, 1)[i] = 77;
        ClientSamples(host_, 0, 1, 1)[i] = -78;
    }
    // The 1 names the client's half, where the samples were just written. They arrive in device
    // half 0, the adapter's current one: the two positions are independent.
    EXPECT_EQ(Common().PushAsioOutput(&host_.file, 1), STATUS_SUCCESS);
    EXPECT_EQ(Uniform(Half(BusPlayback, BusDevice, 0, 0)), 77);
    EXPECT_EQ(Uniform(Half(BusPlayback, BusDevice, 1, 0)), -78);
    EXPECT_EQ(AdapterVdaProbe::OutputPeak(Adapter(), 1), 78);
}

// The push writes the halves the period writes: it takes the period's lock,
// which a holder taking it again shows.
TEST_F(AdapterPeriodTest, AnOutputPushTakesThePeriodsLock) {
    Common().AcquirePeriodLock();
    // Announced before the push, as the recursion is reported during the call. The simulated
    // kernel then carries on, where a real spin lock would hang.
    ExpectViolation(sim::ViolationKind::SpinLockRecursion);
    EXPECT_EQ(Common().PushAsioOutput(&host_.file, 1), STATUS_SUCCESS);
    ASSERT_EQ(Violations().size(), 1u);
    // The push's release let go of the lock this test held.
    KeLowerIrql(PASSIVE_LEVEL);
}

// A client that stops leaves the ASIO mix silent in both halves, period after
// period, until it runs again.
TEST_F(AdapterPeriodTest, AStoppedClientLeavesTheAsioMixSilentUntilItRunsAgain) {
    SetSwitches({&MixerSettings::asioOutToWave});
    // The order matters: each step starts from the state the previous one left.
    const struct {
        const char* name;
        ULONG run; // the client's run state before the periods
        LONG asio[2];
    } steps[] = {
        {"running", 1, {kAsioOut[0], kAsioOut[1]}},
        {"stopped", 0, {0, 0}},
        {"still stopped", 0, {0, 0}},
        {"running again", 1, {kAsioOut[0], kAsioOut[1]}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        {
            sim::ProcessScope scope(host_.process);
            ASSERT_EQ(Common().RunAsioClient(&host_.file, 3, 3, step.run), STATUS_SUCCESS);
        }
        // Two periods cover both halves, so old samples left in either one would be found.
        for (ULONG period = 0; period < 2; period++) {
            const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
            // Also refills the stopped client's region with 16 and 32, so the silence cannot come
            // from empty buffers.
            Feed(h, kIn1, kIn2);
            Common().ProcessPeriod(0);
            for (ULONG ch = 0; ch < 2; ch++) {
                SCOPED_TRACE(testing::Message() << "half " << h << ", channel " << ch);
                EXPECT_EQ(Uniform(Half(BusCapture, BusWave, ch, h)), step.asio[ch]);
                EXPECT_EQ(Uniform(Half(BusPlayback, BusDevice, ch, h)),
                          kWaveOut[ch] + step.asio[ch]);
                // With the ASIO mix silent the meter falls back to the wave playback, 4 and 8.
                EXPECT_EQ(AdapterVdaProbe::OutputPeak(Adapter(), ch),
                          step.asio[ch] ? step.asio[ch] : kWaveOut[ch]);
            }
        }
    }
}

TEST_F(AdapterPeriodTest, TheLastClientLeavingDisconnectsTheAsioMix) {
    SetSwitches({&MixerSettings::in1ToAsio});
    Unregister(host_);
    for (ULONG d = 0; d < 2; d++)
        for (ULONG c = 0; c < 2; c++)
            EXPECT_EQ(AdapterVdaProbe::Bus(Adapter(), d, BusAsio, c).connected, 0);
    const ULONG h = AdapterVdaProbe::CurrentHalf(Adapter());
    // Filled directly instead of through Feed, which would also write into the shared region this
    // client has given up.
    Fill(Half(BusCapture, BusDevice, 0, h), kIn1);
    Common().ProcessPeriod(0);
    // The switch is still on and the input holds a sample, but a route into a disconnected bus is
    // not carried out and so counts no peak.
    EXPECT_EQ(AdapterVdaProbe::CapturePeak(Adapter(), 0), 0);
}

} // namespace
