/*
 * Picks the state folder from the option, then from environment variables in a fixed order, and
 * throws when none is given.
 */
#include <sim/StateDir.h>

#include <cstdlib>
#include <stdexcept>

namespace sim {
namespace {

// An empty variable counts as unset, so the search moves on.
const char* Variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace

std::filesystem::path ResolveStateDir(std::string_view stateDirOption) {
    if (!stateDirOption.empty())
        return std::filesystem::path(stateDirOption);
    if (const char* dir = Variable("VDA_STATE_DIR"))
        return dir;
    // VDA_STATE_DIR is used as it stands, while the shared base folders get a "vda" subfolder.
    if (const char* stateHome = Variable("XDG_STATE_HOME"))
        return std::filesystem::path(stateHome) / "vda";
    if (const char* home = Variable("HOME"))
        return std::filesystem::path(home) / ".local" / "state" / "vda";
    throw std::runtime_error("no state folder: give --state-dir or set VDA_STATE_DIR, "
                             "XDG_STATE_HOME or HOME");
}

} // namespace sim
