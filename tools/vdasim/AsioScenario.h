// The rig's ASIO scenarios.
#pragma once

#include "Report.h"

#include <sim/Machine.h>

namespace vdasim {

// latency: an impulse through the host's output 0, the device's loopback
// and its input 0; the round trip and the driver's latencies go into the
// report. The device must be plugged and started.
void MeasureAsioRoundTrip(sim::Machine& machine, RunReport& report);

} // namespace vdasim
