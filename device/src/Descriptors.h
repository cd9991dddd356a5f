// The descriptors the device serves, built from its configuration.
#pragma once

#include "vdev/DeviceConfig.h"

#include <cstdint>
#include <vector>

namespace vdev {

// Interface numbers of the optional interfaces in the audio configuration.
uint8_t MidiInterfaceNumber(const DeviceConfig& config);     // 3
uint8_t FirmwareInterfaceNumber(const DeviceConfig& config); // 3, or 4 after MIDI
uint8_t AudioInterfaceCount(const DeviceConfig& config);

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceConfig& config, bool updateMode);
std::vector<uint8_t> BuildDeviceQualifier(bool updateMode);
std::vector<uint8_t> BuildAudioConfiguration(const DeviceConfig& config);
std::vector<uint8_t> BuildUpdateConfiguration();
// String `index` (0: the language list); empty when the device has none.
std::vector<uint8_t> BuildString(const DeviceConfig& config, uint8_t index);

} // namespace vdev
