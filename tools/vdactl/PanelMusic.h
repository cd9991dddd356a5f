// The music while the panel runs: the rig's tone through the "Wave" filter's render pin, so
// the output meters move, and a recording of the device's inputs (a tone of the device's own),
// so the input meters do. A thread of the machine keeps the render queue fed.
#pragma once

#include <Signals.h>
#include <WavePin.h>

#include <sim/Machine.h>
#include <sim/PnpManager.h>

#include <atomic>
#include <memory>
#include <vector>

namespace vdactl {

class PanelMusic {
public:
    // Throws std::runtime_error when a pin refuses to open or to run.
    PanelMusic(sim::Machine& machine, const sim::PnpDevice& device);
    ~PanelMusic(); // stops the feeding thread, then both streams
    PanelMusic(const PanelMusic&) = delete;
    PanelMusic& operator=(const PanelMusic&) = delete;

private:
    void Feed();

    sim::Machine& machine_;
    vdasim::WavePin recording_;
    vdasim::WavePin playback_;
    std::unique_ptr<vdasim::SignalSource> tone_;
    std::vector<uint8_t> frames_; // packed, as the pins carry them
    std::atomic<bool> stop_{false};
    sim::SimThread* feeder_ = nullptr;
};

} // namespace vdactl
