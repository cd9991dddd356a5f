// Every status a USB stack can complete a transfer with, while the device
// streams: on the playback, capture and MIDI pipes, once and for a run of
// transfers, as whole failed transfers and as failed isochronous packets.
// The driver keeps streaming where a transfer can be sent again (what the
// failed transfers carried is lost) and stops where the stack says the
// device is gone; it never spins, hangs, crashes or leaks (the verifier
// fails the test), and once the fault is over audio comes back bit-exactly
// and MIDI arrives. One machine streams through every status of a pipe.
#include "support/WaveLoopback.h"

#include <dmusicks.h>
#include <sim/MidiClient.h>
#include <usb.h>
#include <vdev/DeviceLayout.h>
#include <vdev/HostileDevice.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr ULONG kMidiRenderPin = 0;
constexpr ULONG kMidiCapturePin = 4;
// A run of failures: about 40 ms of isochronous transfers.
constexpr uint32_t kRepeated = 10;
constexpr ULONG kFrameBytes = 6; // 24-bit stereo

struct Status {
    const char* name;
    USBD_STATUS status;
    bool perPacket; // a host controller also reports it for one isochronous packet
};

// What a host controller and the stack above it report.
const Status kStatuses[] = {
    {"Crc", USBD_STATUS_CRC, true},
    {"BitStuffing", USBD_STATUS_BTSTUFF, true},
    {"DataToggleMismatch", USBD_STATUS_DATA_TOGGLE_MISMATCH, true},
    {"Stall", USBD_STATUS_STALL_PID, false},
    {"DeviceNotResponding", USBD_STATUS_DEV_NOT_RESPONDING, true},
    {"PidCheckFailure", USBD_STATUS_PID_CHECK_FAILURE, true},
    {"UnexpectedPid", USBD_STATUS_UNEXPECTED_PID, true},
    {"DataOverrun", USBD_STATUS_DATA_OVERRUN, true},
    {"DataUnderrun", USBD_STATUS_DATA_UNDERRUN, true},
    {"BufferOverrun", USBD_STATUS_BUFFER_OVERRUN, true},
    {"BufferUnderrun", USBD_STATUS_BUFFER_UNDERRUN, true},
    {"NotAccessed", USBD_STATUS_NOT_ACCESSED, true},
    {"Fifo", USBD_STATUS_FIFO, true},
    {"TransactionError", USBD_STATUS_XACT_ERROR, true},
    {"Babble", USBD_STATUS_BABBLE_DETECTED, true},
    {"EndpointHalted", USBD_STATUS_ENDPOINT_HALTED, false},
    {"Busy", USBD_STATUS_ERROR_BUSY, false},
    {"NoBandwidth", USBD_STATUS_NO_BANDWIDTH, false},
    {"BadStartFrame", USBD_STATUS_BAD_START_FRAME, false},
    {"IsochRequestFailed", USBD_STATUS_ISOCH_REQUEST_FAILED, false},
    {"InsufficientResources", USBD_STATUS_INSUFFICIENT_RESOURCES, false},
    {"Timeout", USBD_STATUS_TIMEOUT, false},
    {"Cancelled", USBD_STATUS_CANCELED, false},
    {"DeviceGone", USBD_STATUS_DEVICE_GONE, false},
    {"IsoNotAccessedByHardware", USBD_STATUS_ISO_NOT_ACCESSED_BY_HW, true},
    {"IsoTdError", USBD_STATUS_ISO_TD_ERROR, true},
    {"IsoLateAtThePort", USBD_STATUS_ISO_NA_LATE_USBPORT, true},
    {"IsoNotAccessedLate", USBD_STATUS_ISO_NOT_ACCESSED_LATE, true},
};

enum class Pipe { Playback, Capture, MidiIn, MidiOut };
enum class Form {
    Transfer,      // the whole transfer fails
    Packets,       // every fourth packet fails and carries nothing
    DamagedPackets // every fourth packet fails with the bytes that arrived
};

struct Case {
    Pipe pipe;
    Form form;
};

