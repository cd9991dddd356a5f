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

// Value block of every id below 40 except 1, 2 and 5. Fields are named by
// their byte offset; each id gives them its own meaning.
struct ControlValue {
    ULONG Id;    // +0: written by the clients, ignored by the driver
    ULONG Arg4;  // +4
    ULONG Arg8;  // +8
    ULONG Arg12; // +12
    union {
        struct {
            ULONG Arg16; // +16
            ULONG Arg20; // +20
        };
        ULONGLONG Handle16; // +16: id 6, the user-mode event handle
    };
    ULONGLONG Arg24; // +24: a user-mode address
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

// Value block of the firmware-update requests, ids 40 to 52.
constexpr ULONG FIRMWARE_REQUEST_DATA_BYTES = 64;

struct FirmwareRequest {
    ULONG Id;           // +0: overwritten with the property id by the driver
    ULONG Reply4;       // +4: state byte (45), status byte (46)
    ULONG Reply8;       // +8: state byte (46)
    ULONG Arg12;        // +12: detach time-out in ms (44); poll time-out reply (46)
    ULONG Reply16;      // +16: string index (46)
    USHORT BlockNumber; // +20: ids 51, 52
    USHORT Unused22;    // +22
    union {
        USHORT Length;  // +24: request: data length of ids 51, 52
        ULONG Received; // +24: reply of id 52, bytes received
    };
    UCHAR Data[FIRMWARE_REQUEST_DATA_BYTES]; // +28
};

static_assert(sizeof(ControlValue) == 32);
static_assert(offsetof(ControlValue, Arg4) == 4);
static_assert(offsetof(ControlValue, Arg8) == 8);
static_assert(offsetof(ControlValue, Arg12) == 12);
static_assert(offsetof(ControlValue, Arg16) == 16);
static_assert(offsetof(ControlValue, Arg20) == 20);
static_assert(offsetof(ControlValue, Handle16) == 16);
static_assert(offsetof(ControlValue, Arg24) == 24);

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
static_assert(offsetof(FirmwareRequest, Reply4) == 4);
static_assert(offsetof(FirmwareRequest, Reply8) == 8);
static_assert(offsetof(FirmwareRequest, Arg12) == 12);
static_assert(offsetof(FirmwareRequest, Reply16) == 16);
static_assert(offsetof(FirmwareRequest, BlockNumber) == 20);
static_assert(offsetof(FirmwareRequest, Unused22) == 22);
static_assert(offsetof(FirmwareRequest, Length) == 24);
static_assert(offsetof(FirmwareRequest, Received) == 24);
static_assert(offsetof(FirmwareRequest, Data) == 28);
