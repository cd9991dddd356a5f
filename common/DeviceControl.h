// The private property set through which the ASIO driver and the control
// panel control the kernel driver: set id, property ids and value blocks.
// Shared, byte for byte, by all three deliverables.
#pragma once

#include <guiddef.h>
#include <ntdef.h>

// {5C3E9D12-7A41-4B8E-93F0-2D6A18C4E7B5}
DEFINE_GUID(PROPSETID_DeviceControl, 0x5C3E9D12, 0x7A41, 0x4B8E, 0x93, 0xF0, 0x2D, 0x6A, 0x18, 0xC4,
            0xE7, 0xB5);

enum DEVCTL_ID : ULONG {
    DEVCTL_MIXER_GET = 1,
    DEVCTL_MIXER_SET = 2,
    DEVCTL_MIXER_STORE = 3,
    DEVCTL_PERIOD_FRAMES = 4,
    DEVCTL_STATUS = 5,
    DEVCTL_ASIO_REGISTER = 6,
    DEVCTL_ASIO_HALF = 7,
    DEVCTL_CLEAR_CAPTURE_BUS = 8,
    DEVCTL_CLEAR_BUFFERS = 9,
    DEVCTL_LATENCY = 10,
    DEVCTL_EXCLUSIVE_BUSY = 11,
    DEVCTL_RATE = 12,
    DEVCTL_ASIO_CHANNEL = 13,
    DEVCTL_ASIO_RUN = 14,
    DEVCTL_ASIO_SHARED = 15,
    DEVCTL_ASIO_OUTPUT_NOW = 16,
    DEVCTL_RESERVED_17 = 17,
    DEVCTL_RESERVED_20 = 20,
    DEVCTL_RESERVED_30 = 30,
    DEVCTL_FIRMWARE_MODE = 31,
    DEVCTL_DEVICE_IDS = 32,
    DEVCTL_FW_VENDOR_F0 = 40,
    DEVCTL_FW_VENDOR_F1 = 41,
    DEVCTL_FW_VENDOR_F2 = 42,
    DEVCTL_FW_VENDOR_F3 = 43,
    DEVCTL_FW_DETACH = 44,
    DEVCTL_FW_GETSTATE = 45,
    DEVCTL_FW_GETSTATUS = 46,
    DEVCTL_FW_CLRSTATUS = 47,
    DEVCTL_FW_ABORT = 48,
    DEVCTL_FW_VENDOR_F5 = 49,
    DEVCTL_FW_VENDOR_F6 = 50,
    DEVCTL_FW_DNLOAD = 51,
    DEVCTL_FW_UPLOAD = 52,
};

// The value block of every id below 40 except 1, 2 and 5 is 32 bytes. Each
// request reads and answers its own fields in it, so the block is one view
// per request; every view starts with the id, which the clients write and the
// driver ignores.

// Id 4 (GET): the period size in frames.
struct PeriodFramesValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Frames;
};

// Id 6 (SET): an ASIO client registers its event (Register 1) or leaves
// (any other value). Kind names the client-event slot; Event is the client's
// user-mode handle.
struct AsioRegisterValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Register;
    ULONG Kind;
    ULONGLONG Event;
};

// Ids 7 and 16 (SET): the half an ASIO client has filled.
struct AsioHalfValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Unused8;
    ULONG Half;
};

// Id 8 (SET): the capture bus channel to clear.
struct CaptureBusValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Kind;
    ULONG Channel;
};

// Id 10: the latency setting (GET and SET); a SET with IdleOnly is refused
// while any stream or ASIO channel is connected.
struct LatencyValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Setting;
    ULONG IdleOnly;
};

// Id 11 (GET): 1 while an exclusive user holds the device.
struct ExclusiveBusyValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Busy;
};

// Id 12 (SET): the sample rate in Hz.
struct RateValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Unused8;
    ULONG Rate;
};

// Id 13 (SET): one channel half of an ASIO client, at a user-mode address
// in its shared region.
struct AsioChannelValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Direction;
    ULONG Channel;
    ULONG Half;
    ULONG Stride;
    ULONGLONG Address;
};

// Id 14 (SET): an ASIO client runs (Run 1) or stops (Run 0) the channels of
// its masks.
struct AsioRunValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Run;
    ULONG OutputMask;
    ULONG InputMask;
};

// Id 15: GET maps the client's shared region and answers its size and its
// user-mode address; SET unmaps it.
struct AsioSharedValue {
    ULONG Id;
    ULONG Unused4;
    ULONG Unused8;
    ULONG Size;
    ULONG Unused16;
    ULONG Unused20;
    ULONGLONG UserAddress;
};

// Id 31 (GET): 1 while the device runs its firmware-update configuration.
struct FirmwareModeValue {
    ULONG Id;
    ULONG Unused4;
    ULONG UpdateMode;
};

