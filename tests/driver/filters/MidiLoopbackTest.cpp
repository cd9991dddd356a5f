// MIDI through the "Midi" filter of a driver that the machine has loaded: a
// DirectMusic client writes to the render pin, the device's MIDI OUT jack is
// cabled to its MIDI IN jack, and a second client collects what the capture
// pin delivers.
#include "support/DriverMachine.h"

#include <dmusicks.h>
#include <dmusprop.h>
#include <sim/MidiClient.h>

#include <memory>
#include <vector>

namespace {

// Pin numbers that Open hands to the filter. Either render pin feeds the cable, so a test may
// choose one, while pin 4 is where the bytes come back.
constexpr ULONG RENDER_PIN = 0;
constexpr ULONG DMUSIC_RENDER_PIN = 1;
constexpr ULONG CAPTURE_PIN = 4;

using Bytes = std::vector<uint8_t>;

// Each test plugs in this configuration, because without the cable nothing written to a render pin
// would reach the capture pin.
vdev::DeviceConfig CabledDevice() {
    vdev::DeviceConfig config;
    config.midiLoopback = true;
    return config;
}

class MidiLoopbackTest : public DriverMachineTest {
protected:
    // Opens a pin and checks the status in the same step. A test that wants a refusal passes its
    // code as `expected` and gets a null client back. A mismatch is only recorded and does not
    // stop the test, so callers check the pointer before using it.
    std::unique_ptr<sim::MidiClient> Open(ULONG pin, NTSTATUS expected = STATUS_SUCCESS) {
        // Starts as a failure so that an open which never stored a status cannot pass for a
        // success.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        auto client = sim::MidiClient::Open(FilterLink(KSCATEGORY_AUDIO, u"Midi"), pin,
                                            KSDATAFORMAT_SUBTYPE_MIDI, &status);
        EXPECT_EQ(status, expected) << "pin " << pin;
        return client;
    }
    LONGLONG Now() { return LONGLONG(KeQueryInterruptTime()); }

