// Streams opened and run short of memory: each pool allocation of a wave or
// MIDI pin's open and run failed in turn, through the framework as the audio
// and MIDI stacks drive it. Every step either succeeds or fails with a status
// the client sees; a stream whose steps all succeeded really moves data; the
// pool holds afterwards what it held before; and with the failure cleared the
// same device streams again. The verifier fails the test on any report.
#include "support/AllocationSweep.h"
#include "support/DriverMachine.h"

#include <dmusicks.h>
#include <sim/MidiClient.h>
#include <sim/PcmFormat.h>
#include <sim/WaveClient.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;
constexpr size_t kQueueBytes = 1 << 15;
// The shortest periods, so that the first periods take little of the
// machine's time.
constexpr ULONG kLatencySetting = 2;
constexpr ULONG kPeriodFrames = 64;

struct WaveCase {
    const char* name;
    ULONG pin;
    USHORT bits;
    bool extensible; // WAVEFORMATEXTENSIBLE rather than WAVEFORMATEX
};

// Both directions, both widths and both format families.
const WaveCase kWaveCases[] = {
    {"Render16", kRenderPin, 16, false},
    {"Render24Extensible", kRenderPin, 24, true},
    {"Capture16Extensible", kCapturePin, 16, true},
    {"Capture24", kCapturePin, 24, false},
};

std::vector<UCHAR> Format(const WaveCase& c, USHORT bits) {
    std::vector<UCHAR> bytes;
    auto copy = [&](const auto& format) {
        bytes.resize(sizeof format);
        std::memcpy(bytes.data(), &format, sizeof format);
    };
    if (c.extensible)
        copy(sim::ExtensiblePcmFormat(48000, bits));
    else
        copy(sim::PcmFormat(48000, bits));
    return bytes;
}

const KSDATAFORMAT& Header(const std::vector<UCHAR>& format) {
    return *reinterpret_cast<const KSDATAFORMAT*>(format.data());
}

// The first step that failed, with its status; or none, and what moved.
struct Outcome {
    const char* step = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    uint64_t moved = 0; // bytes moved by the port in the run that moved least, silence included

    // Whether `result` is a failure, which is then the step's.
    bool Failed(const char* name, NTSTATUS result) {
        if (NT_SUCCESS(result))
            return false;
        step = name;
        status = result;
        return true;
    }
};

class StreamAllocationSweepTest : public DriverMachineTest {
protected:
    void PlugWithShortPeriods() {
        Plug();
        RunInProcess("panel", [&](PEPROCESS) {
            TopologyControl control(Device().Pnp()->Pdo());
            control.SetLatency(kLatencySetting);
            EXPECT_EQ(control.PeriodFrames(), kPeriodFrames);
        });
    }

    // Waits until the client has moved `bytes`, or `limit` has passed.
    void WaitForMoves(sim::WaveClient& client, uint64_t bytes, sim::TimeNs limit) {
        const sim::TimeNs end = Machine().Clock().Now() + limit;
        while (client.BytesMoved() + client.BytesMissed() < bytes &&
               Machine().Clock().Now() < end) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10 * 1000 * 5; // 5 ms
            KeWaitForSingleObject(client.DataMoved(), Executive, KernelMode, FALSE, &timeout);
        }
    }

    // Opens the pin with the other width, sets the case's format, runs it
    // through ACQUIRE and PAUSE for the first periods and walks it back to
    // STOP, twice; the pin is closed at the end.
    Outcome OpenAndRun(const WaveCase& c) {
        Outcome o;
        const USHORT other = c.bits == 16 ? 24 : 16;
        NTSTATUS status = STATUS_SUCCESS;
        auto client = sim::WaveClient::Open(FilterLink(KSCATEGORY_AUDIO, u"Wave"), c.pin,
                                            Header(Format(c, other)), kQueueBytes, &status);
        if (!client) {
            EXPECT_FALSE(NT_SUCCESS(status)) << "a pin refused with a success status";
            o.Failed("open", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
            return o;
        }
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (o.Failed("SetFormat", client->SetFormat(Header(Format(c, c.bits)))))
            return o;
        const uint64_t twoPeriods = 2 * kPeriodFrames * client->FrameBytes();
        o.moved = ~uint64_t(0);
        for (const char* round : {"run", "run again"}) {
            if (c.pin == kRenderPin) {
                const std::vector<UCHAR> frames(client->QueueCapacity(), 0x5A);
                client->Write(frames.data(), frames.size());
            }
            const uint64_t before = client->BytesMoved() + client->BytesMissed();
            for (KSSTATE state : {KSSTATE_ACQUIRE, KSSTATE_PAUSE, KSSTATE_RUN})
                if (o.Failed(round, client->SetState(state)))
                    return o;
            WaitForMoves(*client, before + twoPeriods, 30 * sim::kMillisecond);
            o.moved = std::min(o.moved, client->BytesMoved() + client->BytesMissed() - before);
            for (KSSTATE state : {KSSTATE_PAUSE, KSSTATE_ACQUIRE, KSSTATE_STOP})
                if (o.Failed("stop", client->SetState(state)))
                    return o;
        }
        return o;
    }

    // With no stream open the device's streaming interfaces are back at
    // their zero-bandwidth setting.
    void ExpectStreamingInterfacesIdle() {
        for (uint8_t streamingInterface : {1, 2})
            EXPECT_EQ(Hardware().AlternateSetting(streamingInterface), 0)
                << "interface " << int(streamingInterface);
    }
};

