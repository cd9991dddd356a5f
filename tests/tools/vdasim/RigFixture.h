// A rig run in virtual time with its state and files in a fresh folder.
#pragma once

#include "Rig.h"

#include "support/StateFolder.h"

#include <gtest/gtest.h>

#include <string>

class RigFixture : public ::testing::Test {
protected:
    std::string PathOf(const char* name) const { return (folder_.Path() / name).string(); }

    vdasim::RigOptions Options(vdasim::Scenario scenario) const {
        vdasim::RigOptions o;
        o.scenario = scenario;
        o.virtualTime = true;
        o.stateDir = PathOf("state");
        return o;
    }

    StateFolder folder_;
};
