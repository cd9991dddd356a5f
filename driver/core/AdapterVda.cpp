// AdapterVda: creation, start-up and the buses. The other concerns have their
// own files: AdapterRate.cpp (rate and latency), AdapterMixer.cpp (the mixer
// block and its persistence), AdapterEngine.cpp (start and stop of the
// streaming engine), AdapterAsio.cpp, AdapterMidi.cpp, AdapterFirmware.cpp,
// AdapterPower.cpp and AdapterPeriod.cpp (the period mixer).
#include "AdapterVda.h"
#include "Compare.h"

#include "usb/UsbVda.h"

namespace {

void FreePeriodBuffer(PUCHAR buffer) {
    if (buffer)
        ExFreePool(buffer);
}

} // namespace

NTSTATUS NewAdapterVda(PUNKNOWN* adapter, PUNKNOWN outerUnknown) {
    *adapter = nullptr;
    auto* object = new (NonPagedPool, POOL_TAG_PORTCLASS) AdapterVda(outerUnknown);
    if (!object)
        return STATUS_INSUFFICIENT_RESOURCES;
    object->NonDelegatingAddRef();
    *adapter = static_cast<IAdapterCommon*>(object);
    return STATUS_SUCCESS;
}

AdapterVda::AdapterVda(PUNKNOWN outer) : AdapterCommon(outer) {}

AdapterVda::~AdapterVda() {
    if (engine) {
        engine->StopStreams();
        engine->DeselectStreamingInterfaces();
        delete engine;
    }
    FreePeriodBuffer(deviceBuffer);
    FreePeriodBuffer(waveBuffer);
    FreePeriodBuffer(asioBuffer);
    asioClients.Destroy();
}

// ---- Initialisation ---------------------------------------------------------

void AdapterVda::AttachBuses(ULONG kind, PUCHAR buffer) {
    for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
        for (ULONG c = 0; c < BUS_CHANNELS; c++) {
            BusChannel& bus = buses[d][kind][c];
            for (ULONG h = 0; h < 2; h++) {
                PUCHAR half = buffer + 2 * PERIOD_HALF_BYTES * d + PERIOD_HALF_BYTES * h;
                bus.halves[h].samples = reinterpret_cast<LONG*>(half) + c;
                bus.halves[h].stride = FRAME_CHANNELS;
                bus.mixCounts[h] = 0;
            }
            // Wave channels take part only while a wave stream runs.
            bus.connected = kind != BusWave;
        }
}

