// The period mixer: once per period the engine hands over the captured device
// audio and takes the device output; in between every source is routed to its
// destinations through the buses, with the meters' peaks taken on the way.
// Runs at dispatch level under the engine's lock: nothing here allocates or
// waits.
#include "AdapterVda.h"
#include "Compare.h"

#include "usb/UsbVda.h"

LONG AdapterVda::Transfer(BusChannel* source, ULONG sourceHalf, BusChannel* destination,
                          ULONG destinationHalf, ULONG frames) {
    if (!source || !destination || !source->connected || !destination->connected)
        return 0;
    Channel to = destination->halves[destinationHalf];
    Channel from = source->halves[sourceHalf];
    // The first contribution of the period overwrites, every later one adds.
    LONG& count = destination->mixCounts[destinationHalf];
    const LONG peak = count == 0 ? Channel::Copy(to, from, frames) : Channel::Mix(to, from, frames);
    count++;
    return peak;
}

namespace {

// Clears the channels of a destination half that no route wrote in this
// period: a route's first contribution copies, so the others need no clear.
// With `connectedOnly` the channels that take no part are left alone.
void ClearUnwritten(const BusChannel (&bus)[BUS_CHANNELS], ULONG half, ULONG frames,
                    bool connectedOnly) {
    Channel halves[BUS_CHANNELS];
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        const bool unwritten = bus[c].mixCounts[half] == 0 && (bus[c].connected || !connectedOnly);
        halves[c] = unwritten ? bus[c].halves[half] : Channel{};
    }
    Channel::ClearPair(halves, frames);
}

} // namespace

void AdapterVda::TransferSilence(BusChannel (&source)[BUS_CHANNELS],
                                 BusChannel (&destination)[BUS_CHANNELS], ULONG half, ULONG frames,
                                 LONG* peaks) {
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        if (source[c].connected && destination[c].connected &&
            destination[c].mixCounts[half]++ == 0)
            Channel::Clear(destination[c].halves[half], frames);
        if (peaks)
            peaks[c] = 0;
    }
}

ULONG AdapterVda::TransferPair(BusChannel (&source)[BUS_CHANNELS],
                               BusChannel (&destination)[BUS_CHANNELS],
                               const BOOLEAN (&routed)[BUS_CHANNELS], ULONG half, ULONG frames,
                               LONG* peaks) {
    ULONG moved = 0;
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        if (routed[c] && source[c].connected && destination[c].connected)
            moved |= 1u << c;
    const bool alike =
        (destination[0].mixCounts[half] == 0) == (destination[1].mixCounts[half] == 0);
    if (moved != 3 || !alike) {
        for (ULONG c = 0; c < BUS_CHANNELS; c++) {
            const LONG peak =
                routed[c] ? Transfer(&source[c], half, &destination[c], half, frames) : 0;
            if (peaks)
                peaks[c] = peak;
        }
        return moved;
    }
    const Channel to[] = {destination[0].halves[half], destination[1].halves[half]};
    const Channel from[] = {source[0].halves[half], source[1].halves[half]};
    if (destination[0].mixCounts[half] == 0)
        Channel::CopyPair(to, from, frames, peaks);
    else
        Channel::MixPair(to, from, frames, peaks);
    for (BusChannel& channel : destination)
        channel.mixCounts[half]++;
    return moved;
}

ULONG AdapterVda::RouteInputs(BusChannel (&device)[BUS_CHANNELS],
                              BusChannel (&destination)[BUS_CHANNELS],
                              const BOOLEAN (&direct)[BUS_CHANNELS], BOOLEAN cross, ULONG half,
                              ULONG frames, LONG* peaks) {
    if (!cross)
        return TransferPair(device, destination, direct, half, frames, peaks);
    // A cross route goes right after its direct route: each channel takes its
    // sources in the order of the switches.
    ULONG moved = 0;
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        if (!direct[c])
            continue;
        if (device[c].connected && destination[c].connected)
            moved |= 1u << c;
        const LONG peak = Transfer(&device[c], half, &destination[c], half, frames);
        if (peaks)
            peaks[c] = peak;
        Transfer(&device[c], half, &destination[1 - c], half, frames);
    }
    return moved;
}

