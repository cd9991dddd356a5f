// ASIO hosts against the whole kernel side: the property set, the adapter,
// the engine and the virtual device with its outputs looped back to its
// inputs. What a host plays must come back to it sample for sample.
#include "driver/core/AdapterFixture.h"

#include "core/DeviceControlHandler.h"

#include <cstring>
#include <vector>

namespace {

constexpr ULONG kHalfBytes = 2048 * sizeof(LONG); // room for the largest period
constexpr ULONG kFrames = 256;                    // latency 6 at 44.1 kHz

// Where the host keeps its half-buffers inside the shared region: planar,
// output channels first, each channel's two halves one after the other.
ULONG HalfOffset(ULONG input, ULONG channel, ULONG half) {
    return ((input * 2 + channel) * 2 + half) * kHalfBytes;
}

// The test signal: every sample distinct and never zero.
LONG Sample(ULONG channel, ULONG frame) {
    return channel == 0 ? LONG(frame + 1) * 65537 : -LONG(frame + 1) * 3;
}

class AsioLoopbackTest : public AdapterTest {
protected:
    void SetUp() override {
        vdev::DeviceConfig config;
        config.input.kind = vdev::InputKind::Loopback;
        config.converterDelayFrames = 29;
        ASSERT_EQ(Start(config), STATUS_SUCCESS);
        ASSERT_EQ(Common().GetPeriodFrames(), kFrames);
    }

    void TearDown() override {
        for (PIRP irp : irps_) {
            IoSkipCurrentIrpStackLocation(irp);
            IoFreeIrp(irp);
        }
        AdapterTest::TearDown();
    }

    // One request of the property set from the host's handle, in its process.
    NTSTATUS Request(AsioHost& host, ULONG id, ULONG verb, ControlValue& value) {
        PIRP irp = IoAllocateIrp(1, FALSE);
        irps_.push_back(irp);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->FileObject = &host.file;
        PCPROPERTY_ITEM item{&PROPSETID_DeviceControl, id, verb, nullptr};
        PCPROPERTY_REQUEST request{};
        request.Node = ULONG(-1);
        request.PropertyItem = &item;
        request.Verb = verb;
        request.ValueSize = sizeof(value);
        request.Value = &value;
        request.Irp = irp;
        value.Id = id;
        sim::ProcessScope scope(host.process);
        return HandleDeviceControl(&Common(), &request);
    }

