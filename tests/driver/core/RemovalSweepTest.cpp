// The device pulled out at every point where the driver meets it. One run of
// a script does what the audio stack, a MIDI application and an ASIO host do
// with the device: the start, opening the wave and MIDI pins, running and
// streaming, a sleep and a wake while streaming, stopping, closing, then an
// ASIO host's registration, mapping, run and stop. The device is unplugged
// as the run's n-th URB reaches the bus (just before it, or with it in
// flight), for n = 1, 2, ... until a run completes without meeting it, so
// every request the driver sends is covered however the driver changes.
//
// For each n: the step that met the unplug returns with a status (the
// verifier and the machine's deadlock check catch a crash or a hang, and
// no step may take long); the PnP manager's surprise removal follows, the
// clients close their handles as the stacks do when a device goes, and the
// device is removed and its driver unloaded with the verifier's leak check;
// the device plugged in again starts and streams bit-exactly, MIDI included.
#include "support/WaveLoopback.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <dmusicks.h>
#include <sim/MidiClient.h>

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ULONG kMidiRenderPin = 0;
constexpr ULONG kMidiCapturePin = 4;
constexpr ULONG kAsioRegion = 0x20000;
constexpr ULONG kAsioHalfBytes = 2048 * sizeof(LONG); // room for the largest period
// Longer than any step takes on a device that answers or is gone.
constexpr sim::TimeNs kStepLimit = 500 * sim::kMillisecond;

vdev::DeviceConfig SweptDevice() {
    vdev::DeviceConfig config = loopback::LoopedBackDevice();
    config.midiLoopback = true;
    return config;
}

// What the clients of one run hold.
struct Clients {
    std::unique_ptr<sim::WaveClient> capture, render;
    std::unique_ptr<sim::MidiClient> midiIn, midiOut;
    HANDLE topology = nullptr;
    HANDLE event = nullptr;
    ULONGLONG region = 0; // the ASIO host's view of the shared region
};

// Whether a step can be done without the device. One that cannot must
// fail when the device goes during it; the others may succeed (a stop, a
// power-down, an open that only remembers a rate, data that stops moving).
enum class Needs { Nothing, Device };

struct Step {
    const char* name;
    std::function<NTSTATUS(Clients&)> run;
    Needs needs = Needs::Nothing;
};

// Where a run met the unplug, and what the step that met it returned.
struct Met {
    std::string step;
    NTSTATUS status = STATUS_SUCCESS;
    Needs needs = Needs::Nothing;
};

// The device goes just before the n-th URB reaches the bus (it is refused),
// or just after the bus accepted it (it is in flight and fails).
enum class Unplug { BeforeRequest, RequestInFlight };

