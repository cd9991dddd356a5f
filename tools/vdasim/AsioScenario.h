// The rig's ASIO scenarios: the driver installed on the machine's drive and
// registered, a host in its own process.
#pragma once

#include "Report.h"
#include "RoundTripProbe.h"
#include "Signals.h"

#include <sim/Machine.h>

#include <memory>
#include <string>

namespace vdasim {

// latency: an impulse through the host's output 0, the device's loopback
// and its input 0; the round trip, its stages as `probe` (the device's
// wire) saw them, and the driver's latencies go into the report. The device
// must be plugged and started. `productB`: product B's ASIO driver, against
// the kernel driver under its service name.
void MeasureAsioRoundTrip(sim::Machine& machine, RoundTripProbe& probe, bool productB,
                          RunReport& report);

// What the ASIO host plays and records in asio-play, asio-record and demo --asio.
struct AsioPlan {
    std::unique_ptr<SignalSource> source; // null: the host only records
    uint64_t frames = 0;                  // recorded
    std::string recording;                // empty: not written
    bool checkLoopback = false;           // what came back against what was played
};

// A host streaming through the ASIO driver: its process runs on a simulated
// thread of the caller's choosing, beside other work on the machine.
class AsioHostProcess {
public:
    // Installs the driver on the machine's drive; the device must be
    // plugged and started at `rate`.
    AsioHostProcess(sim::Machine& machine, AsioPlan& plan, uint32_t rate, bool productB);
    ~AsioHostProcess();

    // On a simulated thread: the host's process from its start to its exit.
    void Run();
    // The host's figures and the loopback check into the report; throws
    // std::runtime_error when the host failed.
    void Report(RunReport& report);

private:
    // The user-mode side stays out of this header: the rig's kernel-side
    // files include it.
    struct State;
    std::unique_ptr<State> state_;
};

// asio-play, asio-record: the host alone on the machine.
void RunAsioHost(sim::Machine& machine, AsioPlan& plan, bool productB, RunReport& report);

} // namespace vdasim
