#include "AudioFunction.h"

#include "AnalogInputs.h"
#include "LoopbackLine.h"
#include "vdev/DeviceLayout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace vdev {

namespace {

constexpr double kMaxDriftPpm = 1000.0;
// FIFO capacity, and the level at which the DAC starts.
constexpr uint32_t kFifoMilliseconds = 32;
constexpr uint32_t kFifoMaxFrames = 192000 * kFifoMilliseconds / 1000;
// 192 kHz + 1000 ppm gives at most 25 frames in one microframe.
constexpr uint32_t kMaxMicroframeFrames = 32;
// Played frames are delivered, and silence is played, in chunks of up to
// this many frames. The FIFO keeps that many frames taken where they are,
// so that they are delivered from there: few, for its ring to stay small.
constexpr uint32_t kChunkFrames = 256;

} // namespace

bool AudioFunction::IsSupportedRate(uint32_t rate) {
    return std::find(kSupportedRates.begin(), kSupportedRates.end(), rate) != kSupportedRates.end();
}

AudioFunction::AudioFunction(const DeviceConfig& config)
    : initialRate_(config.initialSampleRate),
      clock_(config.initialSampleRate, config.clockDriftPpm), fifo_(kFifoMaxFrames, kChunkFrames),
      sink_(config.outputWavPath, config.initialSampleRate, config.tapOutputs),
      dacFrames_(size_t{std::max(kMaxMicroframeFrames, kChunkFrames)} * kChannels),
      adcFrames_(size_t{kMaxMicroframeFrames} * kChannels) {
    if (!IsSupportedRate(config.initialSampleRate))
        throw std::invalid_argument("unsupported initial sample rate");
    if (!(std::fabs(config.clockDriftPpm) <= kMaxDriftPpm))
        throw std::invalid_argument("clock drift beyond +-1000 ppm");
    if (config.input.kind == InputKind::Loopback)
        line_ = std::make_unique<LoopbackLine>(config.converterDelayFrames);
    else
        input_ = MakeAnalogInput(config.input);
    ConfigureFifo();
}

AudioFunction::~AudioFunction() {
    DeliverPlayed();
}

void AudioFunction::ConfigureFifo() {
    const uint32_t rate = clock_.Rate();
    DeliverPlayed(); // before the FIFO's storage is used again
    // Start once a millisecond is buffered: enough to ride out the host
    // mirroring packet sizes from an earlier microframe.
    fifo_.Configure(rate * kFifoMilliseconds / 1000, (rate + 999) / 1000);
}

bool AudioFunction::SetSampleRate(uint32_t rate) {
    if (!IsSupportedRate(rate))
        return false;
    if (rate == clock_.Rate())
        return true;
    clock_.SetRate(rate, dac_.microframe);
    ConfigureFifo();
    return true;
}

FeatureUnit* AudioFunction::Unit(uint8_t unitId) {
    if (unitId == kPlaybackFeatureUnitId)
        return &outputUnit_;
    if (unitId == kCaptureFeatureUnitId)
        return &inputUnit_;
    return nullptr;
}

const FeatureUnit* AudioFunction::Unit(uint8_t unitId) const {
    if (unitId == kPlaybackFeatureUnitId)
        return &outputUnit_;
    if (unitId == kCaptureFeatureUnitId)
        return &inputUnit_;
    return nullptr;
}

void AudioFunction::StartPlayback() {
    playbackRunning_ = true;
    DeliverPlayed(); // before the FIFO's storage is used again
    fifo_.Clear();
    nextPlayback_ = 0;
}

void AudioFunction::StopPlayback() {
    playbackRunning_ = false;
    DeliverPlayed(); // before the FIFO's storage is used again
    fifo_.Clear();
    nextPlayback_ = 0;
}

void AudioFunction::StartCapture() {
    captureRunning_ = true;
    nextCapture_ = 0;
}

void AudioFunction::StopCapture() {
    captureRunning_ = false;
    nextCapture_ = 0;
}

void AudioFunction::RestoreFactorySettings() {
    SetSampleRate(initialRate_);
    outputUnit_.Restore();
    inputUnit_.Restore();
}

void AudioFunction::Reboot() {
    StopPlayback();
    StopCapture();
    RestoreFactorySettings();
    ResetCounters();
}

void AudioFunction::StartTime(uint64_t microframe) {
    // The outputs start at the first microframe the device sees.
    timeStarted_ = true;
    clock_.MoveTo(dac_, microframe);
}

[[gnu::always_inline]] inline void AudioFunction::PlayTo(uint64_t microframe) {
    Touch(microframe);
    while (dac_.microframe < microframe) {
        if (!playbackRunning_ || !fifo_.Started()) {
            PlaySilence(microframe, false);
            return;
        }
        if (fifo_.Frames() == 0) {
            // Nothing more can arrive for these microframes: all of them starve.
            PlaySilence(microframe, true);
            return;
        }
        // One microframe from the FIFO, played where the FIFO holds it.
        const uint64_t first = dac_.frame;
        const uint32_t frames = clock_.Step(dac_);
        uint32_t at;
        const uint32_t got = fifo_.Take(frames, &at);
        counters_.playedFrames += got;
        if (got < frames) {
            PlayShort(first, at, got, frames);
            continue;
        }
        if (playedFrames_ + frames > kChunkFrames || first != playedFirst_ + playedFrames_)
            DeliverPlayed();
        if (playedFrames_ == 0) {
            playedFirst_ = first;
            playedAt_ = at;
        }
        // The gain in force when the frames are played.
        ForEachRun(at, frames,
                   [&](int32_t* samples, uint32_t n, uint32_t) { outputUnit_.Apply(samples, n); });
        playedFrames_ += frames;
    }
}

