// The rig: boots a machine with the virtual device, installs the driver
// package, sets the rate and latency through the driver's property set and
// runs the scenario through the wave filter's pins.
#pragma once

#include "Options.h"
#include "Report.h"

namespace vdasim {

// Throws std::runtime_error when the machine, the driver or a file fails.
RunReport RunRig(const RigOptions& options);

} // namespace vdasim
