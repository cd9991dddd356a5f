// What the render stream plays: a test tone, noise or a file, as frames in
// the form of AudioFile.h.
#pragma once

#include "AudioFile.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vdasim {

class SignalSource {
public:
    virtual ~SignalSource() = default;
    // Up to `frames` frames; fewer only at the end of the signal.
    virtual size_t Read(int32_t* samples, size_t frames) = 0;
    // The same frames packed as a stream carries them (PackFrames), with room
    // for kPackedSlack bytes past them.
    virtual size_t ReadPacked(uint8_t* packed, size_t frames) = 0;
};

// 440 Hz on the left and 660 Hz on the right at -12 dB full scale: the two
// channels differ, so a swap does not pass for bit-exact.
std::unique_ptr<SignalSource> MakeTone(uint32_t rate, uint64_t frames);
// Full-scale white noise, different on each channel: no two stretches are
// alike, so a loopback aligns in one place only.
std::unique_ptr<SignalSource> MakeNoise(uint64_t frames);
// The file's frames, at most `frames` of them.
std::unique_ptr<SignalSource> MakeFileSource(std::unique_ptr<AudioReader> file, uint64_t frames);

} // namespace vdasim
