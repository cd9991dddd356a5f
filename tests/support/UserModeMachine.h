// A driver machine with its user mode installed: Win32 programs run in
// simulated processes and reach the driver through the real-named API.
#pragma once

#include "support/DriverMachine.h"

#include <sim/UserMode.h>

class UserModeMachineTest : public DriverMachineTest {
protected:
    void TearDown() override {
        userMode_.reset();
        DriverMachineTest::TearDown();
    }

    sim::UserMode& UserMode() {
        if (!userMode_)
            userMode_.emplace(Machine());
        return *userMode_;
    }

    // Runs `body` in a new process with user mode installed (booting first
    // when needed).
    void RunProgram(const char* name, std::function<void()> body) {
        if (!Booted())
            Boot();
        UserMode();
        RunInProcess(name, [&](PEPROCESS) { body(); });
    }

private:
    std::optional<sim::UserMode> userMode_;
};
