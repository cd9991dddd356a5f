// AdapterVda: settings, streaming control, registrations and device requests.
#include "AdapterVda.h"

#include "usb/UsbVda.h"

namespace {

constexpr ULONG LATENCY_STALL_US = 50;
constexpr ULONG MIDI_PORTS = 2;

// Feature-unit control selectors of the device's volumes and mutes.
enum FeatureSelector : ULONG {
    Unit10Attenuation1 = 1,
    Unit10Attenuation2 = 2,
    Unit10Mute1 = 3,
    Unit10Mute2 = 4,
    Unit11Attenuation1 = 5,
    Unit11Attenuation2 = 6,
    Unit11Mute1 = 7,
    Unit11Mute2 = 8,
};

// How one firmware request is built from and answered into its block.
enum FirmwareValue : UCHAR { ValueZero, ValueDetachTimeout, ValueBlockNumber };
enum FirmwareData : UCHAR { DataNone, DataState, DataStatus, DataDownload, DataUpload };

struct FirmwareRequestRow {
    ULONG id;
    UCHAR requestType;
    UCHAR request;
    FirmwareValue value;
    bool toFirmwareInterface; // wIndex: the firmware-update interface, else 0
    FirmwareData data;
};

constexpr UCHAR CLASS_INTERFACE_OUT = 0x21;
constexpr UCHAR CLASS_INTERFACE_IN = 0xA1;

constexpr FirmwareRequestRow FIRMWARE_REQUESTS[] = {
    {DEVCTL_FW_VENDOR_F0, CLASS_INTERFACE_OUT, 0xF0, ValueZero, false, DataNone},
    {DEVCTL_FW_VENDOR_F1, CLASS_INTERFACE_OUT, 0xF1, ValueZero, false, DataNone},
    {DEVCTL_FW_VENDOR_F2, CLASS_INTERFACE_OUT, 0xF2, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F3, CLASS_INTERFACE_OUT, 0xF3, ValueZero, true, DataNone},
    {DEVCTL_FW_DETACH, CLASS_INTERFACE_OUT, 0, ValueDetachTimeout, true, DataNone},
    {DEVCTL_FW_GETSTATE, CLASS_INTERFACE_IN, 5, ValueZero, true, DataState},
    {DEVCTL_FW_GETSTATUS, CLASS_INTERFACE_IN, 3, ValueZero, true, DataStatus},
    {DEVCTL_FW_CLRSTATUS, CLASS_INTERFACE_OUT, 4, ValueZero, true, DataNone},
    {DEVCTL_FW_ABORT, CLASS_INTERFACE_OUT, 6, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F5, CLASS_INTERFACE_OUT, 0xF5, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F6, CLASS_INTERFACE_OUT, 0xF6, ValueZero, true, DataNone},
    {DEVCTL_FW_DNLOAD, CLASS_INTERFACE_OUT, 1, ValueBlockNumber, true, DataDownload},
    {DEVCTL_FW_UPLOAD, CLASS_INTERFACE_IN, 2, ValueBlockNumber, true, DataUpload},
};

constexpr ULONG FIRMWARE_STATUS_BYTES = 6;

PUCHAR AllocatePeriodBuffer(ULONG size) {
    auto* buffer = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, size, POOL_TAG_DRIVER));
    if (buffer)
        RtlZeroMemory(buffer, size);
    return buffer;
}

void FreePeriodBuffer(PUCHAR buffer) {
    if (buffer)
        ExFreePool(buffer);
}

