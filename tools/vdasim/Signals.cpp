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
        const size_t n = Produce(samples, Bounded(frames));
        left_ -= n;
        return n;
    }

    size_t ReadPacked(uint8_t* packed, size_t frames) final {
        const size_t n = ProducePacked(packed, Bounded(frames));
        left_ -= n;
        return n;
    }

private:
    size_t Bounded(size_t frames) const {
        return static_cast<size_t>(std::min<uint64_t>(frames, left_));
    }
    virtual size_t Produce(int32_t* samples, size_t frames) = 0;
    // Sources whose frames exist only as samples pack them here.
    virtual size_t ProducePacked(uint8_t* packed, size_t frames) {
        scratch_.resize(frames * kChannels);
        const size_t n = Produce(scratch_.data(), frames);
        PackFrames(scratch_.data(), n, packed);
        return n;
    }

    uint64_t left_;
    std::vector<int32_t> scratch_;
};

// Each channel's sine repeats after a whole number of frames (the rate over
// the greatest common divisor of rate and frequency), so both repeat after the
// least common multiple of the two: that many frames are computed once, as
// samples and packed, and copied out in a loop. Exact at any length, and one
// sin() per frame of each channel's own period.
class Tone final : public BoundedSource {
public:
    Tone(uint32_t rate, uint64_t frames) : BoundedSource(frames) {
        uint32_t length = 1;
        for (uint32_t frequency : kFrequencies)
            length = std::lcm(length, rate / std::gcd(rate, frequency));
        length_ = length;
        samples_.resize(size_t{length} * kChannels);
        for (unsigned c = 0; c < kChannels; ++c) {
            const uint32_t period = rate / std::gcd(rate, kFrequencies[c]);
            for (uint32_t k = 0; k < period; ++k) {
                const double phase = 2 * std::numbers::pi * kFrequencies[c] * double(k) / rate;
                const int32_t sample =
                    static_cast<int32_t>(std::lround(kLevel * std::sin(phase) * INT32_MAX)) &
                    kSampleMask;
                for (uint32_t n = k; n < length; n += period)
                    samples_[size_t{n} * kChannels + c] = sample;
            }
        }
        packed_.resize(size_t{length} * kPackedFrameBytes + kPackedSlack);
        PackFrames(samples_.data(), length, packed_.data());
    }

private:
    static constexpr uint32_t kFrequencies[kChannels] = {440, 660};
    static constexpr double kLevel = 0.25; // -12 dB full scale

    size_t Produce(int32_t* samples, size_t frames) override {
        return CopyOut(samples_.data(), kChannels, samples, frames);
    }
    size_t ProducePacked(uint8_t* packed, size_t frames) override {
        return CopyOut(packed_.data(), kPackedFrameBytes, packed, frames);
    }

    // `frames` frames of `perFrame` elements each from the table, from the
    // current position on.
    template <class T> size_t CopyOut(const T* table, size_t perFrame, T* out, size_t frames) {
        for (size_t done = 0; done < frames;) {
            const size_t run = std::min(frames - done, length_ - position_);
            std::copy_n(table + position_ * perFrame, run * perFrame, out + done * perFrame);
            done += run;
            position_ = (position_ + run) % length_;
        }
        return frames;
    }

    size_t length_ = 0;            // frames of the table
    std::vector<int32_t> samples_; // interleaved
    std::vector<uint8_t> packed_;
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