    // A running capture pin and a running render pin.
    struct Pair {
        std::unique_ptr<sim::MidiClient> capture, render;
    };
    // Capture is opened and set running before render, so the capture pin is already listening
    // when the first byte can come back. If either open fails neither pin is started, and the
    // caller's ASSERT on both pointers ends the test.
    Pair OpenRunning(ULONG renderPin) {
        Pair p{Open(CAPTURE_PIN), Open(renderPin)};
        EXPECT_TRUE(p.capture && p.render);
        if (p.capture && p.render) {
            EXPECT_EQ(p.capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            EXPECT_EQ(p.render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        }
        return p;
    }

    // Every byte the capture client received, in order.
    static Bytes Collect(sim::MidiClient& capture, std::vector<LONGLONG>* times = nullptr) {
        Bytes bytes;
        // Taking the events also removes them from the client, so a second call returns only what
        // arrived since the first. `times` gets one entry per event, not per byte.
        for (const auto& event : capture.TakeEvents()) {
            bytes.insert(bytes.end(), event.bytes.begin(), event.bytes.end());
            if (times)
                times->push_back(event.time);
        }
        return bytes;
    }
};

TEST_F(MidiLoopbackTest, NotesSysExAndRealTimeComeBackInOrder) {
    Plug(CabledDevice());
    Run([&] {
        auto [capture, render] = OpenRunning(DMUSIC_RENDER_PIN);
        ASSERT_TRUE(capture && render);
        const Bytes note = {0x90, 0x3C, 0x64};
        // The message is 22 bytes long: 0xF0, the data bytes 0 to 19, and 0xF7. All data bytes
        // stay below 0x80, as SysEx data must.
        Bytes sysex = {0xF0};
        for (uint8_t i = 0; i < 20; ++i)
            sysex.push_back(i);
        sysex.push_back(0xF7);
        const Bytes clock = {0xF8};
        const LONGLONG start = Now();
        // Times are in 100 ns units, so the SysEx is due 1 ms after the note and the clock byte 2
        // ms after it.
        ASSERT_TRUE(render->Write(note.data(), note.size(), start));
        ASSERT_TRUE(render->Write(sysex.data(), sysex.size(), start + 10000));
        ASSERT_TRUE(render->Write(clock.data(), clock.size(), start + 20000));
        // The 26 bytes need about 8.3 ms at 320 µs each, so 50 ms leaves ample room for the whole
        // trip.
        Machine().Clock().RunFor(50 * sim::kMillisecond);
        EXPECT_EQ(render->WritesPending(), 0u);

        Bytes expected = note;
        expected.insert(expected.end(), sysex.begin(), sysex.end());
        expected.push_back(0xF8);
        std::vector<LONGLONG> times;
        EXPECT_EQ(Collect(*capture, &times), expected);
        ASSERT_FALSE(times.empty());
        // The note is back after its three bytes on the cable, a few polls on.
        EXPECT_GE(times.front() - start, 3 * 3200);
        // At 31250 baud a byte of ten bits takes 320 µs, or 3200 units. Three bytes make 9600
        // units (0.96 ms), and the upper bound of 39600 units allows 3 ms more for polling.
        EXPECT_LT(times.front() - start, 3 * 3200 + 30000);
        EXPECT_EQ(render->EventsOut(), 0u) << "every render event went back to the pool";
        EXPECT_EQ(capture->EventsOut(), 0u);
    });
}

TEST_F(MidiLoopbackTest, CaptureWithADryAllocatorLosesNoPacket) {
    Plug(CabledDevice());
    Run([&] {
        auto [capture, render] = OpenRunning(RENDER_PIN);
        ASSERT_TRUE(capture && render);
        capture->LimitEvents(0); // every packet that arrives finds the pool dry
        Bytes sent;
        for (uint8_t n = 0; n < 12; ++n) {
            // The channel and the key both change with n, from 0x90 0x00 to 0x9B 0x0B, so a lost,
            // doubled or swapped note shows up in the comparison.
            const Bytes note = {uint8_t(0x90 | (n & 0x0F)), n, 0x40};
            sent.insert(sent.end(), note.begin(), note.end());
            ASSERT_TRUE(render->Write(note.data(), note.size(), Now()));
        }
        Machine().Clock().RunFor(30 * sim::kMillisecond);
        EXPECT_TRUE(Collect(*capture).empty());
        EXPECT_GT(capture->AllocatorRefusals(), 0u);

        // Nothing more is written from here on. What Collect returns next can only be the 36 bytes
        // held back while the pool was dry, and they must still be in order.
        capture->LimitEvents(2); // a trickle: the stream comes back for the rest
        Machine().Clock().RunFor(30 * sim::kMillisecond);
        EXPECT_EQ(Collect(*capture), sent);
    });
}

TEST_F(MidiLoopbackTest, SynthPropertiesOnThePin) {
    Plug(CabledDevice());
    Run([&] {
        auto render = Open(DMUSIC_RENDER_PIN);
        ASSERT_TRUE(render);
        ULONG_PTR info = 0;
        // A call without a buffer asks for the size: the status is an overflow and `info` carries
        // the number of bytes to provide.
        EXPECT_EQ(render->NodeProperty(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS,
                                       KSPROPERTY_TYPE_GET, nullptr, 0, nullptr, 0, &info),
                  STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(info, sizeof(SYNTHCAPS));
        SYNTHCAPS caps{};
        ASSERT_EQ(render->NodeProperty(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CAPS,
                                       KSPROPERTY_TYPE_GET, nullptr, 0, &caps, sizeof(caps), &info),
                  STATUS_SUCCESS);
        EXPECT_TRUE(IsEqualGUID(caps.Guid, CLSID_MiniportDriverDMusUARTCapture));
        EXPECT_EQ(caps.Flags, ULONG(SYNTH_PC_EXTERNAL));
        EXPECT_EQ(caps.MaxChannelGroups, 1u);
        EXPECT_EQ(std::u16string(caps.Description), u"DMusic MPU-401 In [000]");

        // Asks for 32 voices and 4 channel groups. The answer marks only the channel groups as
        // valid and cuts them to 1, while the voice count comes back as it was sent.
        SYNTH_PORTPARAMS params{SYNTH_PORTPARAMS_CHANNELGROUPS | 0x1, 32, 4, 2, 44100, 0, 0};
        SYNTH_PORTPARAMS answer{};
        EXPECT_EQ(render->NodeProperty(1, KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS,
                                       KSPROPERTY_TYPE_GET, &params, 20, &answer, sizeof(answer)),
                  STATUS_INVALID_PARAMETER)
            << "an instance shorter than the parameters is refused";
        ASSERT_EQ(render->NodeProperty(1, KSPROPSETID_Synth, KSPROPERTY_SYNTH_PORTPARAMETERS,
                                       KSPROPERTY_TYPE_GET, &params, sizeof(params), &answer,
                                       sizeof(answer)),
                  STATUS_SUCCESS);
        EXPECT_EQ(answer.ValidParams, ULONG(SYNTH_PORTPARAMS_CHANNELGROUPS));
        EXPECT_EQ(answer.ChannelGroups, 1u);
        EXPECT_EQ(answer.Voices, 32u);

        LONGLONG clock = 0;
        ASSERT_EQ(render->NodeProperty(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_LATENCYCLOCK,
                                       KSPROPERTY_TYPE_GET, nullptr, 0, &clock, sizeof(clock)),
                  STATUS_SUCCESS);
        // Exact equality works because simulated time does not advance between the property call
        // and Now().
        EXPECT_EQ(clock, Now());
        ULONG flags = 0;
        ASSERT_EQ(render->NodeProperty(0, KSPROPSETID_Synth, KSPROPERTY_SYNTH_CHANNELGROUPS,
                                       KSPROPERTY_TYPE_BASICSUPPORT, nullptr, 0, &flags,
                                       sizeof(flags)),
                  STATUS_SUCCESS);
        EXPECT_EQ(flags,
                  ULONG(KSPROPERTY_TYPE_BASICSUPPORT | KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET));
    });
}

TEST_F(MidiLoopbackTest, BridgePinsTakeNoClientAndOneRenderPinAtATime) {
    Plug(CabledDevice());
    Run([&] {
        EXPECT_FALSE(Open(2, STATUS_INVALID_DEVICE_REQUEST));
        auto render = Open(RENDER_PIN);
        // The first client is still held in `render`, so the pin is taken. The status differs from
        // that of a bridge pin, which refuses even its first client.
        EXPECT_FALSE(Open(RENDER_PIN, STATUS_UNSUCCESSFUL));
    });
}

TEST_F(MidiLoopbackTest, SleepAndWakeWithMidiOpenReopensTheTransport) {
    Plug(CabledDevice());
    Run([&] {
        auto [capture, render] = OpenRunning(RENDER_PIN);
        ASSERT_TRUE(capture && render);
        const Bytes first = {0x90, 1, 2};
        ASSERT_TRUE(render->Write(first.data(), first.size(), Now()));
        Machine().Clock().RunFor(10 * sim::kMillisecond);
        EXPECT_EQ(Collect(*capture), first);

        ASSERT_EQ(Machine().Pnp().Sleep(*Device().Pnp()), STATUS_SUCCESS);
        // The count before the write is the baseline: the device has already received the first
        // note by now.
        const size_t atSleep = Hardware().MidiReceived().size();
        const Bytes asleep = {0x80, 1, 0};
        // The write is accepted although the device sleeps. Its bytes must wait in the driver
        // until the wake.
        ASSERT_TRUE(render->Write(asleep.data(), asleep.size(), Now()));
        Machine().Clock().RunFor(20 * sim::kMillisecond);
        EXPECT_EQ(Hardware().MidiReceived().size(), atSleep) << "nothing leaves while asleep";

        ASSERT_EQ(Machine().Pnp().Wake(*Device().Pnp()), STATUS_SUCCESS);
        Machine().Clock().RunFor(20 * sim::kMillisecond);
        EXPECT_EQ(Collect(*capture), asleep) << "what waited goes out after the wake";
    });
}

TEST_F(MidiLoopbackTest, SurpriseRemovalWhileStreamingLeavesNothingBehind) {
    Plug(CabledDevice());
    Run([&] {
        auto [capture, render] = OpenRunning(RENDER_PIN);
        ASSERT_TRUE(capture && render);
        // One status byte followed by eight data bytes, which running status reads as four notes.
        const Bytes notes = {0x90, 1, 2, 3, 4, 5, 6, 7, 8};
        // The writes are due at 0, 2, 4 and so on up to 38 ms. The removal comes at 15 ms, so
        // those from 16 ms on are still waiting when the device disappears.
        for (int i = 0; i < 20; ++i)
            render->Write(notes.data(), notes.size(), Now() + i * 20000);
        Machine().Clock().RunFor(15 * sim::kMillisecond);

        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        Machine().Clock().RunFor(50 * sim::kMillisecond);
        // The clients are closed only now, 50 ms after the removal, so the driver also has to
        // handle closes that come after its device is gone.
        render.reset();
        capture.reset();
    });
    // The unload's pool check (the verifier fails the test on a leak) has run.
    EXPECT_EQ(Device().Pnp()->State(), sim::PnpState::Removed);
    // With its only device removed and both clients closed, the driver must have been unloaded as
    // well.
    EXPECT_EQ(Machine().Pnp().LoadedDriver(Product::ServiceName), nullptr);
}

} // namespace
