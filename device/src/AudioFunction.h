// The audio hardware behind the USB interface: the sample clock, the DAC with
// its FIFO, the ADC, the feature units and the analog inputs and outputs.
//
// The analog side runs lazily in bus time. Microframe m is played once the
// device knows no more OUT data can arrive for it: when the OUT packet of a
// later microframe arrives, when the IN packet of m is asked, or when
// AdvanceTo passes it. Each OUT packet enters the FIFO at the start of its
// microframe, before the DAC takes that microframe's frames.
//
// Played frames reach the outputs (meters, recording, loopback line) in
// batches of many microframes rather than one by one, from where the FIFO
// holds them: before anything looks at the outputs or the line, everything
// played so far has reached them.
#pragma once

#include "FeatureUnit.h"
#include "PlaybackFifo.h"
#include "SampleClock.h"
#include "vdev/DeviceConfig.h"
#include "vdev/DeviceState.h"
#include "vdev/OutputSink.h"
#include "vdev/UsbFunction.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace vdev {

class AnalogInput;
class LoopbackLine;

class AudioFunction {
public:
    // Throws std::invalid_argument for an unsupported rate or drift, and
    // std::runtime_error when the input file cannot be opened.
    explicit AudioFunction(const DeviceConfig& config);
    ~AudioFunction();

    static bool IsSupportedRate(uint32_t rate);
    uint32_t SampleRate() const { return clock_.Rate(); }
    // False for a rate the clock cannot run at. A new rate empties the FIFO.
    bool SetSampleRate(uint32_t rate);
    // nullptr for an id that is not a feature unit.
    FeatureUnit* Unit(uint8_t unitId);
    const FeatureUnit* Unit(uint8_t unitId) const;

    // Alternate setting 1 (re)starts a stream; 0 or a pipe reset ends it.
    void StartPlayback();
    void StopPlayback();
    void StartCapture();
    void StopCapture();
    bool PlaybackRunning() const { return playbackRunning_; }
    bool CaptureRunning() const { return captureRunning_; }

    // The initial rate, 0 dB unmuted units.
    void RestoreFactorySettings();
    // Restarted firmware: streams stopped, factory settings, counters cleared.
    void Reboot();
    void ResetCounters() { counters_ = {}; }

    // The isochronous packets of one transfer, one per microframe from
    // `firstMicroframe` on, each where its IsoPacket puts it in `buffer`;
    // capture writes the bytes sent of packet i to sent[i].
    void PlaybackTransfer(uint64_t firstMicroframe, const uint8_t* buffer,
                          std::span<const IsoPacket> packets);
    void CaptureTransfer(uint64_t firstMicroframe, uint8_t* buffer,
                         std::span<const IsoPacket> packets, uint32_t* sent);
    // Bus time has reached the start of `microframe`.
    void AdvanceTo(uint64_t microframe);

    const StreamCounters& Counters() const { return counters_; }
    const PlaybackFifo& Fifo() const { return fifo_; }
    // Everything played so far included.
    OutputSink& Outputs() {
        DeliverPlayed();
        return sink_;
    }

private:
    void Touch(uint64_t microframe) {
        if (!timeStarted_)
            StartTime(microframe);
    }
    void StartTime(uint64_t microframe);
    void ConfigureFifo();
    // AdvanceTo, inline where each OUT packet plays the microframe before.
    void PlayTo(uint64_t microframe);
    void PlayShort(uint64_t first, uint32_t at, uint32_t got, uint32_t frames);
    void PlaySilence(uint64_t untilMicroframe, bool underrun);
    // The FIFO's storage frames [at, at + frames), in at most two runs:
    // f(samples, frames of the run, frames before it).
    template <typename F> void ForEachRun(uint32_t at, uint32_t frames, F&& f) {
        const uint32_t first = std::min(frames, fifo_.StorageFrames() - at);
        f(fifo_.Frame(at), first, 0u);
        if (first < frames)
            f(fifo_.Frame(0), frames - first, first);
    }
    // The frames played since the last delivery go to the outputs and the line.
    void DeliverPlayed() {
        if (playedFrames_ > 0)
            Deliver();
    }
    void Deliver();

    uint32_t initialRate_;
    SampleClock clock_;
    PlaybackFifo fifo_;
    FeatureUnit outputUnit_; // 0x0A
    FeatureUnit inputUnit_;  // 0x0B
    // What the inputs hear: the outputs through the line, or one backend.
    std::unique_ptr<LoopbackLine> line_;
    std::unique_ptr<AnalogInput> input_;
    OutputSink sink_;

    bool timeStarted_ = false;
    ClockPosition dac_; // the first microframe not yet played
    ClockPosition adc_; // the next capture microframe
    bool playbackRunning_ = false;
    bool captureRunning_ = false;
    // One past the microframe of the stream's last packet; 0 before the first.
    uint64_t nextPlayback_ = 0;
    uint64_t nextCapture_ = 0;
    // Played frames not yet delivered, where the FIFO keeps them.
    uint64_t playedFirst_ = 0; // device frame of the first of them
    uint32_t playedAt_ = 0;    // their storage frame in the FIFO
    uint32_t playedFrames_ = 0;
    std::vector<int32_t> dacFrames_; // a microframe the FIFO ran short in, then silence
    std::vector<int32_t> adcFrames_;
    StreamCounters counters_;
};

} // namespace vdev