// Id 32 (GET): the device descriptor's ids, 16 bits each.
struct DeviceIdsValue {
    ULONG Id;
    ULONG Release;
    ULONG VendorId;
    ULONG ProductId;
};

union ControlValue {
    ULONG Id;
    PeriodFramesValue PeriodFrames;
    AsioRegisterValue AsioRegister;
    AsioHalfValue AsioHalf;
    CaptureBusValue CaptureBus;
    LatencyValue Latency;
    ExclusiveBusyValue ExclusiveBusy;
    RateValue Rate;
    AsioChannelValue AsioChannel;
    AsioRunValue AsioRun;
    AsioSharedValue AsioShared;
    FirmwareModeValue FirmwareMode;
    DeviceIdsValue DeviceIds;
};

// The device's persistent mixer and clock settings (registry value "Mixer0").
struct MixerSettings {
    ULONG unit10Mute1;
    ULONG unit10Mute2;
    ULONG unit10Attenuation1;
    ULONG unit10Attenuation2;
    ULONG linkControls;
    ULONG unit11Mute1;
    ULONG unit11Mute2;
    ULONG unit11Attenuation1;
    ULONG unit11Attenuation2;
    ULONG reserved36;
    ULONG sampleRate;
    ULONG latency;
    ULONG rateLock;
    ULONG reserved52;
    ULONG reserved56;
    ULONG panelOnTop;
    ULONG reserved64;
    ULONG reserved68;
    ULONG reserved72;
    ULONG in1ToWave;
    ULONG in2ToWave;
    ULONG inCrossToWave;
    ULONG waveOutToWave;
    ULONG asioOutToWave;
    ULONG in1ToAsio;
    ULONG in2ToAsio;
    ULONG inCrossToAsio;
    ULONG waveOutToAsio;
    ULONG asioOutToAsio;
};

// The block the adapter uses when no stored one exists; the control panel's
// reset writes the same values.
constexpr MixerSettings DefaultMixerSettings() {
    MixerSettings m{};
    m.linkControls = 1;
    m.reserved36 = 1;
    m.sampleRate = 44100;
    m.latency = 6;
    m.reserved64 = 1;
    m.in1ToWave = 1;
    m.in2ToWave = 1;
    m.in1ToAsio = 1;
    m.in2ToAsio = 1;
    return m;
}

// Read with DEVCTL_STATUS.
struct DeviceStatus {
    ULONG sampleRate;
    ULONG latency;
    ULONG capturePeak1;
    ULONG capturePeak2;
    ULONG playbackPeak1;
    ULONG playbackPeak2;
    ULONG reserved24[3]; // not written by the driver
    ULONG waveOutToWave;
};

// The value block of the firmware-update requests, ids 40 to 52, is 92
// bytes, again one view per request. The driver overwrites the id with the
// property id.
constexpr ULONG FIRMWARE_REQUEST_DATA_BYTES = 64;

// Id 44 (SET): the detach time-out in ms; its low 16 bits are sent.
struct FirmwareDetach {
    ULONG Id;
    ULONG Unused4;
    ULONG Unused8;
    ULONG TimeoutMs;
};

// Id 46 (GET): the reply of the device's status request, field by field.
struct FirmwareStatus {
    ULONG Id;
    ULONG Status;
    ULONG State;
    ULONG PollTimeout; // 24 bits, in ms
    ULONG StringIndex;
};

// Ids 51 and 52 carry a block of data; id 45 (GET) receives its state byte
// in Data and answers it in State too.
struct FirmwareTransfer {
    ULONG Id;
    ULONG State; // id 45
    ULONG Unused8;
    ULONG Unused12;
    ULONG Unused16;
    USHORT BlockNumber;
    USHORT Unused22;
    union {
        USHORT Length;  // request: data length
        ULONG Received; // reply of id 52: bytes received
    };
    UCHAR Data[FIRMWARE_REQUEST_DATA_BYTES];
};

union FirmwareRequest {
    ULONG Id;
    FirmwareDetach Detach;
    FirmwareStatus Status;
    FirmwareTransfer Transfer;
};

