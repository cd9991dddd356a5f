// The rig's ASIO scenarios.
#pragma once

#include "Report.h"
#include "Signals.h"

#include <sim/Machine.h>

#include <memory>
#include <string>

namespace vdasim {

// latency: an impulse through the host's output 0, the device's loopback
// and its input 0; the round trip and the driver's latencies go into the
// report. The device must be plugged and started.
void MeasureAsioRoundTrip(sim::Machine& machine, RunReport& report);

// What the ASIO host plays and records in asio-play and asio-record.
struct AsioPlan {
    std::unique_ptr<SignalSource> source; // null: silence
    uint64_t frames = 0;                  // recorded
    std::string recording;                // empty: not written
    bool checkLoopback = false;           // what came back against what was played
};

// asio-play, asio-record: the host streams through the ASIO driver in its
// own process; its figures and the loopback check go into the report. The
// device must be plugged and started at the host's rate.
void RunAsioHost(sim::Machine& machine, AsioPlan& plan, RunReport& report);

} // namespace vdasim
