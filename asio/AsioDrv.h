// The ASIO driver object: the device as 2 inputs and 2 outputs of 32-bit
// samples at the kernel driver's rate and buffer size. The host's buffers are
// carved from the region the kernel driver maps into the process; the kernel
// driver moves the samples and signals the buffer event once per period, and
// the buffer-switch thread hands each period to the host.
#pragma once

#include "CUnknown.h"

#include <iasiodrv.h>
#include <mmsystem.h>

class AsioDrv : public IASIO, public CUnknown {
public:
    static constexpr LONG MAX_BUFFERS = 64; // recorded per direction
    static constexpr LONG CHANNELS = 2;     // per direction
    static constexpr ULONG SHARED_REGION_BYTES = 0x20000;

    explicit AsioDrv(IUnknown* outer);
    ~AsioDrv() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize,
                            LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // The settings dialog's OK: the latency changes while the host is told
    // to stop and rebuild.
    void ApplyLatency(ULONG setting);
    bool IsRunning() const { return running_ != 0; }

    // The module's device-state callback (connected 0: the device went).
    static void DeviceStateChanged(HANDLE device, AsioDrv* driver, int connected);
    // The buffer-switch thread (AsioModule.cpp).
    static DWORD WINAPI BufferSwitchThread(LPVOID driver);

private:
    void HandlePeriod();
    void ChannelMasks(ULONG* outputMask, ULONG* inputMask) const;
    void StampTime(ULONG milliseconds, ASIOTimeStamp* stamp) const;
    void NotifyHostOfNewLatency();

    LONG opened_;
    LONG running_;
    char* sharedRegion_;
    HANDLE bufferEvent_;
    HANDLE threadExitEvent_;
    volatile LONG stopRequest_;
    ASIOCallbacks* callbacks_;
    LONG bufferSize_;
    LONG positionAtLastSwitch_;
    ULONG timeOfLastSwitch_;
    ULONG sampleCounter_;
    LONG bufferSizeInUse_;
    LONG activeInputs_;
    LONG activeOutputs_;
    SHORT inputChannels_;
    SHORT outputChannels_;
    void* inputBuffers_[MAX_BUFFERS];
    void* outputBuffers_[MAX_BUFFERS];
    LONG inputChannelNumbers_[MAX_BUFFERS];
    LONG outputChannelNumbers_[MAX_BUFFERS];
    LONG bufferIndex_;
    LONG lastIndex_;
    char errorText_[128];
    double sampleRate_;
    LONG sampleRateInteger_;
    ASIOTime timeRecord_;
    LONG timeInfoMode_;
    LONG timeCodeReading_;
    UINT timerResolution_;
    HANDLE thread_;
};
