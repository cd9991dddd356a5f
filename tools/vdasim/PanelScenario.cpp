/*
 * Hands the scenario's options to the shared panel runner, waits for it to finish and copies its
 * result into the report, which is filled in whatever exit code comes back.
 */
#include "PanelScenario.h"

#include <PanelRun.h>

#include <chrono>

namespace vdasim {

int RunPanelScenario(const RigOptions& o, RunReport& report) {
    const auto wallStart = std::chrono::steady_clock::now();
    vdactl::PanelOptions panel;
    panel.headless = true;
    panel.seconds = o.seconds.value_or(0);
    panel.stateDir = o.stateDir;
    panel.scriptFile = o.script;
    panel.shotsDir = o.shots;
    vdactl::PanelResult result;
    const int code = vdactl::RunPanel(panel, &result);
    report.scenario = Scenario::Panel;
    report.virtualTime = result.virtualTime;
    // json::value throws on anything but an object, so a null mixer skips this and the rate and
    // latency stay 0.
    if (result.mixer.is_object()) {
        report.rateHz = result.mixer.value("sampleRate", 0u);
        report.latencySetting = result.mixer.value("latency", 0u);
    }
    report.panel = RunReport::Panel{result.mixer, o.shots};
    report.simulatedSeconds = result.simulatedSeconds;
    report.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    return code;
}

} // namespace vdasim
