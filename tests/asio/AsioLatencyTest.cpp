// The round trip a host measures through the device's loopback, against the
// latencies the driver reports, at every rate and latency setting.
#include "asio/AsioFixture.h"

#include <ks.h>

namespace {

struct Trip {
    LONG frames = 0;
    std::vector<LONG> captured;
    LONG played = 0;
    ASIOBufferInfo infos[2];
};
Trip g_trip;

constexpr LONG kImpulse = 0x40000000;

void TripSwitch(LONG index, ASIOBool) {
    auto* out = static_cast<LONG*>(g_trip.infos[0].buffers[index]);
    auto* in = static_cast<LONG*>(g_trip.infos[1].buffers[index]);
    for (LONG f = 0; f < g_trip.frames; ++f) {
        out[f] = g_trip.played + f == 0 ? kImpulse : 0;
        g_trip.captured.push_back(in[f]);
    }
    g_trip.played += g_trip.frames;
}

ASIOTime* TripSwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool direct) {
    TripSwitch(index, direct);
    return time;
}

LONG TripMessage(LONG selector, LONG, void*, double*) {
    return selector == kAsioSupportsTimeInfo ? 1 : 0;
}

ASIOCallbacks g_tripCallbacks{TripSwitch, nullptr, TripMessage, TripSwitchTimeInfo};

class AsioLatencyTest : public AsioTest {};

TEST_F(AsioLatencyTest, MeasuredRoundTripStaysWithinTheReportedLatencies) {
    const ULONG rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
    const ULONG settings[] = {2, 4, 6, 8, 10};
    const auto interfaces = Machine().Pnp().Interfaces(KSCATEGORY_TOPOLOGY);
    ASSERT_EQ(interfaces.size(), 1u);
    const std::string path(interfaces[0].devicePath.begin(), interfaces[0].devicePath.end());
    RunHost("host", [&](IASIO* first) {
        first->Release();
        HANDLE topology =
            CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(topology, INVALID_HANDLE_VALUE);
        for (ULONG rate : rates)
            for (ULONG setting : settings) {
                KSPROPERTY property{PROPSETID_DeviceControl, DEVCTL_RATE, KSPROPERTY_TYPE_SET};
                ControlValue value{};
                value.Rate.Rate = rate;
                DWORD returned;
                ASSERT_TRUE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property,
                                            &value, sizeof value, &returned, nullptr));
                property.Id = DEVCTL_LATENCY;
                value = {};
                value.Latency.Setting = setting;
                value.Latency.IdleOnly = 1;
                ASSERT_TRUE(DeviceIoControl(topology, IOCTL_KS_PROPERTY, &property, sizeof property,
                                            &value, sizeof value, &returned, nullptr));
                IASIO* asio = nullptr;
                ASSERT_EQ(CreateAsioDriver(ListInstalledAsioDrivers()[0], &asio), S_OK);
                ASSERT_EQ(asio->init(nullptr), ASIOTrue);
                LONG minSize, maxSize, frames, granularity, input, output;
                asio->getBufferSize(&minSize, &maxSize, &frames, &granularity);
                asio->getLatencies(&input, &output);
                g_trip = Trip{};
                g_trip.frames = frames;
                g_trip.infos[0] = {ASIOFalse, 0, {}};
                g_trip.infos[1] = {ASIOTrue, 0, {}};
                ASSERT_EQ(asio->createBuffers(g_trip.infos, 2, frames, &g_tripCallbacks), ASE_OK);
                ASSERT_EQ(asio->start(), ASE_OK);
                Pump(150);
                asio->stop();
                asio->disposeBuffers();
                asio->Release();
                size_t at = 0;
                while (at < g_trip.captured.size() && g_trip.captured[at] != kImpulse)
                    ++at;
                ASSERT_LT(at, g_trip.captured.size()) << rate << "/" << setting;
                EXPECT_LE(LONG(at), input + output)
                    << rate << " Hz, setting " << setting << ": measured " << at << ", reported "
                    << input << " in and " << output << " out";
                // Reported, not padded: within 2 ms of what was measured.
                EXPECT_LE(input + output - LONG(at), LONG(rate / 500))
                    << rate << " Hz, setting " << setting;
            }
        CloseHandle(topology);
    });
}

} // namespace
