// The ASIO driver's way into the kernel driver short of memory: each pool
// allocation of a host's session (the driver object's connection, the
// client's registration with its event, the shared region's mapping, the
// channel addresses, the start and the first buffer switches) failed in turn,
// all through DeviceIoControl from the host's process. Every call either
// answers with an error or does what it says (a started driver switches
// buffers, and what the host plays comes back at every input half), the
// pool holds afterwards what it held before, and with the failure cleared
// the next driver object streams.
#include "asio/AsioFixture.h"

#include "support/AllocationSweep.h"

#include <string>

namespace {

struct Session {
    LONG frames = 0;
    ASIOBufferInfo infos[4]{};
    ULONG switches = 0;
    bool heard[2][2] = {}; // an input channel's half received a sample played
};
Session g_session;

void Process(LONG index) {
    ++g_session.switches;
    for (ASIOBufferInfo& info : g_session.infos) {
        auto* samples = static_cast<LONG*>(info.buffers[index]);
        for (LONG f = 0; f < g_session.frames; ++f) {
            if (!info.isInput)
                samples[f] = 0x01000100;
            else if (samples[f] != 0)
                g_session.heard[info.channelNum][index] = true;
        }
    }
}

void BufferSwitch(LONG index, ASIOBool) {
    Process(index);
}
ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool) {
    Process(index);
    return time;
}
LONG AsioMessage(LONG selector, LONG, void*, double*) {
    return selector == kAsioSupportsTimeInfo || selector == kAsioEngineVersion ? 1 : 0;
}
void RateChanged(ASIOSampleRate) {}
ASIOCallbacks g_callbacks{BufferSwitch, RateChanged, AsioMessage, BufferSwitchTimeInfo};

// The first call that failed, or none.
struct Outcome {
    std::string failed;
    bool streamed = false; // switches came, and every input half heard the outputs
};

class AsioAllocationSweepTest : public AsioTest {
protected:
    // A host's session with a new driver object: create, init, stereo in and
    // out, start, the first switches, stop, dispose and release.
    Outcome RunSession() {
        Outcome o;
        g_session = Session{};
        IASIO* asio = nullptr;
        if (CreateAsioDriver(ListInstalledAsioDrivers()[0], &asio) != S_OK) {
            o.failed = "create";
            return o;
        }
        auto failed = [&](const char* call, bool failure) {
            if (failure && o.failed.empty())
                o.failed = call;
            return failure;
        };
        if (!failed("init", asio->init(nullptr) != ASIOTrue)) {
            LONG minSize, maxSize, granularity;
            asio->getBufferSize(&minSize, &maxSize, &g_session.frames, &granularity);
            const LONG order[4][2] = {{1, 0}, {1, 1}, {0, 0}, {0, 1}};
            for (int i = 0; i < 4; ++i)
                g_session.infos[i] = {order[i][0], order[i][1], {nullptr, nullptr}};
            if (!failed("createBuffers", asio->createBuffers(g_session.infos, 4, g_session.frames,
                                                             &g_callbacks) != ASE_OK) &&
                !failed("start", asio->start() != ASE_OK)) {
                Pump(80);
                o.streamed = g_session.switches >= 4 && g_session.heard[0][0] &&
                             g_session.heard[0][1] && g_session.heard[1][0] &&
                             g_session.heard[1][1];
                failed("stop", asio->stop() != ASE_OK);
            }
            asio->disposeBuffers();
        }
        asio->Release();
        return o;
    }
};

TEST_F(AsioAllocationSweepTest, EveryAllocationOfAHostsRegisterMapAndStartFailedInTurn) {
    RunHost("host", [this](IASIO* first) {
        first->Release();
        ULONG failedSessions = 0;
        const ULONG swept = SweepAllocations(
            Machine().Verifier(),
            [&] {
                const Outcome o = RunSession();
                if (!o.failed.empty())
                    ++failedSessions;
                else
                    EXPECT_TRUE(o.streamed) << "every call succeeded, and the host heard nothing";
            },
            [&] {
                const Outcome o = RunSession();
                EXPECT_EQ(o.failed, "");
                EXPECT_TRUE(o.streamed);
            });
        EXPECT_GT(swept, 0u);
        EXPECT_GT(failedSessions, 0u);
    });
}

} // namespace
