#include "Rig.h"

#include "AsioScenario.h"
#include "AudioFile.h"
#include "LoopbackCheck.h"
#include "MidiSession.h"
#include "Progress.h"
#include "RoundTripProbe.h"
#include "Signals.h"
#include "TopologyControl.h"
#include "WavePin.h"

#include "DriverEntry.h"

#include <Product.h>
#include <ProductB.h>
#include <sim/Machine.h>
#include <vdev/VirtualUac2Device.h>
#include <sim/StateDir.h>
#include <sim/UsbCapture.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

namespace vdasim {

namespace {

constexpr uint32_t kDefaultRate = 48000;
constexpr double kDefaultSeconds = 3.0;
// The two converters of the device's analog loopback, as a real box has them.
constexpr uint32_t kConverterDelayFrames = 40;
// What the render stream still holds when its queue runs dry (the cyclic
// buffer, the USB transfers in flight, the device FIFO and the converters)
// is well inside this; the capture side keeps recording meanwhile.
constexpr sim::TimeNs kTail = 200 * sim::kMillisecond;
// The client queues hold this much, at least eight periods: enough for a
// host thread that wakes late in real time.
constexpr double kQueueSeconds = 0.1;
constexpr size_t kQueuePeriods = 8;
// latency: the wave round trip is followed through a loopback this long.
constexpr double kLatencyWaveSeconds = 0.25;
// The random MIDI stream is the same on every run.
constexpr uint32_t kMidiSeed = 1;

// Everything the scenario needs, decided before the machine boots.
struct Plan {
    uint32_t rate = kDefaultRate;
    uint64_t frames = 0;    // render: frames the source gives; record: frames to record
    std::string sourceFile; // played through render
    bool render = false;
    bool capture = false;
    bool noise = false;           // loopback's source instead of the tone
    bool compareOutputs = false;  // play: the device's outputs against what was rendered
    std::string recording;        // capture written here
    std::optional<MidiPlan> midi; // the MIDI scenarios instead of a wave session
    bool asio = false;            // an ASIO host instead of a wave session
    vdev::DeviceConfig device;
};

Plan MakePlan(const RigOptions& o) {
    Plan p;
    const bool midi = o.scenario == Scenario::MidiLoopback || o.scenario == Scenario::MidiPlay;
    const bool playsFile = o.scenario == Scenario::Play || o.scenario == Scenario::AsioPlay;
    const std::string& file = playsFile ? o.file : midi ? "" : o.input;
    std::optional<uint64_t> fileFrames;
    if (!file.empty()) {
        AudioReader reader(file);
        fileFrames = reader.Frames();
        if (std::ranges::find(kSupportedRates, reader.Rate()) != kSupportedRates.end())
            p.rate = reader.Rate();
    }
    if (o.rate)
        p.rate = *o.rate;
    const uint64_t requested = uint64_t(o.seconds.value_or(kDefaultSeconds) * p.rate);
    p.device.initialSampleRate = p.rate;
    p.device.clockDriftPpm = o.driftPpm;

    switch (o.scenario) {
    case Scenario::Demo:
    case Scenario::Loopback:
        p.render = p.capture = true;
        p.noise = o.scenario == Scenario::Loopback;
        p.sourceFile = o.input;
        p.frames = fileFrames && !o.seconds ? *fileFrames : requested;
        p.device.input.kind = vdev::InputKind::Loopback;
        p.device.converterDelayFrames = kConverterDelayFrames;
        p.recording = o.out;
        if (p.recording.empty() && o.scenario == Scenario::Demo)
            p.recording = (sim::ResolveStateDir(o.stateDir) / "demo.wav").string();
        break;
    case Scenario::Play:
        p.render = true;
        p.compareOutputs = true;
        p.sourceFile = o.file;
        p.frames = o.seconds ? std::min(requested, *fileFrames) : *fileFrames;
        p.device.tapOutputs = true;
        p.device.outputWavPath = o.out;
        break;
    case Scenario::MidiLoopback:
        p.midi =
            MidiPlan{RandomMidiStream(kMidiSeed, o.seconds.value_or(kDefaultSeconds)), true, {}};
        p.device.midiLoopback = true;
        break;
    case Scenario::MidiPlay: {
        std::vector<TimedMidi> messages = ReadMidiFile(o.file);
        if (o.seconds)
            std::erase_if(messages, [&](const TimedMidi& m) { return m.seconds > *o.seconds; });
        p.midi = MidiPlan{MidiFileWrites(messages), false, o.out};
        break;
    }
    case Scenario::Latency:
        p.render = p.capture = p.noise = true;
        p.frames = o.seconds ? requested : uint64_t(kLatencyWaveSeconds * p.rate);
        p.device.input.kind = vdev::InputKind::Loopback;
        p.device.converterDelayFrames = kConverterDelayFrames;
        break;
    case Scenario::Panel: // run by the control panel's own runner (PanelScenario.h)
        break;
    case Scenario::AsioPlay:
        p.asio = true;
        p.sourceFile = o.file;
        p.frames = o.seconds ? std::min(requested, *fileFrames) : *fileFrames;
        p.device.input.kind = vdev::InputKind::Loopback;
        p.device.converterDelayFrames = kConverterDelayFrames;
        p.recording = o.out;
        break;
    case Scenario::AsioRecord:
    case Scenario::Record:
        p.asio = o.scenario == Scenario::AsioRecord;
        p.capture = !p.asio;
        p.frames = requested;
        p.recording = o.file;
        if (!o.input.empty()) {
            p.device.input.kind = vdev::InputKind::WavFile;
            p.device.input.wavPath = o.input;
        } else {
            p.device.input.kind = vdev::InputKind::Tone;
        }
        break;
    }
    return p;
}

std::unique_ptr<SignalSource> MakeSource(const Plan& p) {
    if (!p.sourceFile.empty())
        return MakeFileSource(std::make_unique<AudioReader>(p.sourceFile), p.frames);
    if (p.noise)
        return MakeNoise(p.frames);
    return MakeTone(p.rate, p.frames);
}

double Seconds(sim::TimeNs t) {
    return double(t) / double(sim::kSecond);
}

// The audio engine's side of the run, on a simulated thread: open the pins,
// keep render fed and capture drained until the scenario is done.
class Session {
public:
    // `probe`: the device's wire, on which the first sound played is followed
    // around the round trip (latency); null when nobody follows it.
    Session(const Plan& plan, sim::Machine& machine, sim::PluggedDevice& device,
            vdev::VirtualUac2Device& hardware, RoundTripProbe* probe, uint32_t periodFrames,
            RunReport& report)
        : plan_(plan), machine_(machine), hardware_(hardware), probe_(probe), report_(report),
          chunkFrames_(periodFrames),
          periodNs_(sim::TimeNs(periodFrames) * sim::kSecond / plan.rate) {
        const size_t queueFrames =
            std::max(kQueuePeriods * periodFrames, size_t(kQueueSeconds * plan.rate));
        if (plan.capture)
            capture_.emplace(*device.Pnp(), WavePin::kCapture, plan.rate, queueFrames);
        if (plan.render) {
            render_.emplace(*device.Pnp(), WavePin::kRender, plan.rate, queueFrames);
            source_ = MakeSource(plan);
        }
        if (!plan.recording.empty())
            writer_.emplace(plan.recording, plan.rate);
        frames_.resize(chunkFrames_ * kPackedFrameBytes + kPackedSlack);
    }

