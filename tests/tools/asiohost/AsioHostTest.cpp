// The host's whole life on a machine: the driver found and created through
// the registry, streaming, and a reset request answered by disposing the
// driver and creating it again.
#include "support/UserModeMachine.h"

#include <AsioHost.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kModulePath = "C:\\Windows\\System32\\vdaasio.dll";

class AsioHostTest : public UserModeMachineTest {
protected:
    // The machine must be booted before UserMode() is first called, since that call builds user
    // mode on it. InstallFile places the module at the path that registration later loads it from,
    // so both use kModulePath.
    void SetUp() override {
        Boot();
        Plug(LoopbackConfig());
        ASSERT_TRUE(UserMode().InstallFile(VDA_ASIO_MODULE, kModulePath));
    }

    // The first plug and the replug share this configuration, so a driver created again after a
    // reset meets the same kind of device.
    static vdev::DeviceConfig LoopbackConfig() {
        vdev::DeviceConfig config;
        config.input.kind = vdev::InputKind::Loopback;
        return config;
    }

    // The host run in its own process with the driver registered; `during`
    // runs meanwhile on a thread of another process (the user unplugging).
    bool Run(const asiohost::HostPlan& plan, asiohost::HostRun* run, std::string* error,
             std::function<void()> during = {}) {
        // An ASSERT inside the lambda returns from the lambda alone, so a failed registration
        // leaves this false and Run reports failure.
        bool done = false;
        RunProgram("host", [&] {
            ASSERT_EQ(asiohost::CallRegistrationExport(kModulePath, "DllRegisterServer"), S_OK);
            CoInitialize(nullptr);
            // RunHost holds this thread until the host ends, so `during` needs a thread of its
            // own, started first. That thread captures `during` by reference, and the Join after
            // the run keeps it from outliving this call.
            sim::SimThread* other = during ? Machine().Clock().StartThread(
                                                 "other",
                                                 [&] {
                                                     PEPROCESS process =
                                                         Machine().Kernel().CreateProcess("user");
                                                     {
                                                         // The inner block ends the scope before
                                                         // CloseProcess, so the thread has left the process
                                                         // by the time it is closed.
                                                         sim::ProcessScope scope(process);
                                                         during();
                                                     }
                                                     Machine().Kernel().CloseProcess(process);
                                                 })
                                           : nullptr;
            done = asiohost::RunHost(plan, run, error);
            if (other)
                Machine().Clock().Join(other);
            // Unused COM libraries are freed while COM is still initialized on this thread, after
            // the host's run is over.
            CoFreeUnusedLibraries();
            CoUninitialize();
        });
        return done;
    }
};

TEST_F(AsioHostTest, PlaysAndRecordsThroughTheDriverItFoundInTheRegistry) {
    asiohost::HostPlan plan;
    plan.frames = 4800;
    int32_t next = 0x100;
    plan.play = [&](int32_t* samples, size_t frames) {
        // Two interleaved channels make 2 * frames samples. The counter steps before each store,
        // so the first sample is 0x200 and the low byte stays zero, which lets 24 bits hold each
        // value in full.
        for (size_t i = 0; i < 2 * frames; ++i)
            samples[i] = (next += 0x100);
        return frames;
    };
    uint64_t sound = 0;
    plan.record = [&](const int32_t* samples, size_t frames) {
        for (size_t i = 0; i < 2 * frames; ++i)
            sound += samples[i] != 0;
    };
    asiohost::HostRun run;
    std::string error;
    ASSERT_TRUE(Run(plan, &run, &error)) << error;

    EXPECT_EQ(run.installed.size(), 1u);
    EXPECT_EQ(run.driverName, Product::DriverName);
    EXPECT_EQ(run.inputs, 2);
    EXPECT_EQ(run.outputs, 2);
    EXPECT_EQ(run.channelNames.size(), 4u);
    EXPECT_GT(run.sampleRate, 0.0);
    EXPECT_GT(run.bufferFrames, 0);
    EXPECT_EQ(run.recordedFrames, 4800u);
    EXPECT_GE(run.playedFrames, 4800u);
    EXPECT_EQ(run.resets, 0u);
    EXPECT_GT(sound, 0u); // what was played came back through the loopback
}

TEST_F(AsioHostTest, NamesADriverThatIsNotInstalled) {
    asiohost::HostPlan plan;
    plan.driver = "none such";
    plan.frames = 256;
    asiohost::HostRun run;
    std::string error;
    EXPECT_FALSE(Run(plan, &run, &error));
    EXPECT_EQ(error, "no ASIO driver \"none such\" is installed");
}

TEST_F(AsioHostTest, UnplugAndReplugRecreateTheDriverOnceAndStreamingGoesOn) {
    asiohost::HostPlan plan;
    // 24000 frames are half a second at 48 kHz, longer than the two 100 ms sleeps together, so the
    // recording has to span both the removal and the replug to reach its count.
    plan.frames = 48000 / 2;
    asiohost::HostRun run;
    std::string error;
    const bool done = Run(plan, &run, &error, [this] {
        Sleep(100);
        Machine().Pnp().SurpriseRemove(*Device().Pnp());
        Sleep(100);
        Plug(LoopbackConfig());
    });
    ASSERT_TRUE(done) << error;
    EXPECT_EQ(run.resets, 1u);
    EXPECT_EQ(run.recordedFrames, plan.frames);
}

TEST_F(AsioHostTest, FailsWhenTheDeviceDoesNotComeBackAfterAReset) {
    asiohost::HostPlan plan;
    plan.frames = 48000;
    asiohost::HostRun run;
    std::string error;
    EXPECT_FALSE(Run(plan, &run, &error, [this] {
        Sleep(100);
        Machine().Pnp().SurpriseRemove(*Device().Pnp());
    }));
    // The reset is counted even though the device stays away and the driver cannot open it again.
    EXPECT_EQ(run.resets, 1u);
    EXPECT_NE(error.find("did not open the device"), std::string::npos) << error;
}

} // namespace
