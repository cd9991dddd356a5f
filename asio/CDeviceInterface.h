// The user-mode client of the kernel driver's device-control property set: it
// finds the driver's topology filter by the driver's service name, opens it,
// and sends one synchronous request per method. Shared by the ASIO driver and
// the control panel (which uses the methods it needs and latency flag 1).
#pragma once

#include <windows.h>

#include <DeviceControl.h>

class CDeviceInterface {
public:
    CDeviceInterface();
    virtual ~CDeviceInterface();
    CDeviceInterface(const CDeviceInterface&) = delete;
    CDeviceInterface& operator=(const CDeviceInterface&) = delete;

    // Finds and opens the device; true when the handle is valid afterwards.
    // Called only while closed.
    bool Open(const char* serviceName);
    // Waits for requests in flight on other threads, then closes the handle.
    void Close();
    bool IsOpen();
    HANDLE GetHandle();

    // Each is false without a request while closed; getters leave 0 behind
    // when the request fails.
    bool GetMixer(MixerSettings* block);
    bool SetMixer(MixerSettings* block);
    bool SaveSettings();
    bool GetAsioBufferSize(ULONG* frames);
    bool GetStatus(DeviceStatus* block);
    bool SetAsioEvent(bool enable, HANDLE event);
    bool SetAsioBufferIndex(ULONG index);
    bool GetLatency(ULONG* setting);
    bool SetLatency(ULONG setting, ULONG flag);
    bool IsAsioBusy(ULONG* busy);
    bool SetDeviceRate(ULONG rate);
    bool SetAsioBuffer(ULONG direction, ULONG channel, ULONG half, PVOID address);
    bool SetAsioRunning(ULONG run, ULONG outputMask, ULONG inputMask);
    bool MapSharedBuffer(PVOID* address, ULONG* size);
    bool UnmapSharedBuffer(PVOID address);
    bool GetDeviceIds(ULONG* vendor, ULONG* product, ULONG* release);

private:
    // One request of the set; the handle stays open until the request returns.
    bool Request(ULONG id, ULONG verb, PVOID value, ULONG size);
    bool Control(ControlValue& value, ULONG id, ULONG verb);

    HANDLE handle_;
    // Requests come from the host's threads, the buffer-switch thread and the
    // notification window's thread; Close waits for those in flight.
    CRITICAL_SECTION lock_;
    LONG requestsInFlight_;
    HANDLE idle_; // while a Close waits: set when the last request in flight returns
};