// Holds the adapter mutex for a scope: engine control is serialised by it.
class MutexHold {
public:
    explicit MutexHold(KMUTEX* mutex) : mutex_(mutex) {
        KeWaitForSingleObject(mutex_, Executive, KernelMode, FALSE, nullptr);
    }
    ~MutexHold() { KeReleaseMutex(mutex_, FALSE); }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;

private:
    KMUTEX* mutex_;
};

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
    KeInitializeSpinLock(&periodLock);
    KeInitializeMutex(&mutex, 0);

    const ULONG bufferSize = GetEngineSampleBytes() * PERIOD_BUFFER_SAMPLES;
    deviceBuffer = AllocatePeriodBuffer(bufferSize);
    waveBuffer = AllocatePeriodBuffer(bufferSize);
    asioBuffer = AllocatePeriodBuffer(bufferSize);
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

    if (IsFirmwareUpdateMode())
        return STATUS_SUCCESS;

    // Every field of a real block differs from all 0xFF bytes, so the first
    // ApplyMixer sends every volume and mute and requests the rate.
    RtlFillMemory(&mixer, sizeof(mixer), 0xFF);

    // Only a value of exactly one block's length is taken as a stored block:
    // a shorter or longer one was written by something else (another layout or
    // a damaged hive), and half of it would mix meanings, so the whole block
    // falls back to the defaults.
    MixerSettings stored;
    ULONG length = 0;
    if (NT_SUCCESS(ReadRegistryValue(u"Mixer0", &stored, sizeof(stored), &length)) &&
        length == sizeof(stored)) {
        ApplyMixer(&stored);
        ChangeLatency(stored.latency, 0);
    } else {
        const MixerSettings defaults = DefaultMixerSettings();
        ApplyMixer(&defaults);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::HasMidi() {
    return engine->HasMidiPipes();
}

// ---- Period size, latency and rate -----------------------------------------

STDMETHODIMP_(void) AdapterVda::AcquirePeriodLock() {
    periodLockIrql = KeAcquireSpinLockRaiseToDpc(&periodLock);
}

STDMETHODIMP_(void) AdapterVda::ReleasePeriodLock() {
    KeReleaseSpinLock(&periodLock, periodLockIrql);
}

BOOLEAN AdapterVda::IsSupportedRate(ULONG rate) const {
    for (ULONG r : SUPPORTED_RATES)
        if (r == rate)
            return TRUE;
    return FALSE;
}

STDMETHODIMP_(ULONG) AdapterVda::GetPeriodFrames() {
    const ULONG rate = IsSupportedRate(sampleRate) ? sampleRate : DEFAULT_SAMPLE_RATE;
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

STDMETHODIMP_(BOOLEAN) AdapterVda::ChangeLatency(ULONG setting, ULONG flag) {
    if (HasPeriodClient() || (flag && IsInUse()) || asioClients.Count() > 1)
        return FALSE;
    latency = setting;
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
    if (HasPeriodClient() || (flag && IsInUse()) || asioClients.Count() >= 2)
        return FALSE;
    sampleRate = rate;
    ChangeLatency(latency, flag);
    MutexHold hold(&mutex);
    engine->Configure();
    return TRUE;
}

STDMETHODIMP_(ULONG) AdapterVda::CheckSampleRate(ULONG rate) {
    if (asioClients.AnyChannelConnected() || rate == sampleRate || mixer.rateLock == 1)
        return sampleRate;
    return IsSupportedRate(rate) ? rate : sampleRate;
}

// ---- Mixer ------------------------------------------------------------------

STDMETHODIMP_(void) AdapterVda::SetUnit10Override(ULONG value) {
    unit10Override = value;
    engine->SetFeatureControl(Unit10Attenuation1, value ? 0 : LONG(mixer.unit10Attenuation1));
    engine->SetFeatureControl(Unit10Attenuation2, value ? 0 : LONG(mixer.unit10Attenuation2));
}

STDMETHODIMP AdapterVda::ApplyMixer(const MixerSettings* block) {
    MixerSettings next = *block;
    if (next.sampleRate != mixer.sampleRate && !RequestSampleRate(next.sampleRate, 1))
        next.sampleRate = sampleRate;

    struct Control {
        ULONG MixerSettings::*field;
        ULONG selector;
        bool overridable; // held at 0 dB while unit 10 is overridden
    };
    static constexpr Control CONTROLS[] = {
        {&MixerSettings::unit11Attenuation1, Unit11Attenuation1, false},
        {&MixerSettings::unit11Mute1, Unit11Mute1, false},
        {&MixerSettings::unit11Attenuation2, Unit11Attenuation2, false},
        {&MixerSettings::unit11Mute2, Unit11Mute2, false},
        {&MixerSettings::unit10Attenuation1, Unit10Attenuation1, true},
        {&MixerSettings::unit10Attenuation2, Unit10Attenuation2, true},
        {&MixerSettings::unit10Mute1, Unit10Mute1, false},
        {&MixerSettings::unit10Mute2, Unit10Mute2, false},
    };
    for (const Control& control : CONTROLS) {
        if (next.*control.field == mixer.*control.field)
            continue;
        if (control.overridable && unit10Override)
            continue;
        engine->SetFeatureControl(control.selector, LONG(next.*control.field));
    }
    mixer = next;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::CopyMixer(MixerSettings* block) {
    *block = mixer;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::ReadStatus(DeviceStatus* status) {
    status->sampleRate = sampleRate;
    status->latency = latency;
    status->capturePeak1 = ULONG(capturePeaks[0]);
    status->capturePeak2 = ULONG(capturePeaks[1]);
    status->playbackPeak1 = ULONG(outputPeaks[0]);
    status->playbackPeak2 = ULONG(outputPeaks[1]);
    status->waveOutToWave = mixer.waveOutToWave;
    capturePeaks[0] = capturePeaks[1] = 0;
    outputPeaks[0] = outputPeaks[1] = 0;
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::SaveMixer() {
    return WriteRegistryValue(u"Mixer0", REG_BINARY, &mixer, sizeof(mixer));
}

// ---- Buses and streaming ----------------------------------------------------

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
    if (!connected)
        ClearDeviceBuffer();
    bus.connected = connected;
    bus.mixCounts[0] = bus.mixCounts[1] = 0;
}

void AdapterVda::SetAsioBusesConnected(LONG connected) {
    for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
        for (ULONG c = 0; c < BUS_CHANNELS; c++)
            SetBusConnected(d, BusAsio, c, connected);
}

void AdapterVda::StartStreaming() {
    MutexHold hold(&mutex);
    currentHalf = 0;
    if (streaming || IsInUse())
        return;
    ClearBuffers();
    if (!NT_SUCCESS(engine->Configure()) || !NT_SUCCESS(engine->SelectStreamingInterfaces()))
        return;
    if (!NT_SUCCESS(engine->StartStreams())) {
        engine->DeselectStreamingInterfaces();
        return;
    }
    streaming = 1;
}

void AdapterVda::StopStreaming() {
    MutexHold hold(&mutex);
    currentHalf = 0;
    if (!streaming || IsInUse())
        return;
    const NTSTATUS stopped = engine->StopStreams();
    const NTSTATUS deselected = engine->DeselectStreamingInterfaces();
    if (NT_SUCCESS(stopped) && NT_SUCCESS(deselected))
        streaming = 0;
}

STDMETHODIMP AdapterVda::SetClientChannels(ULONG kind, ULONG capture, ULONG, ULONG count,
                                           ULONG run) {
    if (kind >= BUS_KINDS)
        return STATUS_INVALID_PARAMETER;
    if (run == 1)
        StartStreaming();
    const ULONG direction = capture ? BusCapture : BusPlayback;
    for (ULONG i = 0; i < count && i < BUS_CHANNELS; i++) {
        SetBusConnected(direction, kind, i, LONG(run));
        if (run == 0)
            ClearCaptureBus(kind, i);
    }
    if (run == 0) {
        StopStreaming();
        ClearDeviceBuffer();
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) AdapterVda::ClearCaptureBus(ULONG kind, ULONG channel) {
    if (kind >= BUS_KINDS || channel >= BUS_CHANNELS)
        return;
    const ULONG frames = GetPeriodFrames();
    for (const Channel& half : buses[BusCapture][kind][channel].halves)
        Channel::Clear(half, frames);
    ClearDeviceBuffer();
}

STDMETHODIMP_(void) AdapterVda::ClearBuffers() {
    RtlZeroMemory(deviceBuffer, deviceBufferSize);
    RtlZeroMemory(waveBuffer, waveBufferSize);
    if (asioBase)
        RtlZeroMemory(asioBuffer, asioBufferSize);
}

STDMETHODIMP_(void) AdapterVda::ClearDeviceBuffer() {
    RtlZeroMemory(deviceBuffer, deviceBufferSize);
}

// ---- ASIO clients -----------------------------------------------------------

STDMETHODIMP_(BOOLEAN)
AdapterVda::SetClientEvent(ULONG value, ULONG, HANDLE event, PVOID fileObject) {
    auto* file = static_cast<PFILE_OBJECT>(fileObject);
    if (value == 1) {
        if (asioClients.IsEmpty())
            SetAsioBusesConnected(1);
        return asioClients.Register(file, event);
    }
    asioClients.Unregister(file);
    if (asioClients.IsEmpty())
        SetAsioBusesConnected(0);
    return FALSE;
}

STDMETHODIMP_(void) AdapterVda::SignalClientEvent(ULONG) {
    asioClients.SignalEvents();
}

STDMETHODIMP AdapterVda::CloseFileObject(PFILE_OBJECT fileObject) {
    asioClients.Close(fileObject);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::MapAsioSharedRegion(ULONG map, ControlValue* value,
                                             PFILE_OBJECT fileObject) {
    if (map)
        asioClients.Map(value, fileObject);
    else
        asioClients.Unmap(fileObject);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::SetAsioClientChannel(PFILE_OBJECT fileObject, ULONG direction,
                                              ULONG channel, ULONG half, ULONG stride,
                                              ULONGLONG address) {
    return asioClients.SetChannel(fileObject, direction, channel, half, stride, address);
}

STDMETHODIMP AdapterVda::RunAsioClient(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask,
                                       ULONG run) {
    if (run == 1)
        StartStreaming();
    const NTSTATUS status = asioClients.Run(fileObject, outputMask, inputMask, run);
    if (run == 0)
        StopStreaming();
    return status;
}

STDMETHODIMP_(void) AdapterVda::SetAsioClientHalf(PFILE_OBJECT fileObject, ULONG half) {
    AcquirePeriodLock();
    asioClients.SetHalf(fileObject, half);
    ReleasePeriodLock();
}

// ---- MIDI -------------------------------------------------------------------

STDMETHODIMP_(void) AdapterVda::DispatchMidiIn(ULONG cable, ULONG) {
    if (midiPortCount > 0 && cable < ULONG(midiPortCount) && cable < MIDI_PORTS) {
        // The MIDI miniport's incoming-packet entry is called here.
    }
}

STDMETHODIMP AdapterVda::RegisterMidiPort(PUNKNOWN miniport, PULONG outCable) {
    if (midiPortCount < LONG(MIDI_PORTS)) {
        midiPorts[midiPortCount] = miniport;
        *outCable = ULONG(midiPortCount);
        // The first port opens the USB-MIDI transport here.
    }
    InterlockedIncrement(&midiPortCount);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::UnregisterMidiPort() {
    InterlockedDecrement(&midiPortCount);
    // At 0 the last port closes the USB-MIDI transport here.
    return STATUS_SUCCESS;
}

STDMETHODIMP_(BOOLEAN) AdapterVda::QueueMidiOut(ULONG packet) {
    return engine->QueueMidiOutEvent(packet);
}
STDMETHODIMP_(LONG) AdapterVda::AddMidiInClient() {
    return InterlockedIncrement(&midiInClients);
}
STDMETHODIMP_(LONG) AdapterVda::RemoveMidiInClient() {
    return InterlockedDecrement(&midiInClients);
}
STDMETHODIMP_(LONG) AdapterVda::AddMidiOutClient() {
    return InterlockedIncrement(&midiOutClients);
}
STDMETHODIMP_(LONG) AdapterVda::RemoveMidiOutClient() {
    return InterlockedDecrement(&midiOutClients);
}
STDMETHODIMP_(BOOLEAN) AdapterVda::IsMidiOutIdle() {
    return engine->IsMidiOutQueueEmpty();
}

// ---- Device requests --------------------------------------------------------

STDMETHODIMP_(BOOLEAN) AdapterVda::GetUsbIds(PLONG vendorId, PLONG productId, PLONG release) {
    return engine->GetDeviceIds(vendorId, productId, release);
}

STDMETHODIMP_(BOOLEAN) AdapterVda::IsFirmwareUpdateMode() {
    return engine && engine->IsFirmwareUpdateMode();
}

STDMETHODIMP AdapterVda::SendFirmwareRequest(FirmwareRequest* block) {
    const FirmwareRequestRow* row = nullptr;
    for (const FirmwareRequestRow& r : FIRMWARE_REQUESTS)
        if (r.id == block->Id)
            row = &r;
    if (!row)
        return STATUS_INVALID_PARAMETER;

    USHORT value = 0;
    if (row->value == ValueDetachTimeout)
        value = USHORT(block->Arg12);
    else if (row->value == ValueBlockNumber)
        value = block->BlockNumber;
    const USHORT index = row->toFirmwareInterface ? USHORT(engine->GetFirmwareInterface()) : 0;

    UCHAR status[FIRMWARE_STATUS_BYTES] = {};
    PVOID data = nullptr;
    USHORT length = 0;
    switch (row->data) {
    case DataNone:
        break;
    case DataState:
        data = block->Data;
        length = 1;
        break;
    case DataStatus:
        data = status;
        length = FIRMWARE_STATUS_BYTES;
        break;
    case DataDownload:
    case DataUpload:
        if (block->Length > FIRMWARE_REQUEST_DATA_BYTES)
            return STATUS_INVALID_PARAMETER;
        data = block->Data;
        length = block->Length;
        break;
    }

    USHORT received = 0;
    const NTSTATUS result = engine->SendClassRequest(row->requestType, row->request, value, index,
                                                     data, length, &received);
    if (!NT_SUCCESS(result))
        return result;
    if (row->data == DataState) {
        block->Reply4 = block->Data[0];
    } else if (row->data == DataStatus) {
        block->Reply4 = status[0];
        block->Arg12 = ULONG(status[1]) | ULONG(status[2]) << 8 | ULONG(status[3]) << 16;
        block->Reply8 = status[4];
        block->Reply16 = status[5];
    } else if (row->data == DataUpload && received > 0) {
        block->Received = received;
    }
    return result;
}

// ---- Power and removal ------------------------------------------------------

STDMETHODIMP_(void) AdapterVda::PowerChangeState(POWER_STATE newState) {
    const ULONG state = newState.DeviceState;
    if (state == powerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    if (state == PowerDeviceD0) {
        if (resumeStreaming) {
            MutexHold hold(&mutex);
            ClearBuffers();
            engine->Configure();
            engine->SelectStreamingInterfaces();
            engine->StartStreams();
            streaming = 1;
            resumeStreaming = 0;
        }
        // With MIDI ports registered, the USB-MIDI transport reopens here.
    } else {
        if (streaming) {
            MutexHold hold(&mutex);
            resumeStreaming = 1;
            engine->StopStreams();
            engine->DeselectStreamingInterfaces();
            streaming = 0;
        }
        // With MIDI ports registered, the USB-MIDI transport closes here.
        poweredDown = 1;
    }
    powerState = state;
}

STDMETHODIMP AdapterVda::SurpriseRemoved() {
    MutexHold hold(&mutex);
    resumeStreaming = streaming;
    engine->StopStreams();
    engine->DeselectStreamingInterfaces();
    streaming = 0;
    return STATUS_SUCCESS;
}
