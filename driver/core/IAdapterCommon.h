// The adapter interface through which the miniports, the property handler,
// the IRP hooks and the streaming engine reach the device adapter. The slot
// order is fixed: spare slots keep the places of operations no caller uses.
#pragma once

#include <wdm.h>
#include <unknown.h>

#include "DeviceControl.h"

// {77481FA0-1EF2-11D2-883A-0080C765647D}
DEFINE_GUID(IID_IAdapterCommon, 0x77481FA0, 0x1EF2, 0x11D2, 0x88, 0x3A, 0x00, 0x80, 0xC7, 0x65,
            0x64, 0x7D);

// {A8B2F4D6-31C5-4E97-8A0B-6D2E49F1C3A7}
DEFINE_GUID(IID_IPeriodClient, 0xA8B2F4D6, 0x31C5, 0x4E97, 0x8A, 0x0B, 0x6D, 0x2E, 0x49, 0xF1, 0xC3,
            0xA7);

// One half of a double buffer of interleaved frames.
struct HalfBuffer {
    // A frame takes channels * bytesPerSample bytes, so with 2 channels of 4 bytes frame 10 begins
    // 80 bytes after this address.
    PVOID address;
    ULONG channels;
    ULONG bytesPerSample;
    // Frames in this half alone: 256 frames of 2 channels at 4 bytes make 2048 bytes.
    ULONG frames;
};

// A wave stream, called by the adapter once per period.
struct IPeriodClient : public IUnknown {
    STDMETHOD(OnPeriod)(ULONG half) PURE;
};

