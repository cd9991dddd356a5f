// A small WDM function driver for the PnP manager's tests: it attaches above
// the PDO, registers one interface, forwards PnP and power requests down the
// stack as drivers do and records every request it sees.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace testdriver {

// {5B0E2D6A-8C41-4F3B-9E27-1D6A0C5F8B93}
DEFINE_GUID(kInterfaceClass, 0x5B0E2D6A, 0x8C41, 0x4F3B, 0x9E, 0x27, 0x1D, 0x6A, 0x0C, 0x5F, 0x8B,
            0x93);
inline constexpr const char16_t* kReferenceString = u"Wave";
inline constexpr ULONG kIoctlNeither =
    CTL_CODE(FILE_DEVICE_KS, 0x000, METHOD_NEITHER, FILE_ANY_ACCESS);
inline constexpr ULONG kIoctlBuffered =
    CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Request {
    UCHAR major;
    UCHAR minor;
    PFILE_OBJECT file;
    PEPROCESS process;
};

struct PowerRequest {
    POWER_STATE_TYPE type;
    ULONG state; // the SYSTEM_POWER_STATE or DEVICE_POWER_STATE
};

struct IoctlSeen {
    ULONG code;
    PVOID type3InputBuffer;
    PVOID userBuffer;
    PVOID systemBuffer;
    ULONG inputLength;
    ULONG outputLength;
};

// What the driver saw; cleared by Reset().
struct Log {
    int driverEntries = 0;
    int unloads = 0;
    std::u16string registryPath;
    std::u16string serviceKeyName;
    std::vector<PDEVICE_OBJECT> addedPdos;
    std::vector<Request> requests; // IRP_MJ_CREATE, CLEANUP, CLOSE, DEVICE_CONTROL, PNP
    std::vector<PowerRequest> power;
    std::vector<std::u16string> createdFileNames;
    std::vector<IoctlSeen> ioctls;
    bool startHadEmptyResources = false;
    std::u16string symbolicLink; // as IoRegisterDeviceInterface returned it

    // Behaviour switches.
    NTSTATUS startStatus = STATUS_SUCCESS;
    NTSTATUS queryRemoveStatus = STATUS_SUCCESS;
    bool leakAtUnload = false; // keeps one pool block past unload
    LONGLONG powerDelay = 0;   // 100-ns units each set-power request takes in the driver
};

Log& TheLog();
void Reset();
// Frees the block that leakAtUnload kept, once the leak has been seen.
void FreeLeak();

// The minor functions of the PnP requests seen, in order.
std::vector<UCHAR> PnpMinors();
// Requests of one major function, in order.
std::vector<Request> RequestsOf(UCHAR major);

DRIVER_INITIALIZE DriverEntry;

} // namespace testdriver
