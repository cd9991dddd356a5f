/*
 * Produces the 32-bit stereo samples that stand at the converters, from silence, a sine or a sound
 * file, behind one Sample call. MakeAnalogInput picks the backend from the configuration, and
 * Sample then fills interleaved left/right pairs for a range of device frames. The tone and the
 * file backend remember the device frame they expect next, so a call that starts later first moves
 * the sine phase or the file position across the gap. Calls therefore have to come in rising frame
 * order.
 */
#include "AnalogInputs.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace vdev {

namespace {

constexpr double kFullScale = 2147483648.0;

// Clamps before the cast, because 1.0 scales to 2147483648, one past the largest int32_t, and
// converting that would be undefined. So 1.0 gives 2147483647 and -1.0 gives exactly -2147483648.
int32_t ToSample(double fraction) {
    const double v = std::round(fraction * kFullScale);
    return static_cast<int32_t>(std::clamp(v, -kFullScale, kFullScale - 1.0));
}

class SilenceInput final : public AnalogInput {
public:
    void Sample(uint64_t, int32_t* samples, uint32_t frames, uint32_t) override {
        std::fill_n(samples, size_t{frames} * 2, 0);
    }
};

// The same sine on both inputs, continuous across gaps and rate changes.
class ToneInput final : public AnalogInput {
public:
    // Levels above 0 dB count as 0 dB; -20 dB gives an amplitude of about 0.1. The last factor
    // puts the 0 dB peak at 2147483647, so neither half-wave is clipped.
    ToneInput(double frequencyHz, double levelDb)
        : frequency_(frequencyHz), amplitude_(std::pow(10.0, std::min(levelDb, 0.0) / 20.0) *
                                              (kFullScale - 1.0) / kFullScale) {}

    void Sample(uint64_t first, int32_t* samples, uint32_t frames, uint32_t rate) override {
        const double step = frequency_ / rate;
        // At 1000 Hz and 48000 frames per second a gap of 48 frames is one whole cycle and leaves
        // the phase where it was. The gap is counted at the rate of the current call.
        if (started_ && first > next_)
            phase_ = std::fmod(phase_ + static_cast<double>(first - next_) * step, 1.0);
        started_ = true;
        for (uint32_t i = 0; i < frames; ++i) {
            const int32_t s = ToSample(amplitude_ * std::sin(2.0 * std::numbers::pi * phase_));
            samples[i * 2] = s;
            samples[i * 2 + 1] = s;
            phase_ += step;
            // One subtraction is enough while the frequency is below the sample rate.
            if (phase_ >= 1.0)
                phase_ -= 1.0;
        }
        next_ = first + frames;
    }

private:
    double frequency_;
    double amplitude_;
    double phase_ = 0.0; // in cycles
    bool started_ = false;
    uint64_t next_ = 0;
};

// A file played into the inputs one file frame per device frame, from the
// first frame sampled on; silence after its end.
class WavInput final : public AnalogInput {
public:
    explicit WavInput(const std::string& path) {
        SF_INFO info{};
        file_ = sf_open(path.c_str(), SFM_READ, &info);
        if (file_ == nullptr)
            throw std::runtime_error("cannot open the input file " + path + ": " +
                                     sf_strerror(nullptr));
        channels_ = static_cast<uint32_t>(info.channels);
        buffer_.resize(size_t{kChunkFrames} * channels_);
    }
    ~WavInput() override { sf_close(file_); }
    WavInput(const WavInput&) = delete;
    WavInput& operator=(const WavInput&) = delete;

    void Sample(uint64_t first, int32_t* samples, uint32_t frames, uint32_t) override {
        if (started_ && first > next_)
            Skip(first - next_);
        started_ = true;
        // Set before the loop, since the loop returns early at the end of the file.
        next_ = first + frames;
        for (uint32_t i = 0; i < frames; ++i) {
            if (position_ == available_ && !Refill()) {
                std::fill_n(samples + size_t{i} * 2, size_t{frames - i} * 2, 0);
                return;
            }
            const double* frame = &buffer_[size_t{position_} * channels_];
            // A mono file feeds both inputs; channels beyond two are not wired.
            samples[i * 2] = ToSample(frame[0]);
            samples[i * 2 + 1] = ToSample(channels_ > 1 ? frame[1] : frame[0]);
            ++position_;
        }
    }

private:
    static constexpr uint32_t kChunkFrames = 4096;

    bool Refill() {
        if (ended_)
            return false;
        // Doubles carry every integer format exactly and scale float files.
        const sf_count_t n = sf_readf_double(file_, buffer_.data(), kChunkFrames);
        position_ = 0;
        available_ = n > 0 ? static_cast<uint32_t>(n) : 0;
        ended_ = available_ == 0;
        return !ended_;
    }

    // Uses up buffered frames first, then seeks for the rest: with 96 frames left, a skip of 200
    // takes those 96 and seeks 104 on. The buffer is then empty, so the next Refill reads from the
    // new place. A failed seek, such as one past the end, ends the input.
    void Skip(uint64_t frames) {
        const uint64_t inBuffer = std::min<uint64_t>(frames, available_ - position_);
        position_ += static_cast<uint32_t>(inBuffer);
        frames -= inBuffer;
        if (frames > 0 && !ended_ && sf_seek(file_, static_cast<sf_count_t>(frames), SEEK_CUR) < 0)
            ended_ = true;
    }

    SNDFILE* file_;
    uint32_t channels_;
    std::vector<double> buffer_;
    uint32_t position_ = 0;
    uint32_t available_ = 0;
    bool ended_ = false;
    bool started_ = false;
    uint64_t next_ = 0;
};

} // namespace

std::unique_ptr<AnalogInput> MakeAnalogInput(const AnalogInputConfig& config) {
    switch (config.kind) {
    case InputKind::Silence:
    case InputKind::Loopback:
        break;
    case InputKind::Tone:
        return std::make_unique<ToneInput>(config.toneFrequencyHz, config.toneLevelDb);
    case InputKind::WavFile:
        return std::make_unique<WavInput>(config.wavPath);
    }
    return std::make_unique<SilenceInput>();
}

} // namespace vdev