    void Run() {
        const double expected =
            double(plan_.frames) / plan_.rate + (plan_.render ? Seconds(kTail) : 0.0);
        Progress progress(expected, stderr);
        Feed();
        if (capture_)
            capture_->Run();
        if (render_)
            render_->Run();
        const sim::TimeNs start = machine_.Clock().Now();
        std::optional<sim::TimeNs> drainedAt;
        for (;;) {
            Feed();
            Drain();
            const sim::TimeNs now = machine_.Clock().Now();
            NoteMoves(now);
            progress.Update(Seconds(now - start));
            if (render_) {
                // Silence filled in while the source still had frames is a
                // glitch; after its end it is the padding of the last period.
                if (!sourceDone_)
                    report_.wave.renderSilenceFrames = render_->FramesMissed();
                if (sourceDone_ && render_->QueuedFrames() == 0 && !drainedAt)
                    drainedAt = now;
                if (drainedAt && now - *drainedAt >= kTail)
                    break;
            } else if (report_.wave.captureFrames >= plan_.frames) {
                break;
            }
            LARGE_INTEGER timeout;
            timeout.QuadPart = -4 * periodNs_ / 100; // relative, in 100 ns units
            KeWaitForSingleObject(render_ ? render_->DataMoved() : capture_->DataMoved(), Executive,
                                  KernelMode, FALSE, &timeout);
        }
        if (render_)
            render_->Stop();
        if (capture_) {
            capture_->Stop();
            Drain();
            report_.wave.captureLostFrames = capture_->FramesMissed();
        }
        Finish();
        if (probe_)
            AccountRoundTrip();
    }

private:
    void Feed() {
        if (!render_)
            return;
        // Meanwhile the port only makes more room: what is free now is filled.
        size_t room = render_->Room();
        while (!sourceDone_ && room > 0) {
            const size_t want = std::min(room, chunkFrames_);
            const size_t got = source_->ReadPacked(frames_.data(), want);
            if (got < want)
                sourceDone_ = true;
            const size_t taken = render_->Write(frames_.data(), got);
            room -= taken;
            if (probe_)
                MarkSent(frames_.data(), taken);
            check_.Sent(frames_.data(), taken);
            report_.wave.renderFrames += taken;
        }
    }