// A run that met no failure streamed: every step succeeded and data moved.
void ExpectStreamed(const Outcome& o, uint64_t least) {
    EXPECT_EQ(o.step, nullptr) << "failed at " << o.step << " with " << std::hex << o.status;
    EXPECT_GE(o.moved, least) << "the stream ran and moved nothing";
}

// A failed step reports the shortage; a run that reported no failure moved data.
void ExpectClearOutcome(const Outcome& o, uint64_t least) {
    if (o.step)
        EXPECT_EQ(o.status, STATUS_INSUFFICIENT_RESOURCES) << "at " << o.step;
    else
        EXPECT_GE(o.moved, least) << "every step succeeded, and nothing moved";
}

class WaveAllocationSweepTest : public StreamAllocationSweepTest,
                                public ::testing::WithParamInterface<WaveCase> {};

TEST_P(WaveAllocationSweepTest, EveryAllocationOfTheStreamsOpenAndRunFailedInTurn) {
    const WaveCase& c = GetParam();
    PlugWithShortPeriods();
    const uint64_t twoPeriods = 2u * kPeriodFrames * c.bits / 8 * 2;
    ULONG failedRuns = 0;
    const ULONG swept = SweepAllocations(
        Machine().Verifier(),
        [&] {
            Run([&] {
                const Outcome o = OpenAndRun(c);
                failedRuns += o.step ? 1 : 0;
                ExpectClearOutcome(o, twoPeriods);
            });
            ExpectStreamingInterfacesIdle();
        },
        [&] { Run([&] { ExpectStreamed(OpenAndRun(c), twoPeriods); }); });
    EXPECT_GT(swept, 0u);
    EXPECT_GT(failedRuns, 0u);
}

INSTANTIATE_TEST_SUITE_P(Formats, WaveAllocationSweepTest, ::testing::ValuesIn(kWaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The DirectMusic render pin (the MIDI render pin makes the same streams)
// and the capture pin.
constexpr ULONG kDirectMusicRenderPin = 1;
constexpr ULONG kMidiCapturePin = 4;

// Opens the capture pin and the render pin, runs both, sends a note through
// the device's cable from its MIDI OUT to its MIDI IN jack, and collects it.
Outcome OpenAndRunMidi(sim::Machine& machine, std::u16string_view link) {
    Outcome o;
    const GUID& format = KSDATAFORMAT_SUBTYPE_DIRECTMUSIC;
    NTSTATUS status = STATUS_SUCCESS;
    auto capture = sim::MidiClient::Open(link, kMidiCapturePin, format, &status);
    if (!capture && o.Failed("open capture", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status))
        return o;
    auto render = sim::MidiClient::Open(link, kDirectMusicRenderPin, format, &status);
    if (!render && o.Failed("open render", NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status))
        return o;
    if (o.Failed("run capture", capture->SetState(KSSTATE_RUN)) ||
        o.Failed("run render", render->SetState(KSSTATE_RUN)))
        return o;
    const uint8_t note[] = {0x90, 0x3C, 0x64};
    if (!render->Write(note, sizeof note, 0)) {
        o.Failed("write", STATUS_UNSUCCESSFUL);
        return o;
    }
    // Three bytes on the cable and a few polls: a few milliseconds.
    const sim::TimeNs end = machine.Clock().Now() + 20 * sim::kMillisecond;
    while (o.moved < sizeof note && machine.Clock().Now() < end) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -10 * 1000; // 1 ms
        KeWaitForSingleObject(capture->EventsArrived(), Executive, KernelMode, FALSE, &timeout);
        for (const auto& event : capture->TakeEvents())
            o.moved += event.bytes.size();
    }
    if (o.Failed("stop render", render->SetState(KSSTATE_STOP)) ||
        o.Failed("stop capture", capture->SetState(KSSTATE_STOP)))
        return o;
    return o;
}

TEST_F(StreamAllocationSweepTest, EveryAllocationOfAMidiStreamsOpenAndRunFailedInTurn) {
    vdev::DeviceConfig config;
    config.midiLoopback = true;
    Plug(config);
    const std::u16string link = FilterLink(KSCATEGORY_AUDIO, u"Midi");
    ULONG failedRuns = 0;
    const ULONG swept = SweepAllocations(
        Machine().Verifier(),
        [&] {
            Run([&] {
                const Outcome o = OpenAndRunMidi(Machine(), link);
                failedRuns += o.step ? 1 : 0;
                ExpectClearOutcome(o, 3);
            });
        },
        [&] { Run([&] { ExpectStreamed(OpenAndRunMidi(Machine(), link), 3); }); });
    EXPECT_GT(swept, 0u);
    EXPECT_GT(failedRuns, 0u);
}

} // namespace
