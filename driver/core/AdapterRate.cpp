// AdapterVda: the sample rate, the latency setting and the period size they
// give, and when a change is allowed.
#include "AdapterVda.h"
#include "MutexHold.h"

#include "usb/UsbVda.h"

namespace {

constexpr ULONG LATENCY_STALL_US = 50;

} // namespace

BOOLEAN AdapterVda::IsSupportedRate(ULONG rate) const {
    for (ULONG r : SUPPORTED_RATES)
        if (r == rate)
            return TRUE;
    return FALSE;
}

STDMETHODIMP_(ULONG) AdapterVda::GetPeriodFrames() {
    // A rate outside the table counts as the default one, so the period never depends on an odd
    // value.
    const ULONG rate = IsSupportedRate(sampleRate) ? sampleRate : DEFAULT_SAMPLE_RATE;
    // Scaling keeps the duration of a period: setting 2 gives 64 frames at 48000 and 128 at 96000,
    // both about 1.33 ms.
    const ULONG scale = rate >= 176400 ? 4 : rate >= 88200 ? 2 : 1;
    switch (latency) {
    case 2:
        return 64 * scale;
    case 4:
        return 128 * scale;
    case 6:
        return 256 * scale;
    case 8:
        return 512 * scale;
    case 10:
        // Follows the rate itself and needs no scale: 441 frames at 44100, 960 at 96000.
        return rate / 100; // 10 ms
    default:
        return 256;
    }
}

STDMETHODIMP_(ULONG) AdapterVda::GetLatencySetting() {
    return latency;
}

BOOLEAN AdapterVda::HasPeriodClient() const {
    for (IPeriodClient* client : periodClients)
        if (client)
            return TRUE;
    return FALSE;
}

// A nonzero flag also refuses the change while a wave or ASIO channel is connected; LoadMixer
// passes 0.
STDMETHODIMP_(BOOLEAN) AdapterVda::ChangeLatency(ULONG setting, ULONG flag) {
    if (HasPeriodClient() || (flag && IsInUse()) || asioClients.Count() > 1)
        return FALSE;
    latency = setting;
    // Must come before ClearBuffers, which clears as far as the longest period noted: going from
    // 512 frames to 64 still clears 512.
    NotePeriodFrames();
    const ULONG frames = GetPeriodFrames();
    for (auto& direction : waveHalves)
        for (HalfBuffer& half : direction)
            half.frames = frames;
    ClearBuffers();
    KeStallExecutionProcessor(LATENCY_STALL_US);
    return TRUE;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::IsInUse() {
    for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
        for (ULONG c = 0; c < BUS_CHANNELS; c++)
            if (buses[d][BusWave][c].connected)
                return TRUE;
    return asioClients.AnyChannelConnected();
}

STDMETHODIMP_(ULONG) AdapterVda::GetSampleRate() {
    return sampleRate;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::RequestSampleRate(ULONG rate, ULONG flag) {
    if (!IsSupportedRate(rate))
        return FALSE;
    // The same conditions as in ChangeLatency, tested before the rate is touched.
    if (HasPeriodClient() || (flag && IsInUse()) || asioClients.Count() >= 2)
        return FALSE;
    sampleRate = rate;
    NotePeriodFrames();
    // The setting stays, but its frame count may differ at the new rate, so the halves are resized
    // and cleared.
    ChangeLatency(latency, flag);
    // Configure is serialised with the engine's start and stop.
    MutexHold hold(&mutex);
    engine->Configure();
    return TRUE;
}

// Changes nothing: it returns the rate that would apply, which is the current one while ASIO
// channels are connected, the rate is locked or the request is unsupported.
STDMETHODIMP_(ULONG) AdapterVda::CheckSampleRate(ULONG rate) {
    if (asioClients.AnyChannelConnected() || rate == sampleRate || mixer.rateLock == 1)
        return sampleRate;
    return IsSupportedRate(rate) ? rate : sampleRate;
}
