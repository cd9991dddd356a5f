// The installed table of user-mode system calls.
#include <sim/Win32Services.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {
std::atomic<Win32Services*> g_services{nullptr};
}

// Never returns null: without an installed table it names the caller and aborts.
Win32Services& Services(const char* caller) {
    Win32Services* services = g_services.load();
    if (!services) {
        std::fprintf(stderr, "%s: no machine's user mode is installed (see sim::UserMode)\n",
                     caller);
        std::abort();
    }
    return *services;
}

// Stores the pointer without taking ownership; the table must outlive its use, and null uninstalls
// it.
void InstallServices(Win32Services* services) {
    g_services.store(services);
}

} // namespace sim
