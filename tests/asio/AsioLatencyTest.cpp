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
    RunHost("host", [&](IASIO* first) {
        first->Release();
        for (ULONG rate : rates)
            for (ULONG setting : settings) {
                ConfigureDevice(rate, setting);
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
    });
}

} // namespace
