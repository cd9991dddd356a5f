// Isochronous capture completions as a faulty host controller or device may
// report them: with both wave streams running, the next capture transfers
// complete with the input's packet lengths and statuses, and the device
// sends packets of odd sizes, full ones or none. The engine keeps within
// its buffers and rings whatever is reported; the streams stop and close
// after each input, so the next starts from an idle engine.
#include "FuzzMachine.h"

#include <TopologyControl.h>

#include <DeviceControl.h>
#include <ks.h>
#include <ksmedia.h>
#include <sim/PcmFormat.h>
#include <sim/SystemCalls.h>
#include <sim/WaveClient.h>
#include <usb.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr UCHAR CaptureEndpoint = 0x82;
constexpr ULONG RenderPin = 0;
constexpr ULONG CapturePin = 2;
constexpr size_t QueueBytes = 16384;
constexpr uint32_t MaxTransfers = 16;

const int32_t Statuses[] = {
    int32_t(USBD_STATUS_SUCCESS),
    int32_t(USBD_STATUS_XACT_ERROR),
    int32_t(USBD_STATUS_DATA_OVERRUN),
    int32_t(USBD_STATUS_DATA_UNDERRUN),
    int32_t(USBD_STATUS_CRC),
    int32_t(USBD_STATUS_ISOCH_REQUEST_FAILED),
    int32_t(USBD_STATUS_BAD_START_FRAME),
    int32_t(USBD_STATUS_ERROR_SHORT_TRANSFER),
};

vdev::PacketMutation Packets(int choice) {
    switch (choice) {
    case 1:
        return vdev::packets::OddSize();
    case 2:
        return vdev::packets::Full();
    case 3:
        return vdev::packets::Nothing();
    default:
        return [](uint32_t length, uint32_t) { return length; };
    }
}

void Run(FuzzMachine& machine, ULONG rate, FuzzedDataProvider& input) {
    const uint32_t transfers = input.ConsumeIntegralInRange<uint32_t>(1, MaxTransfers);
    machine.Hostile().MutateIsoIn(CaptureEndpoint, Packets(input.ConsumeIntegralInRange(0, 3)));
    // The reports, repeated over the packets of every rewritten transfer.
    std::vector<vdev::PacketReport> reports;
    while (input.remaining_bytes() && reports.size() < 64) {
        const uint32_t length = input.ConsumeIntegral<uint16_t>();
        const int32_t status =
            input.ConsumeBool()
                ? Statuses[input.ConsumeIntegralInRange<size_t>(0, std::size(Statuses) - 1)]
                : input.ConsumeIntegral<int32_t>();
        reports.push_back({length, status});
    }
    if (reports.empty())
        reports.push_back({0, 0});

    const std::u16string wave = machine.FilterLink(KSCATEGORY_AUDIO, u"Wave");
    const auto format = sim::PcmFormat(rate, 24);
    NTSTATUS status = STATUS_SUCCESS;
    auto render = sim::WaveClient::Open(wave, RenderPin, format.DataFormat, QueueBytes, &status);
    auto capture = sim::WaveClient::Open(wave, CapturePin, format.DataFormat, QueueBytes, &status);
    if (!render || !capture)
        Finding("the wave pins cannot be opened");
    if (!NT_SUCCESS(render->SetState(KSSTATE_RUN)) || !NT_SUCCESS(capture->SetState(KSSTATE_RUN)))
        return; // refused with a status: fine
    // The rewrites replace what an earlier input left unused; those the
    // streams did not reach before they stopped pass the reports through.
    auto active = std::make_shared<bool>(true);
    machine.Port().RewriteIsoCompletions(
        CaptureEndpoint,
        [reports, active](std::vector<vdev::PacketReport>& packets) {
            if (!*active)
                return;
            for (size_t i = 0; i < packets.size(); ++i)
                packets[i] = reports[i % reports.size()];
        },
        transfers);
    std::vector<uint8_t> frames(QueueBytes, 0x5A);
    LARGE_INTEGER wait;
    wait.QuadPart = -2 * 10000; // 2 ms
    for (uint32_t step = 0; step < transfers + 4; ++step) {
        render->Write(frames.data(), frames.size());
        KeDelayExecutionThread(KernelMode, FALSE, &wait);
        capture->Read(frames.data(), frames.size());
    }
    *active = false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzMachine& machine = FuzzMachine::Get();
    const StartTopology& start = TopologyAtStart(machine);
    const HANDLE topology = start.topology;
    const ULONG startRate = start.rate;
    FuzzedDataProvider input(data, size);
    machine.Run([&] {
        Run(machine, startRate, input);
        if (ReportedSampleRate(topology) != startRate)
            Finding("the rate changed without a request");
    });
    machine.Hostile().MutateIsoIn(CaptureEndpoint, Packets(0));
    return 0;
}
