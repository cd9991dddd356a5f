// Where the machine keeps its state (the registry hive among it).
#pragma once

#include <filesystem>
#include <string_view>

namespace sim {

// The --state-dir option when given (non-empty), else $VDA_STATE_DIR, else
// $XDG_STATE_HOME/vda, else ~/.local/state/vda. Empty variables count as unset.
// Throws std::runtime_error when none applies (no HOME either).
std::filesystem::path ResolveStateDir(std::string_view stateDirOption);

} // namespace sim
