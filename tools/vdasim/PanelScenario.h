// The rig's panel scenario: the control panel headless on the machine, through the runner
// vdactl and orloctl share (PanelRun.h).
#pragma once

#include "Options.h"
#include "Report.h"

namespace vdasim {

// The panel's exit status: 0, or 2 for bad input (said on stderr); `report` is filled in.
int RunPanelScenario(const RigOptions& options, RunReport& report);

} // namespace vdasim
