// Where the analog outputs go: level meters, and optionally a WAV recording
// and an in-memory tap of every frame played.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace vdev {

class OutputSink {
public:
    // An empty path records no file. The recording is opened here, with the
    // rate the device starts at, so that a path that cannot be written fails
    // at construction (std::runtime_error) and never inside a bus call.
    OutputSink(const std::string& wavPath, uint32_t rate, bool tap);
    ~OutputSink();
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // Frames the DAC played (interleaved stereo). The file keeps the rate it
    // was opened with.
    void Play(const int32_t* samples, uint32_t frames);

    // Since the last ResetLevels: largest magnitude and RMS (in sample
    // units) per channel 0 or 1, and the frames measured.
    uint32_t Peak(unsigned channel) const { return peak_[channel]; }
    double Rms(unsigned channel) const;
    uint64_t MeasuredFrames() const { return measuredFrames_; }
    void ResetLevels();

    uint64_t FramesPlayed() const { return framesPlayed_; }
    // Interleaved samples of every frame played since the last ClearTap.
    const std::vector<int32_t>& Tap() const { return tap_; }
    void ClearTap() { tap_.clear(); }

    // Writes buffered frames and the header, so the file can be read now.
    void Flush();

private:
    void WritePending();
    void Measure(const int32_t* samples, uint32_t frames); // peaks and sums of squares

    bool tapEnabled_;
    sf_private_tag* file_ = nullptr;
    std::vector<int32_t> pending_; // frames not yet written to the file
    std::vector<int32_t> tap_;
    uint32_t peak_[2] = {};
    double sumSquares_[2] = {};
    uint64_t measuredFrames_ = 0;
    uint64_t framesPlayed_ = 0;
};

} // namespace vdev