    void Drain() {
        if (capture_) {
            for (;;) {
                size_t want = chunkFrames_;
                if (!render_) // record: exactly the frames asked for
                    want =
                        size_t(std::min<uint64_t>(want, plan_.frames - report_.wave.captureFrames));
                // The count queued is read without the queue's lock.
                if (want == 0 || capture_->QueuedFrames() == 0)
                    break;
                // The frames go straight into the recording, if any.
                uint8_t* frames = writer_ ? writer_->Claim(want) : frames_.data();
                const size_t got = capture_->Read(frames, want);
                if (got == 0)
                    break;
                if (probe_)
                    FindReceived(frames, got);
                if (render_)
                    check_.Received(frames, got);
                if (writer_)
                    writer_->Commit(got);
                report_.wave.captureFrames += got;
            }
        }
        if (plan_.compareOutputs) {
            vdev::OutputSink& outputs = hardware_.Outputs();
            const size_t frames = outputs.Tap().size() / kChannels;
            tap_.resize(frames * kPackedFrameBytes + kPackedSlack);
            PackFrames(outputs.Tap().data(), frames, tap_.data());
            check_.Received(tap_.data(), frames);
            outputs.ClearTap();
        }
    }

    // The first frame with sound in its first channel is the one followed.
    void MarkSent(const uint8_t* frames, size_t count) {
        for (size_t i = 0; i < count && !marker_; ++i) {
            const uint8_t* frame = frames + i * kPackedFrameBytes;
            int32_t samples[kChannels];
            UnpackFrames(frame, 1, samples); // reads into the slack past the last frame
            if (samples[0] != 0) {
                marker_ = Marker{report_.wave.renderFrames + i, {}};
                std::memcpy(marker_->frame, frame, kPackedFrameBytes);
                probe_->Follow(samples[0]);
            }
        }
    }

    void FindReceived(const uint8_t* frames, size_t count) {
        for (size_t i = 0; i < count && marker_ && !markerReceived_; ++i)
            if (std::memcmp(frames + i * kPackedFrameBytes, marker_->frame, kPackedFrameBytes) == 0)
                markerReceived_ = report_.wave.captureFrames + i;
    }

    // Each period the port moves a half into render's cyclic buffer and one
    // out of capture's; the rig wakes on it at the period's time.
    void NoteMoves(sim::TimeNs now) {
        if (!probe_ || !render_ || !capture_)
            return;
        const uint64_t rendered = render_->FramesMoved(), captured = capture_->FramesMoved();
        if (renderMoves_.empty() || renderMoves_.back().frames != rendered)
            renderMoves_.push_back({now, rendered});
        if (captureMoves_.empty() || captureMoves_.back().frames != captured)
            captureMoves_.push_back({now, captured});
    }

