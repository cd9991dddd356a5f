// vdactl and orloctl: the control panel of the product on a simulated machine (PanelRun.h).
#include "PanelRun.h"
#include "PanelWindow.h"

#include <Product.h>

int main(int argc, char** argv) {
    CLI::App cli{std::string(Product::IsProductB ? "orloctl" : "vdactl") +
                 ": the control panel on a simulated machine"};
    vdactl::PanelOptions options;
    cli.add_flag("--headless", options.headless, "run without a window");
    cli.add_option("--screenshot", options.screenshot,
                   "write the real window's pixels to this PNG");
    vdactl::AddPanelOptions(cli, options);
    CLI11_PARSE(cli, argc, argv);
    return vdactl::RunPanel(options, nullptr, vdactl::ShowPanelWindow);
}
