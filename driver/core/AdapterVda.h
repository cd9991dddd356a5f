// The device adapter of this device: it owns the streaming engine, the three
// period buffers with their buses, the sample rate, latency and mixer block,
// the registrations of wave streams, MIDI miniports and ASIO clients, and the
// start and stop of streaming. Its implementation is split by concern; each
// group below names its file.
#pragma once

#include "AdapterCommon.h"
#include "AsioClientList.h"
#include "BusChannel.h"

class UsbVda;

// Creates the adapter as StartDevice does: zeroed non-paged pool, one
// reference, returned as its primary interface.
NTSTATUS NewAdapterVda(PUNKNOWN* adapter, PUNKNOWN outerUnknown);

// Each period buffer holds playback half 0, playback half 1, capture half 0
// and capture half 1, of interleaved stereo 32-bit frames.
constexpr ULONG PERIOD_BUFFER_SAMPLES = 32768;
constexpr ULONG PERIOD_HALF_BYTES = 32768;
constexpr ULONG PERIOD_HALVES = 4;
constexpr ULONG FRAME_CHANNELS = 2;

// The sample rates the device runs at.
constexpr ULONG SUPPORTED_RATES[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG DEFAULT_SAMPLE_RATE = 44100;
constexpr ULONG DEFAULT_LATENCY = 6;
// MIDI miniports the adapter keeps registered at once.
constexpr ULONG MIDI_PORTS = 2;

class AdapterVda : public AdapterCommon {
public:
    explicit AdapterVda(PUNKNOWN outerUnknown);
    ~AdapterVda() override;

    // Creation, start-up and the buses (AdapterVda.cpp).
    STDMETHODIMP Init(PUNKNOWN resourceList, PDEVICE_OBJECT deviceObject) override;
    STDMETHODIMP_(BOOLEAN) HasMidi() override;
    STDMETHODIMP RegisterPeriodClient(ULONG direction, IPeriodClient* client) override;
    STDMETHODIMP_(HalfBuffer*) GetClientHalf(ULONG direction, ULONG half) override;
    STDMETHODIMP SetClientChannels(ULONG kind, ULONG capture, ULONG ignored, ULONG count,
                                   ULONG run) override;
    STDMETHODIMP_(void) ClearCaptureBus(ULONG kind, ULONG channel) override;
    STDMETHODIMP_(void) ClearBuffers() override;
    STDMETHODIMP_(void) ClearDeviceBuffer() override;

    // The period (AdapterPeriod.cpp).
    STDMETHODIMP_(ULONG) ProcessPeriod(ULONG ignored) override;
    STDMETHODIMP_(void) ResetMixCounts(ULONG ignored, ULONG half) override;
    STDMETHODIMP_(PVOID) GetPeriodBuffer(ULONG direction, ULONG ignored) override;
    STDMETHODIMP PushAsioOutput(PFILE_OBJECT fileObject, ULONG half) override;
    STDMETHODIMP_(void) AcquirePeriodLock() override;
    STDMETHODIMP_(void) ReleasePeriodLock() override;

    // Rate and latency (AdapterRate.cpp).
    STDMETHODIMP_(ULONG) GetPeriodFrames() override;
    STDMETHODIMP_(ULONG) GetLatencySetting() override;
    STDMETHODIMP_(BOOLEAN) ChangeLatency(ULONG setting, ULONG flag) override;
    STDMETHODIMP_(BOOLEAN) IsInUse() override;
    STDMETHODIMP_(ULONG) GetSampleRate() override;
    STDMETHODIMP_(BOOLEAN) RequestSampleRate(ULONG rate, ULONG flag) override;
    STDMETHODIMP_(ULONG) CheckSampleRate(ULONG rate) override;

    // The mixer block and its persistence (AdapterMixer.cpp).
    STDMETHODIMP_(void) SetUnit10Override(ULONG value) override;
    STDMETHODIMP CopyMixer(MixerSettings* block) override;
    STDMETHODIMP ApplyMixer(const MixerSettings* block) override;
    STDMETHODIMP ReadStatus(DeviceStatus* status) override;
    STDMETHODIMP SaveMixer() override;

    // ASIO clients (AdapterAsio.cpp).
    STDMETHODIMP_(BOOLEAN)
    SetClientEvent(ULONG value, ULONG kind, HANDLE event, PVOID context) override;
    STDMETHODIMP_(void) SignalClientEvent(ULONG kind) override;
    STDMETHODIMP CloseFileObject(PFILE_OBJECT fileObject) override;
    STDMETHODIMP MapAsioSharedRegion(ULONG map, ControlValue* value,
                                     PFILE_OBJECT fileObject) override;
    STDMETHODIMP SetAsioClientChannel(PFILE_OBJECT fileObject, ULONG direction, ULONG channel,
                                      ULONG half, ULONG stride, ULONGLONG address) override;
    STDMETHODIMP RunAsioClient(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask,
                               ULONG run) override;
    STDMETHODIMP_(void) SetAsioClientHalf(PFILE_OBJECT fileObject, ULONG half) override;

    // MIDI (AdapterMidi.cpp).
    STDMETHODIMP_(void) DispatchMidiIn(ULONG cable, ULONG packet) override;
    STDMETHODIMP RegisterMidiPort(PUNKNOWN miniport, PULONG outCable) override;
    STDMETHODIMP UnregisterMidiPort() override;
    STDMETHODIMP_(BOOLEAN) QueueMidiOut(ULONG packet) override;
    STDMETHODIMP_(LONG) AddMidiInClient() override;
    STDMETHODIMP_(LONG) RemoveMidiInClient() override;
    STDMETHODIMP_(LONG) AddMidiOutClient() override;
    STDMETHODIMP_(LONG) RemoveMidiOutClient() override;
    STDMETHODIMP_(BOOLEAN) IsMidiOutIdle() override;
    void OpenMidiTransport();
    void CloseMidiTransport();

    // Device ids and firmware requests (AdapterFirmware.cpp).
    STDMETHODIMP_(BOOLEAN) GetUsbIds(PLONG vendorId, PLONG productId, PLONG release) override;
    STDMETHODIMP_(BOOLEAN) IsFirmwareUpdateMode() override;
    STDMETHODIMP SendFirmwareRequest(FirmwareRequest* request) override;

    // Power and removal (AdapterPower.cpp).
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP SurpriseRemoved() override;
    STDMETHODIMP_(BOOLEAN) IsDeviceConnected() override;

private:
    // The period mixer's tests and benchmark set up its buses themselves.
    friend struct AdapterVdaProbe;

    // The period's state at its defaults: rate, latency, locks, the three
    // period buffers with their buses and the wave halves.
    NTSTATUS InitPeriod();
    // Points the bus channels of one kind at its period buffer.
    void AttachBuses(ULONG kind, PUCHAR buffer);
    // Connects or disconnects one bus channel with fresh mix counts. After a
    // disconnection the caller clears the device buffer, so nothing stale is
    // sent: once for all the channels it takes out.
    void SetBusConnected(ULONG direction, ULONG kind, ULONG channel, LONG connected);
    void SetAsioBusesConnected(LONG connected);
    // Keeps the current period in the extent ClearBuffers clears; called at
    // every change of rate or latency.
    void NotePeriodFrames();
    // Both halves of one capture bus channel, silent.
    void ClearCaptureHalves(ULONG kind, ULONG channel);
    // The stored mixer block, or the defaults, sent to the device.
    void LoadMixer();
    // The engine runs while any client does (AdapterEngine.cpp). Suspend
    // stops it and notes whether it ran; Resume starts it again.
    NTSTATUS StartStreaming();
    NTSTATUS StartEngine();
    void StopStreaming();
    void SuspendStreaming();
    void ResumeStreaming();
    // One route of the period: copies or mixes one channel half into another
    // and returns the source's peak; 0 when either side does not take part.
    static LONG Transfer(BusChannel* source, ULONG sourceHalf, BusChannel* destination,
                         ULONG destinationHalf, ULONG frames);
    // The same route for both channels of a pair, where `routed` says so:
    // both at once where both channels take the same step, else one channel
    // at a time. The sources' peaks go to `peaks` unless it is null. Returns
    // the channels moved, a bit each.
    static ULONG TransferPair(BusChannel (&source)[BUS_CHANNELS],
                              BusChannel (&destination)[BUS_CHANNELS],
                              const BOOLEAN (&routed)[BUS_CHANNELS], ULONG half, ULONG frames,
                              LONG* peaks);
    // The device inputs' direct routes to one bus, and with `cross` each
    // input's cross route right after its direct one; the direct routes'
    // peaks go to `peaks` unless it is null. Returns the channels whose
    // direct route ran, a bit each.
    static ULONG RouteInputs(BusChannel (&device)[BUS_CHANNELS],
                             BusChannel (&destination)[BUS_CHANNELS],
                             const BOOLEAN (&direct)[BUS_CHANNELS], BOOLEAN cross, ULONG half,
                             ULONG frames, LONG* peaks);
    // A route whose source half holds silence, with TransferPair's result:
    // a destination channel it would copy into is cleared, one it would mix
    // into is left as it is, and the peaks are 0.
    static void TransferSilence(BusChannel (&source)[BUS_CHANNELS],
                                BusChannel (&destination)[BUS_CHANNELS], ULONG half, ULONG frames,
                                LONG* peaks);
    BOOLEAN IsSupportedRate(ULONG rate) const;
    BOOLEAN HasPeriodClient() const;

    UsbVda* engine{};
    BusChannel buses[BUS_DIRECTIONS][BUS_KINDS][BUS_CHANNELS]{};
    PUCHAR deviceBuffer{};
    ULONG deviceBufferSize{};
    PVOID devicePeriods[PERIOD_HALVES]{};
    PUCHAR waveBuffer{};
    ULONG waveBufferSize{};
    PUCHAR asioBuffer{};
    PVOID asioBase{}; // a client-provided ASIO buffer; this device never has one
    ULONG asioBufferSize{};
    ULONG currentHalf{};
    // The longest period in effect since the device and wave buffers were
    // last cleared: no half holds anything past it.
    ULONG writtenFrames{};
    HalfBuffer waveHalves[BUS_DIRECTIONS][2]{};
    ULONG unit10Override{};
    ULONG streaming{};
    ULONG resumeStreaming{};
    ULONG latency{};
    ULONG sampleRate{};
    MixerSettings mixer{};
    KSPIN_LOCK periodLock{};
    KIRQL periodLockIrql{};
    // The frames at the start of each half of the ASIO output mix known to be
    // silent: the period cleared them and nothing has written them since.
    ULONG asioMixSilence[2]{};
    LONG outputPeaks[BUS_CHANNELS]{};
    LONG capturePeaks[BUS_CHANNELS]{};
    AsioClientList asioClients;
    PUNKNOWN midiPorts[MIDI_PORTS]{};
    LONG midiPortCount{};
    LONG midiInClients{};
    LONG midiOutClients{};
    KMUTEX mutex{};
};