    // The host's side of the wave round trip: the port moves the frame into
    // the cyclic buffer and the render stream passes it on in the same period;
    // it is routed by the next one and sent by the one after. It is handed
    // back by the period that moves it out of capture's cyclic buffer.
    void AccountRoundTrip() {
        if (!marker_ || !markerReceived_)
            return;
        auto firstPast = [](const std::vector<Move>& moves, uint64_t frame) {
            return std::ranges::find_if(moves, [&](const Move& m) { return m.frames > frame; });
        };
        // The frames the port had moved before the half that holds `frame`.
        auto before = [](const std::vector<Move>& moves, std::vector<Move>::const_iterator move) {
            return move == moves.begin() ? 0 : move[-1].frames;
        };
        const auto out = firstPast(renderMoves_, marker_->sent);
        const auto back = firstPast(captureMoves_, *markerReceived_);
        if (renderMoves_.end() - out < 3 || back == captureMoves_.end())
            return;
        const HostRoundTrip host{out[0].at,
                                 out[1].at,
                                 out[2].at,
                                 back->at,
                                 int64_t(marker_->sent - before(renderMoves_, out)),
                                 int64_t(*markerReceived_ - before(captureMoves_, back)),
                                 int64_t(*markerReceived_) - int64_t(marker_->sent)};
        if (const std::optional<RunReport::RoundTrip> account = probe_->Account(host))
            (report_.latency ? *report_.latency : report_.latency.emplace()).wave = account;
    }

    void Finish() {
        if (plan_.render) {
            report_.wave.bitExact = check_.BitExact();
            report_.wave.offsetFrames = check_.OffsetFrames();
        }
        if (writer_) {
            writer_->Close();
            report_.recording = writer_->Path();
        } else if (!plan_.device.outputWavPath.empty())
            report_.recording = plan_.device.outputWavPath;
    }

    const Plan& plan_;
    sim::Machine& machine_;
    vdev::VirtualUac2Device& hardware_;
    RoundTripProbe* const probe_;
    RunReport& report_;
    const size_t chunkFrames_;
    const sim::TimeNs periodNs_;
    std::optional<WavePin> capture_;
    std::optional<WavePin> render_;
    std::unique_ptr<SignalSource> source_;
    bool sourceDone_ = false;
    std::optional<AudioWriter> writer_;
    LoopbackCheck check_{kPackedFrameBytes};
    std::vector<uint8_t> frames_; // packed, a chunk and the packing's slack
    std::vector<uint8_t> tap_;    // play: the device's outputs, packed

