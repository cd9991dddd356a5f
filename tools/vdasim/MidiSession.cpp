/*
 * Plays a prepared list of timed writes through the render pin and checks what arrives at the jack
 * and, if asked, at the capture pin. The whole stream is handed to the render client first; then
 * the clock is run in slices until the stream and its tail are over. Both byte streams go through
 * a MidiMessageParser, with times counted from the start of the stream, and are compared with the
 * plan to fill the report. The writes must be in time order, because the last one sets the length
 * of the run.
 */
#include "MidiSession.h"

#include "Progress.h"

#include <dmusicks.h>
#include <sim/MidiClient.h>
#include <sim/PnpManager.h>

#include <fmt/core.h>

#include <memory>
#include <stdexcept>

namespace vdasim {

namespace {

constexpr ULONG kRenderPin = 1; // DirectMusic render
constexpr ULONG kCapturePin = 4;
// The stream starts this long after the pins run.
constexpr sim::TimeNs kLead = 2 * sim::kMillisecond;
// Time after the last write for the last bytes to cross the wire and come back.
constexpr sim::TimeNs kTail = 200 * sim::kMillisecond;
constexpr sim::TimeNs kSlice = 10 * sim::kMillisecond;

// Looks up the "Midi" interface of the device, opens the pin on it and sets it running, so the
// caller gets a client that is ready for use. A refusal at any step throws, with the status where
// there is one.
std::unique_ptr<sim::MidiClient> OpenPin(const sim::PluggedDevice& device, ULONG pin,
                                         const GUID& subFormat) {
    const auto filter = sim::PnpManager::Current("vdasim").FindInterface(device.Pnp()->Pdo(),
                                                                         KSCATEGORY_AUDIO, u"Midi");
    if (!filter)
        throw std::runtime_error("the device has no MIDI filter (has it MIDI endpoints?)");
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    auto client = sim::MidiClient::Open(filter->symbolicLink, pin, subFormat, &status);
    if (!client)
        throw std::runtime_error(
            fmt::format("the MIDI filter refused pin {}: status {:#010x}", pin, ULONG(status)));
    status = client->SetState(KSSTATE_RUN);
    if (!NT_SUCCESS(status))
        throw std::runtime_error(
            fmt::format("the MIDI stream refused to run: status {:#010x}", ULONG(status)));
    return client;
}

double Seconds(sim::TimeNs t) {
    return double(t) / double(sim::kSecond);
}

} // namespace

// Seconds are rounded to the nearest nanosecond: 0.0000000016 s gives 1.6 + 0.5 = 2.1, cut to 2.
// The bytes written and the message to expect are the same here, so no running status is used.
std::vector<MidiWrite> MidiFileWrites(const std::vector<TimedMidi>& messages) {
    std::vector<MidiWrite> writes;
    for (const TimedMidi& m : messages)
        writes.push_back({uint64_t(m.seconds * 1e9 + 0.5), m.bytes, m.bytes});
    return writes;
}

void RunMidiSession(const MidiPlan& plan, sim::Machine& machine, sim::PluggedDevice& device,
                    const vdev::VirtualUac2Device& hardware, RunReport& report) {
    // The capture pin runs before the render pin is opened, so it is listening before the first
    // byte can be sent.
    std::unique_ptr<sim::MidiClient> capture;
    if (plan.capture)
        capture = OpenPin(device, kCapturePin, KSDATAFORMAT_SUBTYPE_MIDI);
    auto render = OpenPin(device, kRenderPin, KSDATAFORMAT_SUBTYPE_DIRECTMUSIC);

    // The device may already hold bytes from before this run; only entries from this index on are
    // parsed.
    const size_t jackBefore = hardware.MidiReceived().size();
    const sim::TimeNs start = machine.Clock().Now() + kLead;
    const sim::TimeNs last = plan.writes.empty() ? 0 : sim::TimeNs(plan.writes.back().timeNs);
    Progress progress(Seconds(last + kLead + kTail), stderr);
    uint64_t sentBytes = 0;
    for (const MidiWrite& w : plan.writes) {
        // The client takes its times in units of 100 ns: a write due at 5,000,000 ns is given as
        // 50,000.
        render->Write(w.written.data(), w.written.size(), (start + sim::TimeNs(w.timeNs)) / 100);
        sentBytes += w.written.size();
    }

    MidiMessageParser captured;
    const sim::TimeNs begin = machine.Clock().Now();
    // Time alone does not end the run: it goes on for as long as the render client still has
    // writes pending. An empty plan still runs for the lead and the tail.
    while (machine.Clock().Now() < start + last + kTail || render->WritesPending() != 0) {
        machine.Clock().RunFor(kSlice);
        progress.Update(Seconds(machine.Clock().Now() - begin));
        // Events are drained after each slice, the last one included, and their times are turned
        // from 100 ns units back into nanoseconds.
        if (capture)
            for (const auto& event : capture->TakeEvents())
                for (uint8_t byte : event.bytes)
                    captured.Feed(byte, uint64_t(event.time) * 100 - uint64_t(start));
    }

    // What reached the MIDI OUT jack, message by message, with the time its
    // last packet arrived.
    MidiMessageParser jack;
    const auto& received = hardware.MidiReceived();
    for (size_t i = jackBefore; i < received.size(); ++i)
        for (uint8_t byte : received[i].bytes)
            jack.Feed(byte, received[i].arrivalNs - uint64_t(start));

    const MidiComparison atJack = CompareMidi(plan.writes, jack.Messages());
    RunReport::Midi midi;
    // These are the bytes as written, while the received counts include every status byte the
    // parser restored. Two messages under one running status can be 3 + 2 = 5 bytes sent and 6
    // received.
    midi.sentBytes = sentBytes;
    midi.sentMessages = plan.writes.size();
    midi.jackMessages = jack.Messages().size();
    midi.latencyMinUs = atJack.latencyMinUs;
    midi.latencyMedianUs = atJack.latencyMedianUs;
    midi.latencyMaxUs = atJack.latencyMaxUs;
    // With a capture client, the bytes must match at the jack as well as in the capture, and the
    // capture must also split into the same messages with no stray bytes. The latencies above are
    // those of the jack in either case.
    if (capture) {
        const MidiComparison back = CompareMidi(plan.writes, captured.Messages());
        for (const TimedMessage& m : captured.Messages())
            midi.receivedBytes += m.bytes.size();
        midi.receivedMessages = captured.Messages().size();
        midi.byteExact =
            atJack.byteExact && back.byteExact && back.messagesEqual && captured.StrayBytes() == 0;
    } else {
        for (const TimedMessage& m : jack.Messages())
            midi.receivedBytes += m.bytes.size();
        midi.receivedMessages = jack.Messages().size();
        midi.byteExact = atJack.byteExact && atJack.messagesEqual && jack.StrayBytes() == 0;
    }
    // Stored before the file is written, so the results are in the report even if WriteMidiFile
    // throws.
    report.midi = midi;

    if (!plan.jackFile.empty()) {
        std::vector<TimedMidi> messages;
        for (const TimedMessage& m : jack.Messages())
            messages.push_back({double(m.timeNs) / 1e9, m.bytes});
        WriteMidiFile(plan.jackFile, messages);
        report.recording = plan.jackFile;
    }
}

} // namespace vdasim