// A microframe the FIFO ran short in: the frames it had, then silence.
void AudioFunction::PlayShort(uint64_t first, uint32_t at, uint32_t got, uint32_t frames) {
    ++counters_.underruns;
    DeliverPlayed();
    int32_t* samples = dacFrames_.data();
    ForEachRun(at, got, [&](const int32_t* run, uint32_t n, uint32_t done) {
        std::copy_n(run, size_t{n} * kChannels, samples + size_t{done} * kChannels);
    });
    std::fill(samples + size_t{got} * kChannels, samples + size_t{frames} * kChannels, 0);
    outputUnit_.Apply(samples, frames);
    sink_.Play(samples, frames);
    if (line_)
        line_->Write(first, samples, frames);
}

void AudioFunction::AdvanceTo(uint64_t microframe) {
    PlayTo(microframe);
}

void AudioFunction::Deliver() {
    ForEachRun(playedAt_, playedFrames_, [&](const int32_t* samples, uint32_t n, uint32_t done) {
        sink_.Play(samples, n);
        if (line_)
            line_->Write(playedFirst_ + done, samples, n);
    });
    playedFrames_ = 0;
}

// Microframes up to `untilMicroframe` with the outputs silent: idle (not
// recorded) or a running stream that starved (recorded, every microframe an
// underrun).
void AudioFunction::PlaySilence(uint64_t untilMicroframe, bool underrun) {
    DeliverPlayed();
    const uint64_t first = dac_.frame;
    if (underrun)
        counters_.underruns += untilMicroframe - dac_.microframe;
    clock_.MoveTo(dac_, untilMicroframe);
    const uint64_t frames = dac_.frame - first;
    if (line_)
        line_->WriteSilence(first, frames);
    if (!underrun)
        return;
    std::fill(dacFrames_.begin(), dacFrames_.end(), 0);
    for (uint64_t done = 0; done < frames;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames - done, kChunkFrames));
        sink_.Play(dacFrames_.data(), n);
        done += n;
    }
}

void AudioFunction::PlaybackTransfer(uint64_t firstMicroframe, const uint8_t* buffer,
                                     std::span<const IsoPacket> packets) {
    if (!playbackRunning_ || packets.empty())
        return;
    // The transfer's microframes follow each other: only its first can skip.
    if (firstMicroframe > nextPlayback_ && nextPlayback_ != 0)
        counters_.missedPlaybackMicroframes += firstMicroframe - nextPlayback_;
    nextPlayback_ = firstMicroframe + packets.size();
    uint64_t overrunBytes = 0, bytes = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const IsoPacket packet = packets[i];
        PlayTo(firstMicroframe + i);
        overrunBytes += fifo_.Write(buffer + packet.offset, packet.length);
        bytes += packet.length;
    }
    counters_.overrunBytes += overrunBytes;
    counters_.playbackPackets += packets.size();
    counters_.playbackBytes += bytes;
}

void AudioFunction::CaptureTransfer(uint64_t firstMicroframe, uint8_t* buffer,
                                    std::span<const IsoPacket> packets, uint32_t* sent) {
    if (!captureRunning_) {
        std::fill_n(sent, packets.size(), 0u);
        return;
    }
    uint64_t droppedFrames = 0, capturedFrames = 0, capturePackets = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        const uint64_t microframe = firstMicroframe + i;
        uint8_t* const data = buffer + packets[i].offset;
        // The outputs must have played this microframe before a loopback
        // samples it; they mostly have, as OUT packets come a transfer ahead.
        Touch(microframe);
        if (dac_.microframe <= microframe)
            AdvanceTo(microframe + 1);
        if (line_)
            DeliverPlayed();
        if (microframe != nextCapture_ && nextCapture_ != 0) {
            if (microframe < nextCapture_) {
                sent[i] = 0; // asked twice: that microframe's frames are gone
                continue;
            }
            counters_.missedCaptureMicroframes += microframe - nextCapture_;
            droppedFrames += clock_.FrameAt(microframe) - clock_.FrameAt(nextCapture_);
        }
        nextCapture_ = microframe + 1;
        clock_.MoveTo(adc_, microframe);
        const uint64_t first = adc_.frame;
        const uint32_t frames = clock_.Step(adc_);
        const uint32_t taken = std::min(frames, packets[i].length / kFrameBytes);
        // The converters write straight into the packet when all of their
        // frames go and the buffer is aligned for samples; otherwise through a
        // copy.
        const bool direct =
            taken == frames && reinterpret_cast<uintptr_t>(data) % alignof(int32_t) == 0;
        int32_t* samples = direct ? reinterpret_cast<int32_t*>(data) : adcFrames_.data();
        if (line_)
            line_->Read(first, samples, frames);
        else
            input_->Sample(first, samples, frames, clock_.Rate());
        inputUnit_.Apply(samples, frames);
        if (!direct && taken > 0)
            std::memcpy(data, samples, size_t{taken} * kFrameBytes);
        droppedFrames += frames - taken;
        capturedFrames += taken;
        ++capturePackets;
        sent[i] = taken * kFrameBytes;
    }
    counters_.droppedFrames += droppedFrames;
    counters_.capturedFrames += capturedFrames;
    counters_.capturePackets += capturePackets;
}

} // namespace vdev
