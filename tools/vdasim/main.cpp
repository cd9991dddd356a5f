// vdasim: the rig. Exit status 0 for a clean run, 1 for a failure or a run
// with glitches, 2 for bad arguments.
#include "Options.h"
#include "Report.h"
#include "Rig.h"

#include <PanelRun.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
    // The panel scenario: the control panel headless, its script of user actions and shots.
    if (argc > 1 && std::string(argv[1]) == "panel") {
        CLI::App cli{"vdasim panel: the control panel on the machine, a script and its pages"};
        vdactl::PanelOptions options;
        options.headless = true;
        vdactl::AddPanelOptions(cli, options);
        try {
            cli.parse(argc - 1, argv + 1);
        } catch (const CLI::ParseError& e) {
            return cli.exit(e) == 0 ? 0 : 2;
        }
        return vdactl::RunPanel(options);
    }
    const vdasim::ParseResult parsed = vdasim::ParseCommandLine(argc, argv, std::cout, std::cerr);
    if (!parsed.options)
        return parsed.exitCode;
    const vdasim::RigOptions& options = *parsed.options;
    try {
        const vdasim::RunReport report = vdasim::RunRig(options);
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
