// The round trip a host measures through the device's loopback, against the
// latencies the driver reports, at every rate and latency setting.
#include "asio/AsioFixture.h"

#include <AsioHost.h>

#include <ks.h>

namespace {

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
                asiohost::RoundTrip trip;
                std::string error;
                ASSERT_TRUE(asiohost::MeasureRoundTrip(asio, 150, &trip, &error)) << error;
                asio->Release();
                const LONG at = trip.measuredFrames, input = trip.reportedInputFrames,
                           output = trip.reportedOutputFrames;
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
