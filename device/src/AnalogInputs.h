// What the analog inputs are connected to: silence, a tone, a WAV file or the
// outputs themselves.
#pragma once

#include "vdev/DeviceConfig.h"

#include <cstdint>
#include <memory>

namespace vdev {

class AnalogInput {
public:
    virtual ~AnalogInput() = default;
    // The samples the converters take at device frames [first, first +
    // frames), at `rate`. Calls move forward; a gap between two calls is
    // time that passed without samples being wanted.
    virtual void Sample(uint64_t first, int32_t* samples, uint32_t frames, uint32_t rate) = 0;
};

// Throws std::runtime_error when a WAV file cannot be opened. The outputs
// (InputKind::Loopback) are no backend of their own: the audio function reads
// its loopback line straight into each packet.
std::unique_ptr<AnalogInput> MakeAnalogInput(const AnalogInputConfig& config);

} // namespace vdev