static_assert(sizeof(ControlValue) == 32);
static_assert(offsetof(PeriodFramesValue, Frames) == 8);
static_assert(offsetof(AsioRegisterValue, Register) == 8);
static_assert(offsetof(AsioRegisterValue, Kind) == 12);
static_assert(offsetof(AsioRegisterValue, Event) == 16);
static_assert(offsetof(AsioHalfValue, Half) == 12);
static_assert(offsetof(CaptureBusValue, Kind) == 8);
static_assert(offsetof(CaptureBusValue, Channel) == 12);
static_assert(offsetof(LatencyValue, Setting) == 8);
static_assert(offsetof(LatencyValue, IdleOnly) == 12);
static_assert(offsetof(ExclusiveBusyValue, Busy) == 8);
static_assert(offsetof(RateValue, Rate) == 12);
static_assert(offsetof(AsioChannelValue, Direction) == 8);
static_assert(offsetof(AsioChannelValue, Channel) == 12);
static_assert(offsetof(AsioChannelValue, Half) == 16);
static_assert(offsetof(AsioChannelValue, Stride) == 20);
static_assert(offsetof(AsioChannelValue, Address) == 24);
static_assert(offsetof(AsioRunValue, Run) == 8);
static_assert(offsetof(AsioRunValue, OutputMask) == 12);
static_assert(offsetof(AsioRunValue, InputMask) == 16);
static_assert(offsetof(AsioSharedValue, Size) == 12);
static_assert(offsetof(AsioSharedValue, UserAddress) == 24);
static_assert(offsetof(FirmwareModeValue, UpdateMode) == 8);
static_assert(offsetof(DeviceIdsValue, Release) == 4);
static_assert(offsetof(DeviceIdsValue, VendorId) == 8);
static_assert(offsetof(DeviceIdsValue, ProductId) == 12);

static_assert(sizeof(MixerSettings) == 116);
static_assert(offsetof(MixerSettings, unit10Mute2) == 4);
static_assert(offsetof(MixerSettings, unit10Attenuation1) == 8);
static_assert(offsetof(MixerSettings, unit10Attenuation2) == 12);
static_assert(offsetof(MixerSettings, linkControls) == 16);
static_assert(offsetof(MixerSettings, unit11Mute1) == 20);
static_assert(offsetof(MixerSettings, unit11Mute2) == 24);
static_assert(offsetof(MixerSettings, unit11Attenuation1) == 28);
static_assert(offsetof(MixerSettings, unit11Attenuation2) == 32);
static_assert(offsetof(MixerSettings, reserved36) == 36);
static_assert(offsetof(MixerSettings, sampleRate) == 40);
static_assert(offsetof(MixerSettings, latency) == 44);
static_assert(offsetof(MixerSettings, rateLock) == 48);
static_assert(offsetof(MixerSettings, reserved52) == 52);
static_assert(offsetof(MixerSettings, reserved56) == 56);
static_assert(offsetof(MixerSettings, panelOnTop) == 60);
static_assert(offsetof(MixerSettings, reserved64) == 64);
static_assert(offsetof(MixerSettings, reserved68) == 68);
static_assert(offsetof(MixerSettings, reserved72) == 72);
static_assert(offsetof(MixerSettings, in1ToWave) == 76);
static_assert(offsetof(MixerSettings, in2ToWave) == 80);
static_assert(offsetof(MixerSettings, inCrossToWave) == 84);
static_assert(offsetof(MixerSettings, waveOutToWave) == 88);
static_assert(offsetof(MixerSettings, asioOutToWave) == 92);
static_assert(offsetof(MixerSettings, in1ToAsio) == 96);
static_assert(offsetof(MixerSettings, in2ToAsio) == 100);
static_assert(offsetof(MixerSettings, inCrossToAsio) == 104);
static_assert(offsetof(MixerSettings, waveOutToAsio) == 108);
static_assert(offsetof(MixerSettings, asioOutToAsio) == 112);

static_assert(sizeof(DeviceStatus) == 40);
static_assert(offsetof(DeviceStatus, latency) == 4);
static_assert(offsetof(DeviceStatus, capturePeak1) == 8);
static_assert(offsetof(DeviceStatus, capturePeak2) == 12);
static_assert(offsetof(DeviceStatus, playbackPeak1) == 16);
static_assert(offsetof(DeviceStatus, playbackPeak2) == 20);
static_assert(offsetof(DeviceStatus, reserved24) == 24);
static_assert(offsetof(DeviceStatus, waveOutToWave) == 36);

static_assert(sizeof(FirmwareRequest) == 92);
static_assert(offsetof(FirmwareDetach, TimeoutMs) == 12);
static_assert(offsetof(FirmwareStatus, Status) == 4);
static_assert(offsetof(FirmwareStatus, State) == 8);
static_assert(offsetof(FirmwareStatus, PollTimeout) == 12);
static_assert(offsetof(FirmwareStatus, StringIndex) == 16);
static_assert(offsetof(FirmwareTransfer, State) == 4);
static_assert(offsetof(FirmwareTransfer, BlockNumber) == 20);
static_assert(offsetof(FirmwareTransfer, Length) == 24);
static_assert(offsetof(FirmwareTransfer, Received) == 24);
static_assert(offsetof(FirmwareTransfer, Data) == 28);
static_assert(sizeof(FirmwareTransfer) == sizeof(FirmwareRequest));
