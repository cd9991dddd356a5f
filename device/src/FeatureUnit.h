// A feature unit on one analog side: mute and volume per channel, applied to
// the samples on their way to the outputs or from the inputs.
#pragma once

#include <cstdint>

namespace vdev {

class FeatureUnit {
public:
    // Volume in 1/256 dB, as the Audio Class carries it.
    static constexpr int16_t kMinVolume = -127 * 256;
    static constexpr int16_t kMaxVolume = 0;
    static constexpr int16_t kVolumeResolution = 1;
    static constexpr int16_t kSilence = -32768; // "minus infinity"

    FeatureUnit();

    // Channels are 1 and 2.
    bool Muted(unsigned channel) const { return muted_[channel - 1]; }
    int16_t Volume(unsigned channel) const { return volume_[channel - 1]; }
    void SetMute(unsigned channel, bool muted);
    // Values outside the range are held at its ends; kSilence is kept.
    void SetVolume(unsigned channel, int16_t volume);
    // 0 dB and unmuted.
    void Restore();

    // Interleaved stereo, in place. 0 dB leaves samples untouched. Inline:
    // every packet comes here, mostly at 0 dB.
    void Apply(int32_t* samples, uint32_t frames) const {
        if (!passAll_)
            Scale(samples, frames);
    }

private:
    void Scale(int32_t* samples, uint32_t frames) const;
    void UpdateGain(unsigned index);

    bool muted_[2];
    int16_t volume_[2];
    int64_t gain_[2];     // Q30; 1 << 30 is 0 dB
    bool passAll_ = true; // both channels at 0 dB and unmuted
};

} // namespace vdev