    // What the ASIO driver does from its constructor to start.
    void OpenHost(AsioHost& host, const char* name, bool run) {
        host.process = NewProcess(name);
        {
            sim::ProcessScope scope(host.process);
            ASSERT_EQ(
                sim::SysCreateEvent(&host.event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
                STATUS_SUCCESS);
        }
        ControlValue value{};
        value.AsioRegister.Register = 1;
        value.AsioRegister.Kind = 2;
        value.AsioRegister.Event = reinterpret_cast<ULONG_PTR>(host.event);
        ASSERT_EQ(Request(host, DEVCTL_ASIO_REGISTER, KSPROPERTY_TYPE_SET, value), STATUS_SUCCESS);
        value = {};
        value.AsioShared.Size = 0x20000;
        ASSERT_EQ(Request(host, DEVCTL_ASIO_SHARED, KSPROPERTY_TYPE_GET, value), STATUS_SUCCESS);
        ASSERT_EQ(value.AsioShared.Size, 0x20000u);
        host.user = value.AsioShared.UserAddress;
        ASSERT_NE(host.user, 0u);
        if (!run)
            return;
        for (ULONG input = 0; input < 2; ++input)
            for (ULONG channel = 0; channel < 2; ++channel)
                for (ULONG half = 0; half < 2; ++half) {
                    value = {};
                    value.AsioChannel.Direction = input;
                    value.AsioChannel.Channel = channel;
                    value.AsioChannel.Half = half;
                    value.AsioChannel.Stride = 1;
                    value.AsioChannel.Address = host.user + HalfOffset(input, channel, half);
                    ASSERT_EQ(Request(host, DEVCTL_ASIO_CHANNEL, KSPROPERTY_TYPE_SET, value),
                              STATUS_SUCCESS);
                }
        value = {};
        value.AsioRun.Run = 1;
        value.AsioRun.OutputMask = 3;
        value.AsioRun.InputMask = 3;
        ASSERT_EQ(Request(host, DEVCTL_ASIO_RUN, KSPROPERTY_TYPE_SET, value), STATUS_SUCCESS);
    }

    // The host's view of one of its half-buffers, in its own process.
    LONG* Half(AsioHost& host, ULONG input, ULONG channel, ULONG half) {
        return reinterpret_cast<LONG*>(host.user + HalfOffset(input, channel, half));
    }

    // Waits for the host's event as its buffer-switch thread does.
    bool WaitForPeriod(AsioHost& host) {
        sim::ProcessScope scope(host.process);
        LARGE_INTEGER timeout;
        timeout.QuadPart = -100 * 10000; // 100 ms
        return sim::SysWaitForSingleObject(host.event, &timeout) == STATUS_SUCCESS;
    }

private:
    std::vector<PIRP> irps_;
};

TEST_F(AsioLoopbackTest, WhatAHostPlaysComesBackSampleExactOncePerPeriod) {
    AsioHost host;
    OpenHost(host, "asio host", true);
    EXPECT_TRUE(Common().IsInUse());

    // The host keeps half 0 (it never sends its half): each period the driver
    // takes the outputs from it and leaves the inputs in half 1, the half it
    // would be handed next, then sets the event.
    constexpr ULONG kPeriods = 400;
    std::vector<LONG> heard[2];
    ULONG played = 0;
    const sim::TimeNs start = Clock().Now();
    for (ULONG period = 0; period < kPeriods; ++period) {
        ASSERT_TRUE(WaitForPeriod(host)) << "period " << period;
        for (ULONG channel = 0; channel < 2; ++channel) {
            const LONG* in = Half(host, 1, channel, 1);
            heard[channel].insert(heard[channel].end(), in, in + kFrames);
            LONG* out = Half(host, 0, channel, 0);
            for (ULONG i = 0; i < kFrames; ++i)
                out[i] = Sample(channel, played + i);
        }
        played += kFrames;
    }
    const double seconds = double(Clock().Now() - start) / sim::kSecond;

    // One event per period: 44100 / 256 periods a second.
    EXPECT_NEAR(kPeriods, seconds * 44100 / kFrames, 2.0);

    // The signal comes back after the round trip, every sample in place.
    for (ULONG channel = 0; channel < 2; ++channel) {
        const std::vector<LONG>& in = heard[channel];
        size_t delay = 0;
        while (delay < in.size() && in[delay] == 0)
            ++delay;
        ASSERT_LT(delay, in.size() / 2) << "channel " << channel << " heard nothing";
        for (size_t n = delay; n < in.size(); ++n)
            ASSERT_EQ(in[n], Sample(channel, ULONG(n - delay)))
                << "channel " << channel << " frame " << n;
    }
    EXPECT_EQ(Device().Counters().underruns, 0u);
    EXPECT_EQ(Device().Counters().droppedFrames, 0u);

    // Closing the handle without unregistering releases everything.
    {
        sim::ProcessScope scope(host.process);
        EXPECT_EQ(Common().CloseFileObject(&host.file), STATUS_SUCCESS);
    }
    EXPECT_TRUE(Kernel().Mappings(host.process).empty());
    EXPECT_FALSE(Common().IsInUse());
}

// Hosts that close their handles without a stop: the engine runs while one
// of them still runs, and stops with the last.
TEST_F(AsioLoopbackTest, TheEngineStopsWithTheLastRunningHostsClose) {
    AsioHost first, second;
    OpenHost(first, "first host", true);
    OpenHost(second, "second host", true);
    ASSERT_TRUE(WaitForPeriod(first));
    ASSERT_TRUE(EngineStreams());
    for (AsioHost* host : {&first, &second}) {
        {
            sim::ProcessScope scope(host->process);
            Common().CloseFileObject(&host->file);
        }
        EXPECT_EQ(EngineStreams(), host == &first);
    }
    EXPECT_FALSE(Common().IsInUse());
}

TEST_F(AsioLoopbackTest, TwoHostsEachHaveTheirOwnRegionAndEvent) {
    AsioHost first, second;
    OpenHost(first, "first host", true);
    OpenHost(second, "second host", false);
    EXPECT_NE(first.process, second.process);
    ASSERT_EQ(Kernel().Mappings(first.process).size(), 1u);
    ASSERT_EQ(Kernel().Mappings(second.process).size(), 1u);

    // Each event is set every period, whether its host plays or not.
    for (int period = 0; period < 20; ++period) {
        ASSERT_TRUE(WaitForPeriod(first)) << period;
        ASSERT_TRUE(WaitForPeriod(second)) << period;
    }

    // Each region is its own: the second host's inputs stay untouched while
    // the first one's fill with what the device captured.
    // Both hosts keep half 0, so their inputs arrive in half 1.
    std::memset(Half(second, 1, 0, 1), 0x5A, kFrames * sizeof(LONG));
    for (ULONG i = 0; i < kFrames; ++i)
        Half(first, 0, 0, 0)[i] = 1000 + LONG(i);
    for (int period = 0; period < 40; ++period)
        ASSERT_TRUE(WaitForPeriod(first));
    EXPECT_EQ(Half(second, 1, 0, 1)[0], 0x5A5A5A5A);
    bool heard = false;
    for (ULONG i = 0; i < kFrames; ++i)
        heard |= Half(first, 1, 0, 1)[i] >= 1000;
    EXPECT_TRUE(heard);

    for (AsioHost* host : {&first, &second}) {
        sim::ProcessScope scope(host->process);
        Common().CloseFileObject(&host->file);
    }
    EXPECT_FALSE(Common().IsInUse());
}

} // namespace