std::string Name(const ::testing::TestParamInfo<Case>& info) {
    const char* pipes[] = {"Playback", "Capture", "MidiIn", "MidiOut"};
    const char* forms[] = {"Transfers", "Packets", "DamagedPackets"};
    return std::string(pipes[int(info.param.pipe)]) + forms[int(info.param.form)];
}

constexpr size_t Frames(sim::TimeNs span) {
    return size_t(48000 * span / sim::kSecond);
}

const uint8_t kNote[] = {0x90, 0x3C, 0x64};

class CompletionStatusSweepTest : public WaveLoopbackMachineTest,
                                  public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override { Plug(SweptDevice()); }

    static vdev::DeviceConfig SweptDevice() {
        vdev::DeviceConfig config = loopback::LoopedBackDevice();
        config.midiLoopback = true;
        return config;
    }

    // The statuses of the case's form.
    std::vector<Status> Statuses() const {
        std::vector<Status> statuses;
        for (const Status& status : kStatuses)
            if (GetParam().form == Form::Transfer || status.perPacket)
                statuses.push_back(status);
        return statuses;
    }

    // `status`, given to the next `count` transfers of the case's pipe.
    void Inject(USBD_STATUS status, uint32_t count) {
        const Case& c = GetParam();
        sim::UsbDevicePort& port = Device().Pnp()->Port();
        const UCHAR endpoint = Endpoint(c.pipe);
        if (c.form == Form::Transfer) {
            sim::UsbRequestMatch match;
            match.function = c.pipe == Pipe::Playback || c.pipe == Pipe::Capture
                                 ? URB_FUNCTION_ISOCH_TRANSFER
                                 : URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
            match.endpointAddress = endpoint;
            port.FailRequests(match, status, count);
        } else {
            port.RewriteIsoCompletions(
                endpoint,
                vdev::completions::PacketStatus(status, 4, c.form == Form::DamagedPackets), count);
        }
    }

    static UCHAR Endpoint(Pipe pipe) {
        switch (pipe) {
        case Pipe::Playback:
            return vdev::kPlaybackEndpoint;
        case Pipe::Capture:
            return vdev::kCaptureEndpoint;
        case Pipe::MidiIn:
            return vdev::kMidiInEndpoint;
        case Pipe::MidiOut:
            return vdev::kMidiOutEndpoint;
        }
        return 0;
    }

    uint64_t Urbs() {
        const sim::UsbDevicePort& port = Device().Pnp()->Port();
        return port.UrbsSeen(URB_FUNCTION_ISOCH_TRANSFER) +
               port.UrbsSeen(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    }

    // The clients of a running device: wave render and capture, MIDI in and out.
    struct Clients {
        std::unique_ptr<sim::WaveClient> capture, render;
        std::unique_ptr<sim::MidiClient> midiIn, midiOut;
    };

    Clients OpenRunning() {
        const std::u16string midi = FilterLink(KSCATEGORY_AUDIO, u"Midi");
        Clients c;
        c.capture = OpenWave(loopback::kCapturePin, 48000, 24);
        c.render = OpenWave(loopback::kRenderPin, 48000, 24);
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        c.midiIn = sim::MidiClient::Open(midi, kMidiCapturePin, KSDATAFORMAT_SUBTYPE_MIDI, &status);
        c.midiOut = sim::MidiClient::Open(midi, kMidiRenderPin, KSDATAFORMAT_SUBTYPE_MIDI, &status);
        EXPECT_TRUE(c.capture && c.render && c.midiIn && c.midiOut);
        if (!c.capture || !c.render || !c.midiIn || !c.midiOut)
            return c;
        EXPECT_EQ(c.capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(c.render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(c.midiIn->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        EXPECT_EQ(c.midiOut->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        return c;
    }

    // Plays `played` while capturing for `span`, with `notes` MIDI notes
    // written meanwhile (a MIDI OUT transfer each).
    std::vector<UCHAR> Play(Clients& c, const std::vector<UCHAR>& played, sim::TimeNs span,
                            uint32_t notes = 0) {
        for (uint32_t i = 0; i < notes; ++i)
            c.midiOut->Write(kNote, sizeof kNote, 0);
        return Stream(*c.render, *c.capture, played, Frames(span) * kFrameBytes, span);
    }

    // A fresh pattern played after a fault comes back bit-exactly, and a
    // MIDI note written now arrives.
    void ExpectStreamingAgain(Clients& c, ULONG seed) {
        c.midiIn->TakeEvents();
        const std::vector<UCHAR> again = loopback::Pattern(Frames(kPhase), kFrameBytes, seed);
        // Behind what is still queued, and the way to the capture client.
        const sim::TimeNs span =
            8 * kPhase + sim::TimeNs(c.render->Queued() / kFrameBytes) * sim::kSecond / 48000;
        const std::vector<UCHAR> captured = Play(c, again, span, 1);
        loopback::ExpectPlayedWithin(again, captured, kFrameBytes);
        std::vector<uint8_t> received;
        for (const auto& event : c.midiIn->TakeEvents())
            received.insert(received.end(), event.bytes.begin(), event.bytes.end());
        EXPECT_EQ(received, std::vector<uint8_t>(kNote, kNote + sizeof kNote))
            << "MIDI after the fault";
    }

    static constexpr sim::TimeNs kPhase = 10 * sim::kMillisecond;
};

// Once, then for a run of transfers (at least as long as the run of failures
// lasts), then the check that streaming is whole again; then the next status.
TEST_P(CompletionStatusSweepTest, StreamingSurvivesEachStatusOrStopsAndComesBackBitExact) {
    bool removed = false;
    RunInProcess("clients", [&](PEPROCESS) {
        Clients c = OpenRunning();
        ASSERT_TRUE(c.capture && c.render && c.midiIn && c.midiOut);
        const std::vector<UCHAR> played = loopback::Pattern(Frames(kPhase), kFrameBytes);
        Play(c, played, kPhase);
        ULONG seed = 1;
        for (const Status& status : Statuses()) {
            SCOPED_TRACE(status.name);
            const uint64_t urbsBefore = Urbs();
            const sim::TimeNs began = Machine().Clock().Now();
            Inject(status.status, 1);
            Play(c, played, kPhase, 2);
            Inject(status.status, kRepeated);
            Play(c, played, 5 * kPhase, kRepeated + 2);
            // Never sent again at once for ever: about one URB per transfer
            // time and pipe, MIDI polls included.
            const double seconds = double(Machine().Clock().Now() - began) / sim::kSecond;
            EXPECT_LT(double(Urbs() - urbsBefore), 4000 * seconds) << "URBs in " << seconds << " s";
            if (status.status == USBD_STATUS_DEVICE_GONE) {
                // The removal the stack announced follows.
                Machine().Pnp().SurpriseRemove(*Device().Pnp());
                removed = true;
                return;
            }
            ExpectStreamingAgain(c, seed++);
            if (HasFailure())
                return; // the first fault found is the one to mend
        }
    });
    if (removed) {
        Plug(SweptDevice());
        RunInProcess("replugged", [&](PEPROCESS) { ExpectLoopbackBitExact(960); });
    }
}

// A pattern played through the loopback across a fault, and where its
// frames landed in the capture.
struct Landing {
    size_t span = 0; // frames from the pattern's first frame to its last
    size_t gap = 0;  // silent frames inside that span
};

class OneFaultTest : public WaveLoopbackMachineTest {
protected:
    static constexpr size_t kPatternFrames = 14400; // 300 ms
    static constexpr size_t kTransferFrames = 192;  // 4 ms at 48 kHz, the default latency

    // Plays the pattern with `inject` called 100 ms into it.
    Landing PlayAcross(const std::function<void(sim::UsbDevicePort&)>& inject) {
        Landing landing;
        Plug(loopback::LoopedBackDevice());
        RunInProcess("clients", [&](PEPROCESS) {
            auto capture = OpenWave(loopback::kCapturePin, 48000, 24);
            auto render = OpenWave(loopback::kRenderPin, 48000, 24);
            ASSERT_TRUE(capture && render);
            ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
            const std::vector<UCHAR> played = loopback::Pattern(kPatternFrames, kFrameBytes);
            std::vector<UCHAR> captured(2 * played.size());
            size_t written = 0;
            size_t read = 0;
            for (int ms = 0; ms < 400; ++ms) {
                if (ms == 100)
                    inject(Device().Pnp()->Port());
                written += render->Write(played.data() + written, played.size() - written);
                read += capture->Read(captured.data() + read, captured.size() - read);
                Machine().Clock().RunFor(sim::kMillisecond);
            }
            ASSERT_EQ(written, played.size());
            auto silent = [&](size_t frame) {
                return std::all_of(captured.begin() + frame * kFrameBytes,
                                   captured.begin() + (frame + 1) * kFrameBytes,
                                   [](UCHAR b) { return b == 0; });
            };
            size_t first = 0;
            while (first < read / kFrameBytes && silent(first))
                ++first;
            size_t end = read / kFrameBytes;
            while (end > first && silent(end - 1))
                --end;
            landing.span = end - first;
            for (size_t f = first; f < end; ++f)
                landing.gap += silent(f);
        });
        return landing;
    }
};

// A failed transfer costs the audio it carried and no more: at most a
// silence as long as the transfer where it was, and no lasting delay of what
// follows (a lost capture transfer is no period of silence).
class OneFailedTransferTest : public OneFaultTest, public ::testing::WithParamInterface<UCHAR> {};

TEST_P(OneFailedTransferTest, LosesWhatTheTransferCarriedAndNoMore) {
    const Landing landing = PlayAcross([](sim::UsbDevicePort& port) {
        sim::UsbRequestMatch match;
        match.function = URB_FUNCTION_ISOCH_TRANSFER;
        match.endpointAddress = GetParam();
        port.FailRequests(match, USBD_STATUS_CRC);
    });
    EXPECT_LE(landing.gap, kTransferFrames) << "frames of silence in the stream";
    EXPECT_GE(landing.span - landing.gap, kPatternFrames - kTransferFrames)
        << "frames of the pattern kept";
    EXPECT_LE(landing.span, kPatternFrames) << "no lasting delay after the loss";
}

INSTANTIATE_TEST_SUITE_P(IsochronousPipes, OneFailedTransferTest,
                         ::testing::Values(vdev::kPlaybackEndpoint, vdev::kCaptureEndpoint),
                         [](const auto& info) {
                             return info.param == vdev::kPlaybackEndpoint ? "Playback" : "Capture";
                         });

// Captured packets reported failed with the bytes that arrived: the bytes
// are not to be trusted, so they are heard as silence in their place; the
// rest of the stream is whole and in place.
TEST_F(OneFaultTest, BytesOfFailedCapturePacketsAreSilenceInTheirPlace) {
    constexpr size_t kFailedPackets = 8; // every fourth of a transfer's 32
    constexpr size_t kPacketFrames = 6;  // 48 kHz in 125 us
    const Landing landing = PlayAcross([](sim::UsbDevicePort& port) {
        port.RewriteIsoCompletions(vdev::kCaptureEndpoint,
                                   vdev::completions::PacketStatus(USBD_STATUS_CRC, 4, true));
    });
    EXPECT_EQ(landing.gap, kFailedPackets * kPacketFrames);
    EXPECT_EQ(landing.span, kPatternFrames);
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (Pipe pipe : {Pipe::Playback, Pipe::Capture, Pipe::MidiIn, Pipe::MidiOut})
        cases.push_back({pipe, Form::Transfer});
    for (Pipe pipe : {Pipe::Playback, Pipe::Capture})
        for (Form form : {Form::Packets, Form::DamagedPackets})
            cases.push_back({pipe, form});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pipes, CompletionStatusSweepTest, ::testing::ValuesIn(AllCases()), Name);

} // namespace