STDMETHODIMP_(ULONG) AdapterVda::ProcessPeriod(ULONG) {
    static_assert(BUS_CHANNELS == 2, "the period moves the channels as stereo pairs");
    const ULONG h = currentHalf;
    const ULONG n = GetPeriodFrames();
    const MixerSettings& m = mixer;

    BusChannel(&deviceOut)[BUS_CHANNELS] = buses[BusPlayback][BusDevice];
    BusChannel(&deviceIn)[BUS_CHANNELS] = buses[BusCapture][BusDevice];
    BusChannel(&waveOut)[BUS_CHANNELS] = buses[BusPlayback][BusWave];
    BusChannel(&waveIn)[BUS_CHANNELS] = buses[BusCapture][BusWave];
    BusChannel(&asioOut)[BUS_CHANNELS] = buses[BusPlayback][BusAsio];
    BusChannel(&asioIn)[BUS_CHANNELS] = buses[BusCapture][BusAsio];
    // The first route into a destination half copies, every later one adds;
    // what no route wrote is cleared once the routes are done. The counts
    // start from 0 in every period, as the engine's reset leaves those of
    // half 0.
    ResetMixCounts(0, h);
    const BOOLEAN both[] = {TRUE, TRUE};
    // Both channels of a pair go the same way: each route moves whole frames,
    // and a peak is taken only where a meter shows it.
    auto route = [h, n, &both](BusChannel(&from)[BUS_CHANNELS], BusChannel(&to)[BUS_CHANNELS],
                               LONG* peaks) { TransferPair(from, to, both, h, n, peaks); };
    // The ASIO mix often holds nothing but the silence it was cleared to:
    // routing it then changes no sample, only which route comes first.
    auto routeAsioOut = [this, h, n, &route, &asioOut](BusChannel(&to)[BUS_CHANNELS], LONG* peaks) {
        if (asioMixSilence[h] >= n)
            TransferSilence(asioOut, to, h, n, peaks);
        else
            route(asioOut, to, peaks);
    };

    // The ASIO clients' outputs, summed into silence.
    const Channel asioMix[] = {asioOut[0].halves[h], asioOut[1].halves[h]};
    if (asioMixSilence[h] < n) {
        Channel::ClearPair(asioMix, n);
        asioMixSilence[h] = n;
    }
    outputPeaks[0] = outputPeaks[1] = 0;
    if (asioClients.MixOutputs(asioMix, n))
        asioMixSilence[h] = 0;

    // Device inputs; a cross route only accompanies its direct route.
    LONG toWave[BUS_CHANNELS] = {}, toAsio[BUS_CHANNELS] = {};
    const BOOLEAN inToWave[] = {m.in1ToWave != 0, m.in2ToWave != 0};
    const BOOLEAN inToAsio[] = {m.in1ToAsio != 0, m.in2ToAsio != 0};
    const ULONG peaked =
        RouteInputs(deviceIn, waveIn, inToWave, m.inCrossToWave != 0, h, n, toWave);
    // The ASIO capture bus is read only by the ASIO clients. With none, it is
    // made only for the peaks the routes to wave did not take.
    const bool asioCapture = !asioClients.NoneRegistered() || peaked != 3;
    // The routes to ASIO carry the same inputs: their peaks are taken only
    // where the routes to wave took none.
    if (asioCapture)
        RouteInputs(deviceIn, asioIn, inToAsio, m.inCrossToAsio != 0, h, n,
                    peaked == 3 ? nullptr : toAsio);
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        capturePeaks[c] = Larger(toWave[c], toAsio[c]);

    // Device outputs: the wave playback and the ASIO mix.
    LONG fromWave[BUS_CHANNELS] = {}, fromAsio[BUS_CHANNELS] = {};
    route(waveOut, deviceOut, fromWave);
    routeAsioOut(deviceOut, fromAsio);
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        outputPeaks[c] = Larger(fromWave[c], fromAsio[c]);
    ClearUnwritten(deviceOut, h, n, false);

    // Loopbacks.
    if (m.waveOutToWave)
        route(waveOut, waveIn, nullptr);
    if (m.waveOutToAsio && asioCapture)
        route(waveOut, asioIn, nullptr);
    if (m.asioOutToWave)
        routeAsioOut(waveIn, nullptr);
    if (m.asioOutToAsio && asioCapture)
        routeAsioOut(asioIn, nullptr);
    ClearUnwritten(waveIn, h, n, true);

    // The ASIO clients' inputs.
    if (asioCapture) {
        ClearUnwritten(asioIn, h, n, true);
        const Channel asioCaptureHalf[] = {asioIn[0].halves[h], asioIn[1].halves[h]};
        asioClients.CopyInputs(asioCaptureHalf, n);
    }

    // The capture stream takes its period before the render stream fills the
    // half the next period routes: the other one, routed a period ago.
    CallPeriodClient(BusCapture, h);
    CallPeriodClient(BusPlayback, 1 - h);
    SignalClientEvent(BusAsio);

    currentHalf = 1 - h;
    return currentHalf;
}

STDMETHODIMP_(void) AdapterVda::ResetMixCounts(ULONG, ULONG half) {
    if (half >= 2)
        return;
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        buses[BusPlayback][BusDevice][c].mixCounts[half] = 0;
        buses[BusCapture][BusWave][c].mixCounts[half] = 0;
        buses[BusCapture][BusAsio][c].mixCounts[half] = 0;
    }
}

STDMETHODIMP_(PVOID) AdapterVda::GetPeriodBuffer(ULONG direction, ULONG) {
    if (direction >= BUS_DIRECTIONS)
        return nullptr;
    return devicePeriods[2 * direction + currentHalf];
}

STDMETHODIMP AdapterVda::PushAsioOutput(PFILE_OBJECT fileObject, ULONG half) {
    const ULONG n = GetPeriodFrames();
    half = half ? 1 : 0;
    // The period writes the same mix and playback halves under this lock.
    AcquirePeriodLock();
    const ULONG h = currentHalf;
    // Marked first: a period running meanwhile then routes this half as sound.
    asioMixSilence[half] = 0;
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        BusChannel& mix = buses[BusPlayback][BusAsio][c];
        Channel::Clear(mix.halves[half], n);
        asioClients.CopyClientOutput(fileObject, c, half, mix.halves[half], n);
    }
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        BusChannel& mix = buses[BusPlayback][BusAsio][c];
        BusChannel& device = buses[BusPlayback][BusDevice][c];
        outputPeaks[c] = Larger(outputPeaks[c], Transfer(&mix, half, &device, h, n));
    }
    ReleasePeriodLock();
    // The engine takes its own lock, which comes before the period's.
    engine->UpdateOutputPeriod();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) AdapterVda::AcquirePeriodLock() {
    periodLockIrql = KeAcquireSpinLockRaiseToDpc(&periodLock);
}

STDMETHODIMP_(void) AdapterVda::ReleasePeriodLock() {
    KeReleaseSpinLock(&periodLock, periodLockIrql);
}
