// vdasim: the rig. Exit status 0 for a clean run, 1 for a failure or a run
// with glitches, 2 for bad arguments.
#include "Options.h"
#include "PanelScenario.h"
#include "Report.h"
#include "Rig.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    // A file that reaches the size limit fails its write (EFBIG), which is
    // reported like a full disk, rather than ending the run.
    std::signal(SIGXFSZ, SIG_IGN);
    const vdasim::ParseResult parsed = vdasim::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.options)
        return parsed.exitCode;
    const vdasim::RigOptions& options = *parsed.options;
    try {
        vdasim::RunReport report;
        if (options.scenario == vdasim::Scenario::Panel) {
            if (int code = vdasim::RunPanelScenario(options, report))
                return code;
        } else {
            report = vdasim::RunRig(options);
        }
        vdasim::PrintReport(report, stdout);
        if (!options.json.empty()) {
            std::ofstream json(options.json);
            json << vdasim::ToJson(report).dump(2) << "\n";
            if (!json)
                throw std::runtime_error(options.json + ": cannot write the report");
        }
        return report.Clean() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vdasim: %s\n", e.what());
        return 1;
    }
}
