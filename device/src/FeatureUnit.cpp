/*
 * Turns each channel's mute and volume into a Q30 multiplier and scales interleaved stereo samples
 * by it. Each change of a setting runs UpdateGain, so the gains and passAll_ stay in step with it
 * and the sample loop needs no power function.
 */
#include "FeatureUnit.h"

#include <algorithm>
#include <cmath>

namespace vdev {

namespace {
constexpr int kGainBits = 30;
constexpr int64_t kUnity = int64_t{1} << kGainBits;
} // namespace

FeatureUnit::FeatureUnit() {
    Restore();
}

void FeatureUnit::Restore() {
    for (unsigned i = 0; i < 2; ++i) {
        muted_[i] = false;
        volume_[i] = 0;
        UpdateGain(i);
    }
}

void FeatureUnit::SetMute(unsigned channel, bool muted) {
    muted_[channel - 1] = muted;
    UpdateGain(channel - 1);
}

void FeatureUnit::SetVolume(unsigned channel, int16_t volume) {
    if (volume != kSilence)
        volume = std::clamp(volume, kMinVolume, kMaxVolume);
    volume_[channel - 1] = volume;
    UpdateGain(channel - 1);
}

void FeatureUnit::UpdateGain(unsigned index) {
    // Volume counts 1/256 dB: -1536 is -6 dB, a factor of about 0.501 of kUnity.
    if (muted_[index] || volume_[index] == kSilence)
        gain_[index] = 0;
    else if (volume_[index] == 0)
        gain_[index] = kUnity;
    else
        gain_[index] = std::llround(std::pow(10.0, volume_[index] / 256.0 / 20.0) * kUnity);
    passAll_ = gain_[0] == kUnity && gain_[1] == kUnity;
}

void FeatureUnit::Scale(int32_t* samples, uint32_t frames) const {
    // Gains never exceed unity, so the rounded product always fits.
    constexpr int64_t kHalf = kUnity / 2;
    for (uint32_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < 2; ++c) {
            int32_t& s = samples[f * 2 + c];
            // gain_ is 64-bit, so the product is too. Adding half rounds to nearest: 3 at half
            // gain becomes 2.
            s = static_cast<int32_t>((s * gain_[c] + kHalf) >> kGainBits);
        }
    }
}

} // namespace vdev