// Called through its vtable, so a method's place in the list is its slot: inserting or removing
// one shifts those after it, and the implementation and its callers must be built from the same
// list. STDMETHOD methods return an NTSTATUS, while STDMETHOD_ names another return type.
struct IAdapterCommon : public IUnknown {
    // StartDevice calls it before it installs a subdevice; a failure ends the start.
    STDMETHOD(Init)(PUNKNOWN resourceList, PDEVICE_OBJECT deviceObject) PURE;
    STDMETHOD_(ULONG, IsEnabled)() PURE;
    STDMETHOD_(BOOLEAN, HasMidi)() PURE;
    STDMETHOD_(ULONG, SetAuxValue)(ULONG value) PURE;
    STDMETHOD_(ULONG, GetAuxValue)() PURE;
    STDMETHOD_(ULONG, Spare6)() PURE;
    STDMETHOD_(ULONG, ProcessPeriod)(ULONG ignored) PURE;
    STDMETHOD_(void, Spare8)() PURE;
    // The client is named by its file object, as in the other ASIO client methods. The property
    // handler drops the status.
    STDMETHOD(PushAsioOutput)(PFILE_OBJECT fileObject, ULONG half) PURE;
    STDMETHOD_(void, ResetMixCounts)(ULONG ignored, ULONG half) PURE;
    // Must be matched by ReleasePeriodLock on every way out of the locked section.
    STDMETHOD_(void, AcquirePeriodLock)() PURE;
    STDMETHOD_(void, ReleasePeriodLock)() PURE;
    STDMETHOD_(ULONG, GetInputChannelCount)() PURE;
    STDMETHOD_(ULONG, GetOutputChannelCount)() PURE;
    STDMETHOD_(ULONG, GetEngineSampleBytes)() PURE;
    STDMETHOD_(ULONG, GetPeriodFrames)() PURE;
    STDMETHOD_(ULONG, GetLatencySetting)() PURE;
    // The property handler passes its IdleOnly as the flag and drops the result, so a caller
    // learns the outcome from GetLatencySetting.
    STDMETHOD_(BOOLEAN, ChangeLatency)(ULONG setting, ULONG flag) PURE;
    STDMETHOD_(BOOLEAN, IsInUse)() PURE;
    STDMETHOD_(ULONG, GetSampleRate)() PURE;
    // The rate property turns FALSE into STATUS_UNSUCCESSFUL and passes 0 as the flag.
    STDMETHOD_(BOOLEAN, RequestSampleRate)(ULONG rate, ULONG flag) PURE;
    STDMETHOD_(ULONG, CheckSampleRate)(ULONG rate) PURE;
    STDMETHOD_(void, SetUnit10Override)(ULONG value) PURE;
    STDMETHOD(RegisterPeriodClient)(ULONG direction, IPeriodClient* client) PURE;
    STDMETHOD_(void, CallPeriodClient)(ULONG direction, ULONG half) PURE;
    STDMETHOD(Spare26)(ULONG index, PVOID pointer) PURE;
    STDMETHOD_(void, DispatchMidiIn)(ULONG cable, ULONG packet) PURE;
    STDMETHOD(Spare28)() PURE;
    STDMETHOD_(PVOID, Spare29)() PURE;
    STDMETHOD_(PVOID, GetPeriodBuffer)(ULONG direction, ULONG ignored) PURE;
    STDMETHOD_(HalfBuffer*, GetClientHalf)(ULONG direction, ULONG half) PURE;
    STDMETHOD(Spare32)() PURE;
    STDMETHOD(SetClientChannels)
    (ULONG kind, ULONG capture, ULONG ignored, ULONG count, ULONG run) PURE;
    STDMETHOD_(void, Spare34)() PURE;
    STDMETHOD_(void, ClearCaptureBus)(ULONG kind, ULONG channel) PURE;
    STDMETHOD_(void, ClearBuffers)() PURE;
    STDMETHOD_(void, ClearDeviceBuffer)() PURE;
    // The property handler passes its Register field as value and the caller's file object as
    // context.
    STDMETHOD_(BOOLEAN, SetClientEvent)(ULONG value, ULONG kind, HANDLE event, PVOID context) PURE;
    // The exclusive-busy property asks for kind 2 and takes null to mean not busy.
    STDMETHOD_(PKEVENT, GetClientEvent)(ULONG kind) PURE;
    STDMETHOD_(void, SignalClientEvent)(ULONG kind) PURE;
    // The close hook calls it for closing handles whether or not they registered a client, so it
    // has to cope with file objects it has never seen.
    STDMETHOD(CloseFileObject)(PFILE_OBJECT fileObject) PURE;
    // The block must have room for a whole MixerSettings; the handler's size check sees to that.
    STDMETHOD(CopyMixer)(MixerSettings* block) PURE;
    STDMETHOD(ApplyMixer)(const MixerSettings* block) PURE;
    STDMETHOD(ReadStatus)(DeviceStatus* status) PURE;
    STDMETHOD(SaveMixer)() PURE;
    STDMETHOD(Spare46)(ULONG flag, PVOID pointer) PURE;
    STDMETHOD_(ULONG, Spare47)() PURE;
    // The handler passes map as 1 for a GET and 0 for a SET. On a GET the value is also what goes
    // back to the caller.
    STDMETHOD(MapAsioSharedRegion)(ULONG map, ControlValue* value, PFILE_OBJECT fileObject) PURE;
    STDMETHOD(SetAsioClientChannel)
    (PFILE_OBJECT fileObject, ULONG direction, ULONG channel, ULONG half, ULONG stride,
     ULONGLONG address) PURE;
    STDMETHOD(RunAsioClient)
    (PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask, ULONG run) PURE;
    STDMETHOD_(void, SetAsioClientHalf)(PFILE_OBJECT fileObject, ULONG half) PURE;
    STDMETHOD(RegisterMidiPort)(PUNKNOWN miniport, PULONG outCable) PURE;
    STDMETHOD(UnregisterMidiPort)() PURE;
    STDMETHOD_(BOOLEAN, QueueMidiOut)(ULONG packet) PURE;
    STDMETHOD_(LONG, AddMidiInClient)() PURE;
    STDMETHOD_(LONG, RemoveMidiInClient)() PURE;
    STDMETHOD_(LONG, AddMidiOutClient)() PURE;
    STDMETHOD_(LONG, RemoveMidiOutClient)() PURE;
    STDMETHOD_(BOOLEAN, IsMidiOutIdle)() PURE;
    // The handler uses the three outputs only on TRUE and keeps their low 16 bits.
    STDMETHOD_(BOOLEAN, GetUsbIds)(PLONG vendorId, PLONG productId, PLONG release) PURE;
    STDMETHOD_(BOOLEAN, IsFirmwareUpdateMode)() PURE;
    // The block's Id must be set before the call, since nothing else says which request is meant;
    // FirmwareRow copies it from the property id.
    STDMETHOD(SendFirmwareRequest)(FirmwareRequest* request) PURE;
    STDMETHOD(ReadRegistryValue)(PCWSTR name, PVOID buffer, ULONG size, PULONG length) PURE;
    STDMETHOD(WriteRegistryValue)(PCWSTR name, ULONG type, PVOID data, ULONG size) PURE;
    // The adapter outlives this call and can still be reached by closing handles until the device
    // is removed.
    STDMETHOD(SurpriseRemoved)() PURE;
    // Whether the device is still on its port (a start ends with it).
    STDMETHOD_(BOOLEAN, IsDeviceConnected)() PURE;
};
typedef IAdapterCommon* PADAPTERCOMMON;
