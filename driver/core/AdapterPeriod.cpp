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

STDMETHODIMP_(ULONG) AdapterVda::ProcessPeriod(ULONG) {
    const ULONG h = currentHalf;
    const ULONG n = GetPeriodFrames();
    const MixerSettings& m = mixer;

    BusChannel(&deviceOut)[BUS_CHANNELS] = buses[BusPlayback][BusDevice];
    BusChannel(&deviceIn)[BUS_CHANNELS] = buses[BusCapture][BusDevice];
    BusChannel(&waveOut)[BUS_CHANNELS] = buses[BusPlayback][BusWave];
    BusChannel(&waveIn)[BUS_CHANNELS] = buses[BusCapture][BusWave];
    BusChannel(&asioOut)[BUS_CHANNELS] = buses[BusPlayback][BusAsio];
    BusChannel(&asioIn)[BUS_CHANNELS] = buses[BusCapture][BusAsio];
    auto route = [h, n](BusChannel& from, BusChannel& to) { return Transfer(&from, h, &to, h, n); };

    // The ASIO clients' outputs, summed.
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        Channel::Clear(asioOut[c].halves[h], n);
        outputPeaks[c] = 0;
        asioClients.MixOutputs(c, asioOut[c].halves[h], n);
    }

    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        if (waveIn[c].connected)
            Channel::Clear(waveIn[c].halves[h], n);
        if (asioIn[c].connected)
            Channel::Clear(asioIn[c].halves[h], n);
    }

    // Device inputs; a cross route only accompanies its direct route.
    LONG p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    if (m.in1ToWave) {
        p1 = route(deviceIn[0], waveIn[0]);
        if (m.inCrossToWave)
            route(deviceIn[0], waveIn[1]);
    }
    if (m.in2ToWave) {
        p2 = route(deviceIn[1], waveIn[1]);
        if (m.inCrossToWave)
            route(deviceIn[1], waveIn[0]);
    }
    if (m.in1ToAsio) {
        p3 = route(deviceIn[0], asioIn[0]);
        if (m.inCrossToAsio)
            route(deviceIn[0], asioIn[1]);
    }
    if (m.in2ToAsio) {
        p4 = route(deviceIn[1], asioIn[1]);
        if (m.inCrossToAsio)
            route(deviceIn[1], asioIn[0]);
    }
    capturePeaks[0] = Larger(p1, p3);
    capturePeaks[1] = Larger(p2, p4);

    // Device outputs: the wave playback and the ASIO mix.
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        Channel::Clear(deviceOut[c].halves[h], n);
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        const LONG q1 = route(waveOut[c], deviceOut[c]);
        const LONG q2 = route(asioOut[c], deviceOut[c]);
        outputPeaks[c] = Larger(q1, q2);
    }

    // Loopbacks.
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        if (m.waveOutToWave)
            route(waveOut[c], waveIn[c]);
        if (m.waveOutToAsio)
            route(waveOut[c], asioIn[c]);
    }
    for (ULONG c = 0; c < BUS_CHANNELS; c++) {
        if (m.asioOutToWave)
            route(asioOut[c], waveIn[c]);
        if (m.asioOutToAsio)
            route(asioOut[c], asioIn[c]);
    }

    // The ASIO clients' inputs.
    for (ULONG c = 0; c < BUS_CHANNELS; c++)
        asioClients.CopyInputs(c, asioIn[c].halves[h], n);

    // The capture stream takes its period before the render stream fills the next.
    CallPeriodClient(BusCapture, h);
    CallPeriodClient(BusPlayback, h);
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