    // The round trip followed (probe_ only).
    struct Marker {
        uint64_t sent; // its index in the render stream
        uint8_t frame[kPackedFrameBytes];
    };
    struct Move {
        sim::TimeNs at;
        uint64_t frames; // moved so far
    };
    std::optional<Marker> marker_;
    std::optional<uint64_t> markerReceived_; // its index in the capture stream
    std::vector<Move> renderMoves_, captureMoves_;
};

void ReadCounters(const vdev::VirtualUac2Device& hardware, RunReport& report) {
    const vdev::StreamCounters& c = hardware.Counters();
    report.device.underruns = c.underruns;
    report.device.overruns = c.overrunBytes / (kChannels * sizeof(int32_t));
    report.device.captureDrops = c.droppedFrames;
    report.device.missedMicroframes = c.missedPlaybackMicroframes + c.missedCaptureMicroframes;
}

// Installs the driver package, plugs the device and runs the scenario; the
// device's counters go into the report.
void RunMachine(const RigOptions& options, const Plan& plan, sim::Machine& machine,
                RunReport& report) {
    if (!NT_SUCCESS(machine.InstallDriver(
            sim::UsbHardwareId(Product::UsbVendorId, Product::UsbProductId),
            options.productB ? ProductB::ServiceName : Product::ServiceName, DriverEntry)))
        throw std::runtime_error("the driver package could not be installed");
    auto model = std::make_unique<vdev::VirtualUac2Device>(plan.device);
    vdev::VirtualUac2Device& hardware = *model;
    // latency: the wire is watched for the frames followed around the round trip.
    RoundTripProbe* probe = nullptr;
    std::unique_ptr<vdev::UsbFunction> plugged;
    if (options.scenario == Scenario::Latency) {
        auto watched = std::make_unique<RoundTripProbe>(std::move(model), machine.Clock());
        probe = watched.get();
        plugged = std::move(watched);
    } else {
        plugged = std::move(model);
    }
    sim::PluggedDevice& device = machine.Plug(std::move(plugged));
    if (!device.Pnp() || device.Pnp()->State() != sim::PnpState::Started)
        throw std::runtime_error("the driver did not start the device");

    // demo --asio: a host records the inputs for as long as the wave stream runs.
    AsioPlan asioPlan;
    std::optional<AsioHostProcess> host;
    if (options.asio) {
        asioPlan.frames = plan.frames + uint64_t(plan.rate) * kTail / sim::kSecond;
        asioPlan.recording = (sim::ResolveStateDir(options.stateDir) / "demo-asio.wav").string();
        host.emplace(machine, asioPlan, plan.rate, options.productB);
    }

    std::exception_ptr failure;
    machine.Run("vdasim", [&] {
        PEPROCESS process = machine.Kernel().CreateProcess("vdasim");
        try {
            uint32_t periodFrames = 0;
            {
                sim::ProcessScope scope(process);
                TopologyControl control(device.Pnp()->Pdo());
                control.SetSampleRate(plan.rate);
                control.SetLatency(options.latency);
                periodFrames = control.PeriodFrames();
            }
            report.rateHz = plan.rate;
            report.periodFrames = periodFrames;
            if (plan.midi)
                RunMidiSession(*plan.midi, machine, device, hardware, report);
            else if (!plan.asio) {
                sim::SimThread* asio =
                    host ? machine.Clock().StartThread("asio host", [&] { host->Run(); }) : nullptr;
                Session(plan, machine, device, hardware, probe, periodFrames, report).Run();
                if (asio)
                    machine.Clock().Join(asio);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        machine.Kernel().CloseProcess(process);
        report.simulatedSeconds = Seconds(machine.Clock().Now());
    });
    if (failure)
        std::rethrow_exception(failure);
    if (host)
        host->Report(report);
    if (probe)
        MeasureAsioRoundTrip(machine, *probe, options.productB, report);
    if (plan.asio) {
        // asio-play records the file's length and the tail that is still on its way back.
        const bool play = options.scenario == Scenario::AsioPlay;
        AsioPlan asio{play ? MakeSource(plan) : nullptr,
                      plan.frames + (play ? uint64_t(plan.rate) * kTail / sim::kSecond : 0),
                      plan.recording, play};
        RunAsioHost(machine, asio, options.productB, report);
    }

    ReadCounters(hardware, report);
    hardware.Outputs().Flush();
}

} // namespace

RunReport RunRig(const RigOptions& options) {
    const auto wallStart = std::chrono::steady_clock::now();
    const Plan plan = MakePlan(options);
    RunReport report;
    report.scenario = options.scenario;
    report.virtualTime = options.virtualTime;
    report.latencySetting = options.latency;
    report.driftPpm = options.driftPpm;
    report.input = options.scenario == Scenario::Play || options.scenario == Scenario::MidiPlay ||
                           options.scenario == Scenario::AsioPlay
                       ? options.file
                       : options.input;

    const std::filesystem::path stateDir = sim::ResolveStateDir(options.stateDir);
    for (const std::string& written : {plan.recording, plan.midi ? plan.midi->jackFile : ""})
        if (!written.empty())
            std::filesystem::create_directories(std::filesystem::absolute(written).parent_path());

    std::optional<sim::UsbCapture> capture;
    if (!options.pcap.empty()) {
        std::filesystem::create_directories(std::filesystem::absolute(options.pcap).parent_path());
        capture.emplace(options.pcap, options.pcapLimitMiB << 20);
    }
    {
        sim::Machine machine(options.virtualTime ? sim::TimeMode::Virtual : sim::TimeMode::Real,
                             stateDir);
        if (capture)
            machine.Bus().Capture(&*capture);
        // A registry write that failed (a full disk) is what went wrong, whatever
        // it made fail after it; and a run whose settings were not stored did
        // not go cleanly.
        try {
            RunMachine(options, plan, machine, report);
        } catch (const std::exception&) {
            if (machine.Registry().WriteError())
                throw std::runtime_error(*machine.Registry().WriteError());
            throw;
        }
        if (machine.Registry().WriteError())
            throw std::runtime_error(*machine.Registry().WriteError());
        // The machine goes down here; the driver's last requests are recorded too.
    }
    if (capture) {
        capture->Close();
        report.capture = RunReport::Capture{capture->Path().string(), capture->Urbs(),
                                            options.pcapLimitMiB, capture->LimitReached()};
    }
    report.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return report;
}

} // namespace vdasim
