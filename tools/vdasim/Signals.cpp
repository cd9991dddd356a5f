#include "Signals.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace vdasim {

namespace {

// Counts the frames a source may still give.
class BoundedSource : public SignalSource {
public:
    explicit BoundedSource(uint64_t frames) : left_(frames) {}

    size_t Read(int32_t* samples, size_t frames) final {
        const size_t n = Produce(samples, static_cast<size_t>(std::min<uint64_t>(frames, left_)));
        left_ -= n;
        return n;
    }

private:
    virtual size_t Produce(int32_t* samples, size_t frames) = 0;
    uint64_t left_;
};

// Each channel's sine repeats after a whole number of frames (the rate over
// the greatest common divisor of rate and frequency), so both repeat after the
// least common multiple of the two: that many interleaved frames are computed
// once and copied out in a loop. Exact at any length, and no sin() per sample.
class Tone final : public BoundedSource {
public:
    Tone(uint32_t rate, uint64_t frames) : BoundedSource(frames) {
        uint32_t length = 1;
        for (uint32_t frequency : kFrequencies)
            length = std::lcm(length, rate / std::gcd(rate, frequency));
        frames_.resize(size_t{length} * kChannels);
        for (unsigned c = 0; c < kChannels; ++c) {
            const uint32_t period = rate / std::gcd(rate, kFrequencies[c]);
            for (uint32_t n = 0; n < length; ++n) {
                const uint32_t k = n % period;
                const double phase = 2 * std::numbers::pi * kFrequencies[c] * double(k) / rate;
                frames_[size_t{n} * kChannels + c] =
                    static_cast<int32_t>(std::lround(kLevel * std::sin(phase) * INT32_MAX)) &
                    kSampleMask;
            }
        }
    }

private:
    static constexpr uint32_t kFrequencies[kChannels] = {440, 660};
    static constexpr double kLevel = 0.25; // -12 dB full scale

    size_t Produce(int32_t* samples, size_t frames) override {
        const size_t length = frames_.size() / kChannels;
        for (size_t done = 0; done < frames;) {
            const size_t run = std::min(frames - done, length - position_);
            std::copy_n(&frames_[position_ * kChannels], run * kChannels,
                        samples + done * kChannels);
            done += run;
            position_ = (position_ + run) % length;
        }
        return frames;
    }

    std::vector<int32_t> frames_; // interleaved
    size_t position_ = 0;
};

class Noise final : public BoundedSource {
public:
    explicit Noise(uint64_t frames) : BoundedSource(frames) {}

private:
    size_t Produce(int32_t* samples, size_t frames) override {
        for (size_t i = 0; i < frames * kChannels; ++i) {
            // xorshift64: cheap, and the same noise on every run.
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            samples[i] = static_cast<int32_t>(state_ >> 32) & kSampleMask;
        }
        return frames;
    }

    uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

class FileSource final : public BoundedSource {
public:
    FileSource(std::unique_ptr<AudioReader> file, uint64_t frames)
        : BoundedSource(frames), file_(std::move(file)) {}

private:
    size_t Produce(int32_t* samples, size_t frames) override {
        return file_->Read(samples, frames);
    }

    std::unique_ptr<AudioReader> file_;
};

} // namespace

std::unique_ptr<SignalSource> MakeTone(uint32_t rate, uint64_t frames) {
    return std::make_unique<Tone>(rate, frames);
}

std::unique_ptr<SignalSource> MakeNoise(uint64_t frames) {
    return std::make_unique<Noise>(frames);
}

std::unique_ptr<SignalSource> MakeFileSource(std::unique_ptr<AudioReader> file, uint64_t frames) {
    return std::make_unique<FileSource>(std::move(file), frames);
}

} // namespace vdasim
