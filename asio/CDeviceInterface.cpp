/*
 * Finds the device by its service name, opens its topology interface and turns each operation into
 * a kernel streaming property request. Open has to succeed first; on a closed device a request
 * returns false. The operations fill a value block and go through Request, mostly by way of
 * Control. Request and Close share the handle, a count of requests in flight and an event under
 * one lock, so that Close can wait for running requests before it closes the handle.
 */
#include "CDeviceInterface.h"

#include <ks.h>
#include <setupapi.h>

#include <cstring>
#include <vector>

namespace {

constexpr LCID kEnglishLocale = 1033;
constexpr DWORD kServiceNameBytes = 128;

// CreateFile reports failure as INVALID_HANDLE_VALUE, while other Windows calls use null; both are
// refused.
bool Valid(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

// The instance id of the first present topology device whose service is
// `serviceName` (letter case ignored); empty when there is none.
std::vector<char> FindDeviceInstance(const char* serviceName) {
    HDEVINFO set = SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, nullptr, nullptr,
                                        DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::vector<char> instanceId;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(set, index, &device); ++index) {
        char service[kServiceNameBytes] = {};
        // A service name that does not fit the buffer makes the call fail, and that device is
        // passed over.
        if (!SetupDiGetDeviceRegistryPropertyA(set, &device, SPDRP_SERVICE, nullptr,
                                               reinterpret_cast<PBYTE>(service), sizeof service,
                                               nullptr))
            continue;
        // The fixed locale keeps the comparison from varying with the user's settings; -1 marks
        // both strings as null-terminated.
        if (CompareStringA(kEnglishLocale, NORM_IGNORECASE, service, -1, serviceName, -1) !=
            CSTR_EQUAL)
            continue;
        DWORD size = 0;
        // The first call is expected to fail and only report the size; the second fills the
        // buffer. If that fails the result is emptied, which Open takes as not found.
        if (!SetupDiGetDeviceInstanceIdA(set, &device, nullptr, 0, &size) &&
            GetLastError() == ERROR_INSUFFICIENT_BUFFER && size) {
            instanceId.assign(size, 0);
            if (!SetupDiGetDeviceInstanceIdA(set, &device, instanceId.data(), size, nullptr))
                instanceId.clear();
        }
        break;
    }
    SetupDiDestroyDeviceInfoList(set);
    return instanceId;
}

// The path of the device's first topology interface; empty when there is none.
std::vector<char> TopologyPath(const char* instanceId) {
    // With DIGCF_DEVICEINTERFACE the second argument is a device instance id, which limits the set
    // to that one device.
    HDEVINFO set =
        SetupDiGetClassDevsA(&KSCATEGORY_TOPOLOGY, instanceId, nullptr, DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return {};
    std::vector<char> buffer;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    DWORD size = 0;
    // Index 0 takes the first interface. The detail call is meant to fail with the needed size,
    // which must exceed the fixed structure to hold a path.
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_TOPOLOGY, 0, &interfaceData) &&
        !SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, nullptr, 0, &size, nullptr) &&
        GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
        size > sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
        buffer.assign(size, 0);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
        // The API expects the size of the fixed structure here, not that of the whole buffer.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        // On success the bytes before DevicePath are erased, so data() points straight at the
        // null-terminated path for CreateFileA.
        if (SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, size, nullptr, nullptr))
            buffer.erase(buffer.begin(),
                         buffer.begin() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
        else
            buffer.clear();
    }
    SetupDiDestroyDeviceInfoList(set);
    return buffer;
}

} // namespace

CDeviceInterface::CDeviceInterface()
    : handle_(INVALID_HANDLE_VALUE), requestsInFlight_(0), idle_(nullptr) {
    InitializeCriticalSection(&lock_);
}

CDeviceInterface::~CDeviceInterface() {
    Close();
    DeleteCriticalSection(&lock_);
}

