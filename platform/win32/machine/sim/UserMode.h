// The user-mode side of a machine: installs the system calls that the Win32
// libraries use (registry, SetupAPI, device notifications, the machine's
// drives) for as long as it lives. One per machine, created after it and
// destroyed before it, on the machine's main thread.
#pragma once

#include <sim/Machine.h>
#include <sim/Win32Services.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace sim {

class UserMode {
public:
    explicit UserMode(Machine& machine);
    ~UserMode();
    UserMode(const UserMode&) = delete;
    UserMode& operator=(const UserMode&) = delete;

    // Puts a copy of a host file on the machine's drives at a Windows path
    // (C:\Windows\System32\x.dll); the drives live in the state folder, and
    // Windows paths compare without regard to case. False when the copy fails.
    bool InstallFile(const std::filesystem::path& hostFile, std::string_view windowsPath);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