class RemovalSweepTest : public WaveLoopbackMachineTest,
                         public ::testing::WithParamInterface<Unplug> {
protected:
    // The step that is given the status: the status of the first of a pin's
    // operations that failed.
    static NTSTATUS Open(std::unique_ptr<sim::MidiClient>& client, const std::u16string& link,
                         ULONG pin) {
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        client = sim::MidiClient::Open(link, pin, KSDATAFORMAT_SUBTYPE_MIDI, &status);
        return status;
    }

    NTSTATUS Wait(sim::TimeNs span) {
        Machine().Clock().RunFor(span);
        return STATUS_SUCCESS;
    }

    NTSTATUS StreamWave(Clients& c, sim::TimeNs span) {
        if (!c.capture || !c.render)
            return STATUS_INVALID_DEVICE_STATE;
        const std::vector<UCHAR> played =
            loopback::Pattern(48000 * span / sim::kSecond, c.render->FrameBytes());
        Stream(*c.render, *c.capture, played, played.size(), span);
        return STATUS_SUCCESS;
    }

    NTSTATUS SendMidi(Clients& c) {
        if (!c.midiOut)
            return STATUS_INVALID_DEVICE_STATE;
        const uint8_t note[] = {0x90, 0x3C, 0x64};
        c.midiOut->Write(note, sizeof note, 0);
        return STATUS_SUCCESS;
    }

    NTSTATUS Asio(Clients& c, ULONG id, ULONG verb, ControlValue& value) {
        if (!c.topology)
            return STATUS_INVALID_HANDLE;
        return Control(c.topology, id, verb, value);
    }

    NTSTATUS RegisterAndMapAsio(Clients& c) {
        NTSTATUS status = TopologyControl::Open(Device().Pnp()->Pdo(), &c.topology);
        if (!NT_SUCCESS(status))
            return status;
        status = sim::SysCreateEvent(&c.event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE);
        if (!NT_SUCCESS(status))
            return status;
        ControlValue value{};
        value.AsioRegister.Register = 1;
        value.AsioRegister.Kind = 2;
        value.AsioRegister.Event = reinterpret_cast<ULONG_PTR>(c.event);
        status = Asio(c, DEVCTL_ASIO_REGISTER, KSPROPERTY_TYPE_SET, value);
        if (!NT_SUCCESS(status))
            return status;
        value = {};
        value.AsioShared.Size = kAsioRegion;
        status = Asio(c, DEVCTL_ASIO_SHARED, KSPROPERTY_TYPE_GET, value);
        c.region = value.AsioShared.UserAddress;
        return status;
    }

    // The host's buffers: planar, outputs first, two halves per channel.
    NTSTATUS RunAsio(Clients& c) {
        for (ULONG input = 0; input < 2; ++input)
            for (ULONG channel = 0; channel < 2; ++channel)
                for (ULONG half = 0; half < 2; ++half) {
                    ControlValue value{};
                    value.AsioChannel.Direction = input;
                    value.AsioChannel.Channel = channel;
                    value.AsioChannel.Half = half;
                    value.AsioChannel.Stride = 1;
                    value.AsioChannel.Address =
                        c.region + ((input * 2 + channel) * 2 + half) * kAsioHalfBytes;
                    const NTSTATUS status =
                        Asio(c, DEVCTL_ASIO_CHANNEL, KSPROPERTY_TYPE_SET, value);
                    if (!NT_SUCCESS(status))
                        return status;
                }
        ControlValue value{};
        value.AsioRun.Run = 1;
        value.AsioRun.OutputMask = 3;
        value.AsioRun.InputMask = 3;
        return Asio(c, DEVCTL_ASIO_RUN, KSPROPERTY_TYPE_SET, value);
    }

    // The buffer switches of a few periods, as the host's thread waits for them.
    NTSTATUS StreamAsio(Clients& c, int periods) {
        if (!c.event)
            return STATUS_INVALID_HANDLE;
        for (int i = 0; i < periods; ++i) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -100 * 10000; // 100 ms
            const NTSTATUS status = sim::SysWaitForSingleObject(c.event, &timeout);
            if (status != STATUS_SUCCESS)
                return status;
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS StopAsio(Clients& c) {
        ControlValue value{};
        return Asio(c, DEVCTL_ASIO_RUN, KSPROPERTY_TYPE_SET, value);
    }

    static NTSTATUS Close(Clients& c) {
        c.capture.reset();
        c.render.reset();
        c.midiIn.reset();
        c.midiOut.reset();
        return STATUS_SUCCESS;
    }

    std::vector<Step> Script() {
        const std::u16string midi = FilterLink(KSCATEGORY_AUDIO, u"Midi");
        auto wave = [this](std::unique_ptr<sim::WaveClient>& client, ULONG pin) {
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            client = OpenWave(pin, 48000, 24, &status);
            return status;
        };
        auto state = [](auto& client, KSSTATE to) {
            return client ? client->SetState(to) : STATUS_INVALID_DEVICE_STATE;
        };
        auto pnp = [this] { return Device().Pnp(); };
        return {
            {"open wave capture",
             [=](Clients& c) { return wave(c.capture, loopback::kCapturePin); }},
            {"open wave render", [=](Clients& c) { return wave(c.render, loopback::kRenderPin); }},
            {"open MIDI capture",
             [=](Clients& c) { return Open(c.midiIn, midi, kMidiCapturePin); }},
            {"open MIDI render", [=](Clients& c) { return Open(c.midiOut, midi, kMidiRenderPin); }},
            {"run wave capture", [=](Clients& c) { return state(c.capture, KSSTATE_RUN); },
             Needs::Device},
            {"run wave render", [=](Clients& c) { return state(c.render, KSSTATE_RUN); },
             Needs::Device},
            {"run MIDI capture", [=](Clients& c) { return state(c.midiIn, KSSTATE_RUN); },
             Needs::Device},
            {"run MIDI render", [=](Clients& c) { return state(c.midiOut, KSSTATE_RUN); },
             Needs::Device},
            {"send MIDI", [this](Clients& c) { return SendMidi(c); }},
            {"stream", [this](Clients& c) { return StreamWave(c, 12 * sim::kMillisecond); }},
            {"sleep", [=, this](Clients&) { return Machine().Pnp().Sleep(*pnp()); }},
            {"wake", [=, this](Clients&) { return Machine().Pnp().Wake(*pnp()); }},
            {"stream after wake",
             [this](Clients& c) { return StreamWave(c, 12 * sim::kMillisecond); }},
            {"stop wave render", [=](Clients& c) { return state(c.render, KSSTATE_STOP); }},
            {"stop wave capture", [=](Clients& c) { return state(c.capture, KSSTATE_STOP); }},
            {"stop MIDI render", [=](Clients& c) { return state(c.midiOut, KSSTATE_STOP); }},
            {"stop MIDI capture", [=](Clients& c) { return state(c.midiIn, KSSTATE_STOP); }},
            {"close pins", [](Clients& c) { return Close(c); }},
            {"register and map ASIO", [this](Clients& c) { return RegisterAndMapAsio(c); }},
            {"run ASIO", [this](Clients& c) { return RunAsio(c); }, Needs::Device},
            {"stream ASIO", [this](Clients& c) { return StreamAsio(c, 4); }},
            {"stop ASIO", [this](Clients& c) { return StopAsio(c); }},
            {"idle", [this](Clients&) { return Wait(5 * sim::kMillisecond); }},
        };
    }

    bool Unplugged() { return !Device().Pnp()->Port().Plugged(); }

    // The hub saw the device go: the PnP manager tells its driver.
    void SurpriseRemoveIfPresent() {
        const sim::PnpState state = Device().Pnp()->State();
        if (state == sim::PnpState::Started || state == sim::PnpState::Sleeping)
            Machine().Pnp().SurpriseRemove(*Device().Pnp());
    }

    // One run of the script with the device unplugged at the run's n-th URB
    // (0: never). Returns where the unplug was met, if it was; the device
    // is gone from the machine at the end either way.
    std::optional<Met> RunWithUnplugAt(uint64_t n) {
        const bool inFlight = GetParam() == Unplug::RequestInFlight;
        Machine().Bus().OnPlug(
            [n, inFlight](sim::UsbDevicePort& port) { port.UnplugAtSubmission(n, inFlight); });
        Plug(SweptDevice());
        Machine().Bus().OnPlug({});
        std::optional<Met> met;
        if (Unplugged()) {
            met = Met{"start", Device().Pnp()->StartStatus(), Needs::Device};
            SurpriseRemoveIfPresent();
        } else {
            RunInProcess("clients", [&](PEPROCESS) {
                Clients clients;
                for (const Step& step : Script()) {
                    const sim::TimeNs began = Machine().Clock().Now();
                    const NTSTATUS status = step.run(clients);
                    EXPECT_LT(Machine().Clock().Now() - began, kStepLimit) << step.name;
                    if (Unplugged()) {
                        met = Met{step.name, status, step.needs};
                        break;
                    }
                    EXPECT_EQ(status, STATUS_SUCCESS) << step.name << " with the device present";
                }
                if (met)
                    SurpriseRemoveIfPresent();
                // The stacks close what they hold on a device that went.
                Close(clients);
                if (clients.topology)
                    sim::SysClose(clients.topology);
            });
        }
        if (!met) {
            EXPECT_EQ(Machine().Pnp().Remove(*Device().Pnp()), STATUS_SUCCESS);
        }
        const sim::PnpState state = Device().Pnp()->State();
        EXPECT_TRUE(state == sim::PnpState::Removed || state == sim::PnpState::Failed)
            << "state " << int(state);
        EXPECT_EQ(Machine().Pnp().LoadedDriver(Product::ServiceName), nullptr)
            << "the driver unloads with its last device";
        return met;
    }

    // A new device plugged in after the removal starts, streams audio
    // bit-exactly and carries MIDI; then it is removed safely.
    void ExpectReplugWorks() {
        Plug(SweptDevice());
        ASSERT_EQ(Device().Pnp()->State(), sim::PnpState::Started);
        RunInProcess("replugged", [&](PEPROCESS) {
            ExpectLoopbackBitExact(960);
            std::unique_ptr<sim::MidiClient> in, out;
            const std::u16string midi = FilterLink(KSCATEGORY_AUDIO, u"Midi");
            ASSERT_EQ(Open(in, midi, kMidiCapturePin), STATUS_SUCCESS);
            ASSERT_EQ(Open(out, midi, kMidiRenderPin), STATUS_SUCCESS);
            ASSERT_EQ(in->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            ASSERT_EQ(out->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            const uint8_t note[] = {0x90, 0x3C, 0x64};
            ASSERT_TRUE(out->Write(note, sizeof note, 0));
            Machine().Clock().RunFor(5 * sim::kMillisecond);
            std::vector<uint8_t> received;
            for (const auto& event : in->TakeEvents())
                received.insert(received.end(), event.bytes.begin(), event.bytes.end());
            EXPECT_EQ(received, std::vector<uint8_t>(note, note + sizeof note));
        });
        EXPECT_EQ(Machine().Pnp().Remove(*Device().Pnp()), STATUS_SUCCESS);
    }
};

// The replug is checked in full (start, bit-exact audio, MIDI) after the
// first unplug met in each step; every later run begins with a replug that
// must start and carry the script up to its own unplug. A step that needs
// the device must fail when it goes during the step; with the step's last
// request in flight it may have gone just after the step (a transfer the
// step only started).
TEST_P(RemovalSweepTest, DeviceUnpluggedAtEachRequestOfARunIsRemovedCleanlyAndWorksWhenReplugged) {
    Boot();
    std::map<std::string, std::vector<std::pair<uint64_t, Met>>> stepsMet; // in order of n
    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE("unplugged at URB " + std::to_string(n));
        const std::optional<Met> met = RunWithUnplugAt(n);
        if (!met)
            break;
        SCOPED_TRACE("in step \"" + met->step + "\"");
        auto& runs = stepsMet[met->step];
        runs.emplace_back(n, *met);
        if (runs.size() == 1)
            ExpectReplugWorks();
        if (HasFailure())
            return; // the first fault found is the one to mend
    }
    for (const auto& [step, runs] : stepsMet)
        for (size_t i = 0; i < runs.size(); ++i) {
            const auto& [at, met] = runs[i];
            const bool mayHaveEnded = GetParam() == Unplug::RequestInFlight && i + 1 == runs.size();
            if (met.needs == Needs::Device && !mayHaveEnded) {
                EXPECT_FALSE(NT_SUCCESS(met.status))
                    << "\"" << step << "\" succeeded without its device (URB " << at << ")";
            }
        }
    // Each part of the script that talks to the device was reached.
    for (const char* step :
         {"start", "open wave capture", "run wave capture", "stream", "sleep", "wake",
          "stream after wake", "stop wave capture", "run ASIO", "stream ASIO"})
        EXPECT_TRUE(stepsMet.count(step)) << "no request of \"" << step << "\" was swept";
    std::string table;
    for (const auto& [step, runs] : stepsMet)
        table += "  " + step + ": " + std::to_string(runs.size()) + " from URB " +
                 std::to_string(runs.front().first) + "\n";
    std::cout << n - 1 << " URBs swept:\n" << table;
}

INSTANTIATE_TEST_SUITE_P(Unplugged, RemovalSweepTest,
                         ::testing::Values(Unplug::BeforeRequest, Unplug::RequestInFlight),
                         [](const auto& info) {
                             return info.param == Unplug::BeforeRequest ? "BeforeRequest"
                                                                        : "RequestInFlight";
                         });

} // namespace