bool CDeviceInterface::Open(const char* serviceName) {
    const std::vector<char> instanceId = FindDeviceInstance(serviceName);
    if (instanceId.empty())
        return false;
    const std::vector<char> path = TopologyPath(instanceId.data());
    if (path.empty())
        return false;
    // Opened without FILE_FLAG_OVERLAPPED, so DeviceIoControl returns only when the request is
    // complete. Close relies on that when it counts requests in flight. A failed open stores
    // INVALID_HANDLE_VALUE, and IsOpen then returns false.
    HANDLE handle = CreateFileA(path.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    EnterCriticalSection(&lock_);
    handle_ = handle;
    LeaveCriticalSection(&lock_);
    return IsOpen();
}

void CDeviceInterface::Close() {
    if (!Valid(handle_))
        return; // closed already: no second CloseHandle
    // The handle is tested again under the lock because another thread may have closed it since
    // the first test.
    EnterCriticalSection(&lock_);
    const HANDLE handle = handle_;
    if (!Valid(handle)) {
        LeaveCriticalSection(&lock_);
        return;
    }
    // New requests now fail at once; those in flight still hold the handle.
    handle_ = INVALID_HANDLE_VALUE;
    if (requestsInFlight_ > 0) {
        idle_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        while (requestsInFlight_ > 0 && idle_) {
            // The lock must be free during the wait, since Request needs it to lower the count.
            // With two requests in flight, the first to finish lowers the count to 1 and signals
            // nothing; the second reaches 0 and sets idle_.
            LeaveCriticalSection(&lock_);
            WaitForSingleObject(idle_, INFINITE);
            EnterCriticalSection(&lock_);
        }
        if (idle_)
            CloseHandle(idle_);
        idle_ = nullptr;
    }
    LeaveCriticalSection(&lock_);
    CloseHandle(handle);
}

bool CDeviceInterface::IsOpen() {
    return handle_ != INVALID_HANDLE_VALUE;
}

HANDLE CDeviceInterface::GetHandle() {
    return handle_;
}

// The handle is copied and the count raised under one lock. Close therefore either sees this
// request and waits, or has already made the handle invalid and the request fails here. The device
// call itself runs outside the lock, so requests from other threads can start meanwhile.
bool CDeviceInterface::Request(ULONG id, ULONG verb, PVOID value, ULONG size) {
    EnterCriticalSection(&lock_);
    const HANDLE handle = handle_;
    if (!Valid(handle)) {
        LeaveCriticalSection(&lock_);
        return false;
    }
    ++requestsInFlight_;
    LeaveCriticalSection(&lock_);

    KSPROPERTY property{PROPSETID_DeviceControl, id, verb};
    DWORD returned = 0;
    // The property goes in as the input buffer and the value as the output buffer, for reading and
    // for setting alike, as kernel streaming properties work.
    const bool done = DeviceIoControl(handle, IOCTL_KS_PROPERTY, &property, sizeof property, value,
                                      size, &returned, nullptr) != FALSE;

    EnterCriticalSection(&lock_);
    if (--requestsInFlight_ == 0 && idle_)
        SetEvent(idle_); // a Close is waiting
    LeaveCriticalSection(&lock_);
    return done;
}

// The caller's block carries the arguments in and the answer out, so getters read their result
// from the same variable afterwards.
bool CDeviceInterface::Control(ControlValue& value, ULONG id, ULONG verb) {
    value.Id = id;
    return Request(id, verb, &value, sizeof value);
}

bool CDeviceInterface::GetMixer(MixerSettings* block) {
    return Request(DEVCTL_MIXER_GET, KSPROPERTY_TYPE_GET, block, sizeof *block);
}

bool CDeviceInterface::SetMixer(MixerSettings* block) {
    return Request(DEVCTL_MIXER_SET, KSPROPERTY_TYPE_SET, block, sizeof *block);
}

bool CDeviceInterface::SaveSettings() {
    ControlValue value{};
    return Control(value, DEVCTL_MIXER_STORE, KSPROPERTY_TYPE_SET);
}

// A failure gives 0 frames, and createBuffers then refuses any size the host offers.
bool CDeviceInterface::GetAsioBufferSize(ULONG* frames) {
    ControlValue value{};
    const bool done = Control(value, DEVCTL_PERIOD_FRAMES, KSPROPERTY_TYPE_GET);
    *frames = done ? value.PeriodFrames.Frames : 0;
    return done;
}

bool CDeviceInterface::GetStatus(DeviceStatus* block) {
    return Request(DEVCTL_STATUS, KSPROPERTY_TYPE_GET, block, sizeof *block);
}

bool CDeviceInterface::SetAsioEvent(bool enable, HANDLE event) {
    ControlValue value{};
    value.AsioRegister.Register = enable ? 1 : 0;
    value.AsioRegister.Kind = 2;
    // The handle is widened to 64 bits whatever the pointer size of the process, as are the
    // addresses in the buffer requests below.
    value.AsioRegister.Event = reinterpret_cast<ULONGLONG>(event);
    return Control(value, DEVCTL_ASIO_REGISTER, KSPROPERTY_TYPE_SET);
}

bool CDeviceInterface::SetAsioBufferIndex(ULONG index) {
    ControlValue value{};
    value.AsioHalf.Unused8 = 2; // what the driver ignores, as the clients have always sent it
    value.AsioHalf.Half = index;
    return Control(value, DEVCTL_ASIO_HALF, KSPROPERTY_TYPE_SET);
}

bool CDeviceInterface::GetLatency(ULONG* setting) {
    ControlValue value{};
    const bool done = Control(value, DEVCTL_LATENCY, KSPROPERTY_TYPE_GET);
    *setting = done ? value.Latency.Setting : 0;
    return done;
}

bool CDeviceInterface::SetLatency(ULONG setting, ULONG flag) {
    ControlValue value{};
    value.Latency.Setting = setting;
    value.Latency.IdleOnly = flag;
    return Control(value, DEVCTL_LATENCY, KSPROPERTY_TYPE_SET);
}

// A failure also gives 0, so the return value has to be checked before the device is taken as
// free.
bool CDeviceInterface::IsAsioBusy(ULONG* busy) {
    ControlValue value{};
    const bool done = Control(value, DEVCTL_EXCLUSIVE_BUSY, KSPROPERTY_TYPE_GET);
    *busy = done ? value.ExclusiveBusy.Busy : 0;
    return done;
}

bool CDeviceInterface::SetDeviceRate(ULONG rate) {
    ControlValue value{};
    value.Rate.Rate = rate;
    return Control(value, DEVCTL_RATE, KSPROPERTY_TYPE_SET);
}

bool CDeviceInterface::SetAsioBuffer(ULONG direction, ULONG channel, ULONG half, PVOID address) {
    ControlValue value{};
    value.AsioChannel.Direction = direction;
    value.AsioChannel.Channel = channel;
    value.AsioChannel.Half = half;
    // createBuffers gives each entry its own run of samples, with no other channel in between.
    value.AsioChannel.Stride = 1;
    value.AsioChannel.Address = reinterpret_cast<ULONGLONG>(address);
    return Control(value, DEVCTL_ASIO_CHANNEL, KSPROPERTY_TYPE_SET);
}

bool CDeviceInterface::SetAsioRunning(ULONG run, ULONG outputMask, ULONG inputMask) {
    ControlValue value{};
    value.AsioRun.Run = run;
    value.AsioRun.OutputMask = outputMask;
    value.AsioRun.InputMask = inputMask;
    return Control(value, DEVCTL_ASIO_RUN, KSPROPERTY_TYPE_SET);
}

// size is the wanted size on entry and the granted one on return, so the caller must compare it
// again. Failure gives a null address and size 0.
bool CDeviceInterface::MapSharedBuffer(PVOID* address, ULONG* size) {
    ControlValue value{};
    value.AsioShared.Size = *size;
    const bool done = Control(value, DEVCTL_ASIO_SHARED, KSPROPERTY_TYPE_GET);
    *address = done ? reinterpret_cast<PVOID>(value.AsioShared.UserAddress) : nullptr;
    *size = done ? value.AsioShared.Size : 0;
    return done;
}

// Uses the same property as the mapping: a get maps the region and a set with its address releases
// it.
bool CDeviceInterface::UnmapSharedBuffer(PVOID address) {
    ControlValue value{};
    value.AsioShared.UserAddress = reinterpret_cast<ULONGLONG>(address);
    return Control(value, DEVCTL_ASIO_SHARED, KSPROPERTY_TYPE_SET);
}

// A failed request sets all three values to 0.
bool CDeviceInterface::GetDeviceIds(ULONG* vendor, ULONG* product, ULONG* release) {
    ControlValue value{};
    const bool done = Control(value, DEVCTL_DEVICE_IDS, KSPROPERTY_TYPE_GET);
    *vendor = done ? value.DeviceIds.VendorId : 0;
    *product = done ? value.DeviceIds.ProductId : 0;
    *release = done ? value.DeviceIds.Release : 0;
    return done;
}
