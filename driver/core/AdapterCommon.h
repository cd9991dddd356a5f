// The part of the device adapter that any device of the driver family needs:
// the COM object with its three interfaces (IAdapterCommon, the port-class
// power interface and the non-delegating unknown), the device objects, the
// power state, registry access and the default of every adapter operation.
// AdapterVda derives from it and implements this device.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>
#include <unknown.h>

#include "IAdapterCommon.h"
#include "Pool.h"

// Client kinds of the base class's client-event slots.
constexpr ULONG CLIENT_KINDS = 3;
// Wave stream directions that can hold a period client (index 2 stays empty).
constexpr ULONG PERIOD_CLIENTS = 3;
// Entries of the table behind the spare slot 26.
constexpr ULONG SPARE_TABLE_ENTRIES = 4;

class AdapterCommon : public IAdapterCommon,
                      public IAdapterPowerManagement,
                      public CUnknown,
                      public PoolObject {
public:
    explicit AdapterCommon(PUNKNOWN outerUnknown);
    virtual ~AdapterCommon();

    // The unknowns; the IUnknown of both interfaces forwards to the outer one.
    DECLARE_STD_UNKNOWN()

    // IAdapterCommon, in slot order.
    STDMETHODIMP Init(PUNKNOWN resourceList, PDEVICE_OBJECT deviceObject) override;
    STDMETHODIMP_(ULONG) IsEnabled() override;
    STDMETHODIMP_(BOOLEAN) HasMidi() override;
    STDMETHODIMP_(ULONG) SetAuxValue(ULONG value) override;
    STDMETHODIMP_(ULONG) GetAuxValue() override;
    STDMETHODIMP_(ULONG) Spare6() override;
    STDMETHODIMP_(ULONG) ProcessPeriod(ULONG ignored) override;
    STDMETHODIMP_(void) Spare8() override;
    STDMETHODIMP PushAsioOutput(PFILE_OBJECT fileObject, ULONG half) override;
    STDMETHODIMP_(void) ResetMixCounts(ULONG ignored, ULONG half) override;
    STDMETHODIMP_(void) AcquirePeriodLock() override;
    STDMETHODIMP_(void) ReleasePeriodLock() override;
    STDMETHODIMP_(ULONG) GetInputChannelCount() override;
    STDMETHODIMP_(ULONG) GetOutputChannelCount() override;
    STDMETHODIMP_(ULONG) GetEngineSampleBytes() override;
    STDMETHODIMP_(ULONG) GetPeriodFrames() override;
    STDMETHODIMP_(ULONG) GetLatencySetting() override;
    STDMETHODIMP_(BOOLEAN) ChangeLatency(ULONG setting, ULONG flag) override;
    STDMETHODIMP_(BOOLEAN) IsInUse() override;
    STDMETHODIMP_(ULONG) GetSampleRate() override;
    STDMETHODIMP_(BOOLEAN) RequestSampleRate(ULONG rate, ULONG flag) override;
    STDMETHODIMP_(ULONG) CheckSampleRate(ULONG rate) override;
    STDMETHODIMP_(void) SetUnit10Override(ULONG value) override;
    STDMETHODIMP RegisterPeriodClient(ULONG direction, IPeriodClient* client) override;
    STDMETHODIMP_(void) CallPeriodClient(ULONG direction, ULONG half) override;
    STDMETHODIMP Spare26(ULONG index, PVOID pointer) override;
    STDMETHODIMP_(void) DispatchMidiIn(ULONG cable, ULONG packet) override;
    STDMETHODIMP Spare28() override;
    STDMETHODIMP_(PVOID) Spare29() override;
    STDMETHODIMP_(PVOID) GetPeriodBuffer(ULONG direction, ULONG ignored) override;
    STDMETHODIMP_(HalfBuffer*) GetClientHalf(ULONG direction, ULONG half) override;
    STDMETHODIMP Spare32() override;
    STDMETHODIMP SetClientChannels(ULONG kind, ULONG capture, ULONG ignored, ULONG count,
                                   ULONG run) override;
    STDMETHODIMP_(void) Spare34() override;
    STDMETHODIMP_(void) ClearCaptureBus(ULONG kind, ULONG channel) override;
    STDMETHODIMP_(void) ClearBuffers() override;
    STDMETHODIMP_(void) ClearDeviceBuffer() override;
    STDMETHODIMP_(BOOLEAN)
    SetClientEvent(ULONG value, ULONG kind, HANDLE event, PVOID context) override;
    STDMETHODIMP_(PKEVENT) GetClientEvent(ULONG kind) override;
    STDMETHODIMP_(void) SignalClientEvent(ULONG kind) override;
    STDMETHODIMP CloseFileObject(PFILE_OBJECT fileObject) override;
    STDMETHODIMP CopyMixer(MixerSettings* block) override;
    STDMETHODIMP ApplyMixer(const MixerSettings* block) override;
    STDMETHODIMP ReadStatus(DeviceStatus* status) override;
    STDMETHODIMP SaveMixer() override;
    STDMETHODIMP Spare46(ULONG flag, PVOID pointer) override;
    STDMETHODIMP_(ULONG) Spare47() override;
    STDMETHODIMP MapAsioSharedRegion(ULONG map, ControlValue* value,
                                     PFILE_OBJECT fileObject) override;
    STDMETHODIMP SetAsioClientChannel(PFILE_OBJECT fileObject, ULONG direction, ULONG channel,
                                      ULONG half, ULONG stride, ULONGLONG address) override;
    STDMETHODIMP RunAsioClient(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask,
                               ULONG run) override;
    STDMETHODIMP_(void) SetAsioClientHalf(PFILE_OBJECT fileObject, ULONG half) override;
    STDMETHODIMP RegisterMidiPort(PUNKNOWN miniport, PULONG outCable) override;
    STDMETHODIMP UnregisterMidiPort() override;
    STDMETHODIMP_(BOOLEAN) QueueMidiOut(ULONG packet) override;
    STDMETHODIMP_(LONG) AddMidiInClient() override;
    STDMETHODIMP_(LONG) RemoveMidiInClient() override;
    STDMETHODIMP_(LONG) AddMidiOutClient() override;
    STDMETHODIMP_(LONG) RemoveMidiOutClient() override;
    STDMETHODIMP_(BOOLEAN) IsMidiOutIdle() override;
    STDMETHODIMP_(BOOLEAN) GetUsbIds(PLONG vendorId, PLONG productId, PLONG release) override;
    STDMETHODIMP_(BOOLEAN) IsFirmwareUpdateMode() override;
    STDMETHODIMP SendFirmwareRequest(FirmwareRequest* request) override;
    STDMETHODIMP ReadRegistryValue(PCWSTR name, PVOID buffer, ULONG size, PULONG length) override;
    STDMETHODIMP WriteRegistryValue(PCWSTR name, ULONG type, PVOID data, ULONG size) override;
    STDMETHODIMP SurpriseRemoved() override;
    STDMETHODIMP_(BOOLEAN) IsDeviceConnected() override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP QueryPowerChangeState(POWER_STATE newStateQuery) override;
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

protected:
    // What a device adapter built on this one works with. Every field starts
    // at zero in the constructor too: an optimising compiler may drop the
    // pool's zeroing of storage a constructor is about to own.
    PDEVICE_OBJECT deviceObject{};
    PDEVICE_OBJECT physicalDeviceObject{};
    PDEVICE_OBJECT lowerDeviceObject{};
    ULONG powerState{}; // PowerDeviceD0 ... PowerDeviceD3
    ULONG poweredDown{};
    IPeriodClient* periodClients[PERIOD_CLIENTS]{};

private:
    // The key "Settings" under the device's software key, opened for `access`.
    NTSTATUS OpenSettingsKey(ACCESS_MASK access, PREGISTRYKEY* settingsKey);

    PVOID spareTable[SPARE_TABLE_ENTRIES]{};
    PKEVENT clientEvents[CLIENT_KINDS]{};
    PVOID clientContexts[CLIENT_KINDS]{};
    ULONG enabled{};
    ULONG auxValue{};
};