NTSTATUS AdapterVda::InitPeriod() {
    unit10Override = 0;
    streaming = 0;
    resumeStreaming = 0;
    latency = DEFAULT_LATENCY;
    sampleRate = DEFAULT_SAMPLE_RATE;
    writtenFrames = GetPeriodFrames();
    KeInitializeSpinLock(&periodLock);
    KeInitializeMutex(&mutex, 0);

    const ULONG bufferSize = GetEngineSampleBytes() * PERIOD_BUFFER_SAMPLES;
    deviceBuffer = AllocateZeroed<UCHAR>(bufferSize);
    waveBuffer = AllocateZeroed<UCHAR>(bufferSize);
    asioBuffer = AllocateZeroed<UCHAR>(bufferSize);
    if (!deviceBuffer || !waveBuffer || !asioBuffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    deviceBufferSize = waveBufferSize = asioBufferSize = bufferSize;
    for (ULONG i = 0; i < PERIOD_HALVES; i++)
        devicePeriods[i] = deviceBuffer + PERIOD_HALF_BYTES * i;
    AttachBuses(BusDevice, deviceBuffer);
    AttachBuses(BusWave, waveBuffer);
    AttachBuses(BusAsio, asioBuffer);
    for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
        for (ULONG h = 0; h < 2; h++)
            waveHalves[d][h] = {waveBuffer + 2 * PERIOD_HALF_BYTES * d + PERIOD_HALF_BYTES * h,
                                FRAME_CHANNELS, GetEngineSampleBytes(), GetPeriodFrames()};
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::Init(PUNKNOWN resourceList, PDEVICE_OBJECT device) {
    NTSTATUS status = AdapterCommon::Init(resourceList, device);
    if (!NT_SUCCESS(status))
        return status;
    status = InitPeriod();
    if (!NT_SUCCESS(status))
        return status;

    midiPortCount = 0;
    midiInClients = 0;
    midiOutClients = 0;

    engine = new (NonPagedPool, POOL_TAG_DRIVER)
        UsbVda(deviceObject, physicalDeviceObject, lowerDeviceObject, this);
    if (!engine)
        return STATUS_INSUFFICIENT_RESOURCES;
    status = engine->Init();
    if (!NT_SUCCESS(status))
        return status;

    if (!IsFirmwareUpdateMode())
        LoadMixer();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::HasMidi() {
    return engine->HasMidiPipes();
}

// ---- Buses ------------------------------------------------------------------

STDMETHODIMP AdapterVda::RegisterPeriodClient(ULONG direction, IPeriodClient* client) {
    const NTSTATUS status = AdapterCommon::RegisterPeriodClient(direction, client);
    // A stream that leaves frees its buffer next: a period still calling it
    // must have finished, and the next one finds it gone.
    if (!client && engine)
        engine->SynchronizeWithPeriods();
    return status;
}

STDMETHODIMP_(HalfBuffer*) AdapterVda::GetClientHalf(ULONG direction, ULONG half) {
    if (direction >= BUS_DIRECTIONS || half >= 2)
        return nullptr;
    return &waveHalves[direction][half];
}

void AdapterVda::SetBusConnected(ULONG direction, ULONG kind, ULONG channel, LONG connected) {
    BusChannel& bus = buses[direction][kind][channel];
    if (connected && !bus.connected) {
        // What a client left in the halves when it went is not routed again
        // when the next one comes (the period reads no disconnected channel).
        const ULONG frames = GetPeriodFrames();
        for (const Channel& half : bus.halves)
            Channel::Clear(half, frames);
    }
    bus.connected = connected;
    bus.mixCounts[0] = bus.mixCounts[1] = 0;
}

STDMETHODIMP AdapterVda::SetClientChannels(ULONG kind, ULONG capture, ULONG, ULONG count,
                                           ULONG run) {
    if (kind >= BUS_KINDS)
        return STATUS_INVALID_PARAMETER;
    if (run == 1) {
        const NTSTATUS status = StartStreaming();
        if (!NT_SUCCESS(status))
            return status;
    }
    const ULONG direction = capture ? BusCapture : BusPlayback;
    for (ULONG i = 0; i < count && i < BUS_CHANNELS; i++) {
        SetBusConnected(direction, kind, i, LONG(run));
        if (run == 0)
            ClearCaptureHalves(kind, i);
    }
    if (run == 0) {
        // Before the stop, so that the transfers still draining send nothing
        // of the channels taken out; after it, so that the next start sends
        // nothing the last periods left.
        ClearDeviceBuffer();
        StopStreaming();
        ClearDeviceBuffer();
    }
    return STATUS_SUCCESS;
}

void AdapterVda::ClearCaptureHalves(ULONG kind, ULONG channel) {
    const ULONG frames = GetPeriodFrames();
    for (const Channel& half : buses[BusCapture][kind][channel].halves)
        Channel::Clear(half, frames);
}

STDMETHODIMP_(void) AdapterVda::ClearCaptureBus(ULONG kind, ULONG channel) {
    if (kind >= BUS_KINDS || channel >= BUS_CHANNELS)
        return;
    ClearCaptureHalves(kind, channel);
    ClearDeviceBuffer();
}

// Nothing is written into a half past the period in effect, so each half is
// cleared as far as the longest period since the last clear.
STDMETHODIMP_(void) AdapterVda::ClearBuffers() {
    const ULONG bytes =
        Smaller(GetEngineSampleBytes() * FRAME_CHANNELS * writtenFrames, PERIOD_HALF_BYTES);
    for (ULONG i = 0; i < PERIOD_HALVES; i++) {
        RtlZeroMemory(deviceBuffer + PERIOD_HALF_BYTES * i, bytes);
        RtlZeroMemory(waveBuffer + PERIOD_HALF_BYTES * i, bytes);
    }
    if (asioBase)
        RtlZeroMemory(asioBuffer, asioBufferSize);
    writtenFrames = GetPeriodFrames();
}

void AdapterVda::NotePeriodFrames() {
    writtenFrames = Larger(writtenFrames, GetPeriodFrames());
}

// Every change of the period clears all that the buffers hold (ClearBuffers),
// so nothing has been written since beyond the current period in any half.
STDMETHODIMP_(void) AdapterVda::ClearDeviceBuffer() {
    const ULONG periodBytes =
        Smaller(GetEngineSampleBytes() * FRAME_CHANNELS * GetPeriodFrames(), PERIOD_HALF_BYTES);
    for (PVOID half : devicePeriods)
        if (half)
            RtlZeroMemory(half, periodBytes);
}
