/*
 * Implements the ASIO interface on top of the module's single device connection. The constructor
 * connects, starts the buffer-switch thread, registers the event that wakes it and maps the shared
 * region; init only reports whether that worked. createBuffers then hands out pieces of the region
 * and records the channels, and start turns those records into masks for the kernel driver. From
 * then on the thread calls HandlePeriod, which passes one half to the host and flips to the other.
 * running_ gates that path, so start sets it last and stop clears it first.
 */
#include "AsioDrv.h"

#include "AsioModule.h"
#include "SettingsDialog.h"

#include <Product.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kSupportedRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kBytesPerSample = 4;
constexpr LONG kDriverVersion = 2;

// The fraction is dropped before the comparison: 44100.5 counts as 44100, while 44099.9 becomes
// 44099 and is refused.
bool SupportedRate(ASIOSampleRate rate) {
    const auto whole = static_cast<long long>(rate);
    for (ULONG supported : kSupportedRates)
        if (whole == supported)
            return true;
    return false;
}

// A name into a fixed field of the host's structures, cut to fit and always
// terminated.
void CopyName(char* destination, const char* source, size_t size) {
    if (size == 0)
        return;
    // Reads at most size - 1 characters, which leaves room for the terminator. The check for zero
    // above keeps size - 1 from wrapping to a huge count.
    const size_t length = strnlen(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

// What stands between a sample and the converters in each direction, from
// the kernel driver's engine. On the way out: the host's half of B frames
// waits one period, the device's half it is mixed into another (the engine
// sends the half the previous period made), the playback ring holds half a
// transfer on average, and the isochronous transfer holds its frames. On the
// way in: the host's half is filled by the period before the switch that
// hands it over. The two rings keep together, from the first period on, the
// largest transfer and a few frames of slack beyond the period being moved,
// so that no period ever finds the capture ring short; what the playback
// ring holds of it is counted on the way out. The engine's transfers cover
// the period in whole milliseconds, 5 and 11 ms periods taking 4 and 8 ms
// ones. The USB schedule adds up to a millisecond over both directions, and
// the device's converters their own delay.
constexpr ULONG kConverterFrames = 32; // per direction
constexpr ULONG kCaptureSlackFrames = 4;

// Whole milliseconds are cut down, then turned back into frames rounded up. 256 frames at 48000
// give 5 ms, taken as 4, so 192 frames; 512 at 44100 give 11 ms, taken as 8, so 352.8 becomes 353.
ULONG TransferFrames(ULONG periodFrames, ULONG rate) {
    if (!rate)
        return 0;
    ULONG milliseconds = ULONG(ULONGLONG(periodFrames) * 1000 / rate);
    if (milliseconds == 5)
        milliseconds = 4;
    else if (milliseconds == 11)
        milliseconds = 8;
    return ULONG((ULONGLONG(milliseconds) * rate + 999) / 1000);
}

// For 256 frames at 48000 the transfer is 192, the largest transfer 193, the playback ring 96 and
// the schedule 24. Input is then 256 + 193 + 4 - 96 + 24 + 32 = 413 frames, and output 512 + 96 +
// 192 + 24 + 32 = 856.
void ReportedLatencies(LONG periodFrames, ULONG rate, LONG* input, LONG* output) {
    const auto period = ULONG(periodFrames > 0 ? periodFrames : 0);
    const ULONG transfer = TransferFrames(period, rate);
    // A crystal up to 1000 ppm fast adds to a transfer.
    const ULONG largestTransfer = transfer + transfer / 1000 + 1;
    const ULONG playbackRing = transfer / 2;
    const ULONG schedule = (rate + 1999) / 2000; // half a millisecond per direction
    *input = LONG(period + largestTransfer + kCaptureSlackFrames - playbackRing + schedule +
                  kConverterFrames);
    *output = LONG(2 * period + playbackRing + transfer + schedule + kConverterFrames);
}

} // namespace

// A failed step does not throw. It leaves opened_ at 0 or sharedRegion_ null and adds to
// errorText_, so init can refuse and getErrorMessage can explain.
AsioDrv::AsioDrv(IUnknown* outer)
    : CUnknown(outer), opened_(0), running_(0), sharedRegion_(nullptr), bufferEvent_(nullptr),
      threadExitEvent_(nullptr), stopRequest_(0), callbacks_(nullptr), bufferSize_(0),
      positionAtLastSwitch_(0), timeOfLastSwitch_(0), sampleCounter_(0), bufferSizeInUse_(0),
      activeInputs_(0), activeOutputs_(0), inputChannels_(0), outputChannels_(0), bufferIndex_(0),
      lastIndex_(0), sampleRate_(0), sampleRateInteger_(0), timeRecord_{}, timeInfoMode_(0),
      timeCodeReading_(0), timerResolution_(0), thread_(nullptr) {
    for (LONG i = 0; i < MAX_BUFFERS; ++i) {
        inputBuffers_[i] = outputBuffers_[i] = nullptr;
        inputChannelNumbers_[i] = outputChannelNumbers_[i] = 0;
    }
    CopyName(errorText_, Product::DriverName, sizeof errorText_);

    TIMECAPS caps{};
    // HandlePeriod stamps periods with timeGetTime, whose steps depend on this resolution. The
    // value is kept only when granted, because timeEndPeriod in the destructor must be given the
    // same one.
    if (timeGetDevCaps(&caps, sizeof caps) == TIMERR_NOERROR) {
        UINT resolution = caps.wPeriodMin < 1 ? 1 : caps.wPeriodMin;
        if (resolution > caps.wPeriodMax)
            resolution = caps.wPeriodMax;
        if (timeBeginPeriod(resolution) == TIMERR_NOERROR)
            timerResolution_ = resolution;
    }
    // This raises the host's whole process, not just the driver's thread. FALSE in the next call
    // leaves Windows' dynamic priority boosts enabled.
    SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
    SetProcessPriorityBoost(GetCurrentProcess(), FALSE);

    if (!ConnectModule(this, DeviceStateChanged)) {
        std::strncat(errorText_, "ASIO Open Fail", sizeof errorText_ - std::strlen(errorText_) - 1);
        return;
    }
    opened_ = 1;
    CDeviceInterface& device = ModuleDevice();
    // The exit event is manual-reset and stays set once the thread has signalled it. The buffer
    // event is auto-reset, so a signal releases one wait and is then used up.
    threadExitEvent_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bufferEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    bool registered = false;
    if (bufferEvent_) {
        thread_ = CreateThread(nullptr, 4096, BufferSwitchThread, this, 0, nullptr);
        if (thread_)
            SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
        registered = device.SetAsioEvent(true, bufferEvent_);
    }
    DeviceStatus status{};
    device.GetStatus(&status);
    // The status block was zeroed, so a request that writes nothing leaves a rate of 0, which
    // TransferFrames accepts without dividing by it.
    sampleRateInteger_ = LONG(status.sampleRate);
    sampleRate_ = status.sampleRate;
    ULONG frames = 0;
    device.GetAsioBufferSize(&frames);
    bufferSize_ = LONG(frames);
    if (registered) {
        PVOID region = nullptr;
        ULONG size = SHARED_REGION_BYTES;
        // createBuffers checks its offsets against SHARED_REGION_BYTES, not against the size
        // returned here, so a smaller region must not be accepted.
        if (device.MapSharedBuffer(&region, &size) && size >= SHARED_REGION_BYTES)
            sharedRegion_ = static_cast<char*>(region);
    }
    // Without its registration the driver would never hear of a period, and
    // without the region it has no buffers to offer: init fails.
    if (!sharedRegion_)
        std::strncat(errorText_, "ASIO Open Fail", sizeof errorText_ - std::strlen(errorText_) - 1);
}

// The stop request is set before the event is signalled, so the woken thread finds it at the end
// of its pass. The wait then lasts until the thread has finished with this object, which is why
// the destructor must not run on the buffer-switch thread itself: it would wait for itself
// forever.
AsioDrv::~AsioDrv() {
    if (timerResolution_)
        timeEndPeriod(timerResolution_);
    if (opened_) {
        CDeviceInterface& device = ModuleDevice();
        stopRequest_ = 1;
        if (bufferEvent_)
            SetEvent(bufferEvent_);
        if (thread_ && threadExitEvent_)
            WaitForSingleObject(threadExitEvent_, INFINITE);
        if (threadExitEvent_)
            ResetEvent(threadExitEvent_);
        stopRequest_ = 0;
        // The registration is withdrawn while the handle is still open, and the region is unmapped
        // while the device is. DisconnectModule closes the device and therefore comes last.
        device.SetAsioEvent(false, nullptr);
        if (bufferEvent_)
            CloseHandle(bufferEvent_);
        if (threadExitEvent_)
            CloseHandle(threadExitEvent_);
        if (thread_)
            CloseHandle(thread_);
        if (sharedRegion_)
            device.UnmapSharedBuffer(sharedRegion_);
    }
    DisconnectModule(this);
}

// ASIO hosts pass the class id as the interface id, so it is answered like an interface. The cast
// selects the IASIO base, whose address can differ from that of the CUnknown base.
HRESULT STDMETHODCALLTYPE AsioDrv::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    // Not aggregated, the object's IUnknown is its IASIO side; aggregated, the
    // outer object asks for IUnknown to reach this object's own count.
    if (IsEqualGUID(iid, Product::AsioClassId) ||
        (IsEqualGUID(iid, IID_IUnknown) && !IsAggregated())) {
        *object = static_cast<IASIO*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    return CUnknown::NonDelegatingQueryInterface(iid, object);
}

ASIOBool AsioDrv::init(void*) {
    if (!opened_ || !sharedRegion_)
        return ASIOFalse;
    // Read again because the period size may have changed since the constructor ran.
    ULONG frames = 0;
    ModuleDevice().GetAsioBufferSize(&frames);
    bufferSize_ = LONG(frames);
    inputChannels_ = outputChannels_ = CHANNELS;
    return ASIOTrue;
}

void AsioDrv::getDriverName(char* name) {
    CopyName(name, Product::DriverName, 32);
}

LONG AsioDrv::getDriverVersion() {
    return kDriverVersion;
}

void AsioDrv::getErrorMessage(char* string) {
    CopyName(string, errorText_, 124);
}

// Bit n stands for channel n, so entries for channels 0 and 1 give 3. Slots holding -1 are
// skipped, duplicates merge into one bit, and the final masks keep the two channels that exist.
void AsioDrv::ChannelMasks(ULONG* outputMask, ULONG* inputMask) const {
    *outputMask = *inputMask = 0;
    for (LONG i = 0; i < activeOutputs_ && i < MAX_BUFFERS; ++i)
        if (outputChannelNumbers_[i] >= 0 && outputChannelNumbers_[i] < 32)
            *outputMask |= 1u << outputChannelNumbers_[i];
    for (LONG i = 0; i < activeInputs_ && i < MAX_BUFFERS; ++i)
        if (inputChannelNumbers_[i] >= 0 && inputChannelNumbers_[i] < 32)
            *inputMask |= 1u << inputChannelNumbers_[i];
    *outputMask &= 3;
    *inputMask &= 3;
}

ASIOError AsioDrv::start() {
    if (!opened_)
        return ASE_NotPresent;
    positionAtLastSwitch_ = 0;
    sampleCounter_ = 0;
    // Keeps HandlePeriod idle while the counters and indices are reset. running_ returns to 1 only
    // after the kernel driver has accepted the start; without recorded channels no request is sent
    // and the start still succeeds.
    running_ = 0;
    ULONG outputMask, inputMask;
    ChannelMasks(&outputMask, &inputMask);
    if ((outputMask || inputMask) && !ModuleDevice().SetAsioRunning(1, outputMask, inputMask))
        return ASE_HWMalfunction;
    timeOfLastSwitch_ = timeGetTime();
    bufferIndex_ = lastIndex_ = 0;
    running_ = 1;
    return ASE_OK;
}

ASIOError AsioDrv::stop() {
    if (!opened_)
        return ASE_NotPresent;
    if (!running_)
        return ASE_InvalidMode;
    // Cleared before the request, so the thread begins no further period. It stays 0 even if the
    // kernel driver refuses, and a second stop then returns ASE_InvalidMode.
    running_ = 0;
    ULONG outputMask, inputMask;
    ChannelMasks(&outputMask, &inputMask);
    if ((outputMask || inputMask) && !ModuleDevice().SetAsioRunning(0, outputMask, inputMask))
        return ASE_HWMalfunction;
    return ASE_OK;
}

ASIOError AsioDrv::getChannels(LONG* numInputChannels, LONG* numOutputChannels) {
    if (!opened_)
        return ASE_NotPresent;
    inputChannels_ = outputChannels_ = CHANNELS;
    *numInputChannels = inputChannels_;
    *numOutputChannels = outputChannels_;
    return ASE_OK;
}

ASIOError AsioDrv::getLatencies(LONG* inputLatency, LONG* outputLatency) {
    if (!opened_)
        return ASE_NotPresent;
    ReportedLatencies(bufferSize_, ULONG(sampleRateInteger_), inputLatency, outputLatency);
    return ASE_OK;
}

ASIOError AsioDrv::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize,
                                 LONG* granularity) {
    if (!opened_)
        return ASE_NotPresent;
    *minSize = *maxSize = *preferredSize = bufferSize_;
    *granularity = 0;
    return ASE_OK;
}

ASIOError AsioDrv::canSampleRate(ASIOSampleRate sampleRate) {
    if (!opened_)
        return ASE_NotPresent;
    return SupportedRate(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError AsioDrv::getSampleRate(ASIOSampleRate* sampleRate) {
    if (!opened_)
        return ASE_NotPresent;
    *sampleRate = sampleRate_;
    return ASE_OK;
}

ASIOError AsioDrv::setSampleRate(ASIOSampleRate sampleRate) {
    if (!opened_)
        return ASE_NotPresent;
    if (!SupportedRate(sampleRate))
        return ASE_NoClock;
    if (sampleRate == sampleRate_)
        return ASE_OK;
    sampleRate_ = sampleRate;
    sampleRateInteger_ = LONG(sampleRate);
    CDeviceInterface& device = ModuleDevice();
    if (!device.SetDeviceRate(ULONG(sampleRateInteger_)))
        return ASE_NoClock;
    if (callbacks_ && callbacks_->sampleRateDidChange)
        callbacks_->sampleRateDidChange(sampleRate_);
    // The period in frames may depend on the rate, so it is read again. The reset request that
    // follows makes the host rebuild its buffers, since createBuffers takes no size but the
    // current one.
    ULONG frames = 0;
    device.GetAsioBufferSize(&frames);
    bufferSize_ = LONG(frames);
    if (callbacks_ && callbacks_->asioMessage)
        callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    return ASE_OK;
}

ASIOError AsioDrv::getClockSources(ASIOClockSource* clocks, LONG* numSources) {
    clocks->index = 0;
    clocks->associatedChannel = -1;
    clocks->associatedGroup = -1;
    clocks->isCurrentSource = ASIOTrue;
    CopyName(clocks->name, Product::ClockSourceName, sizeof clocks->name);
    *numSources = 1;
    return ASE_OK;
}

ASIOError AsioDrv::setClockSource(LONG reference) {
    return reference == 0 ? ASE_OK : ASE_InvalidParameter;
}

// Converts to nanoseconds and splits the 64-bit result: 5000 ms are 5000000000 ns, stored as hi 1
// and lo 705032704. The largest product is below 2^53, so the double holds it exactly.
void AsioDrv::StampTime(ULONG milliseconds, ASIOTimeStamp* stamp) const {
    const double nanoseconds = double(milliseconds) * 1000000.0;
    const auto whole = static_cast<unsigned long long>(nanoseconds);
    stamp->hi = ULONG(whole >> 32);
    stamp->lo = ULONG(whole & 0xFFFFFFFFu);
}

ASIOError AsioDrv::getSamplePosition(ASIOSamples* samplePosition, ASIOTimeStamp* timeStamp) {
    if (!opened_)
        return ASE_NotPresent;
    // Reports one buffer less than the count at the last switch: with 256 frames, the third switch
    // records 512 and this returns 256. Zero is handled apart so that the subtraction cannot go
    // below it.
    samplePosition->hi = 0;
    samplePosition->lo =
        positionAtLastSwitch_ ? ULONG(positionAtLastSwitch_ - bufferSizeInUse_) : 0;
    StampTime(timeOfLastSwitch_, timeStamp);
    return ASE_OK;
}

ASIOError AsioDrv::getChannelInfo(ASIOChannelInfo* info) {
    if (!opened_)
        return ASE_NotPresent;
    if (info->channel < 0)
        return ASE_InvalidParameter;
    info->isActive = ASIOTrue;
    info->channelGroup = 0;
    info->type = ASIOSTInt32LSB;
    // Both counts are 0 until init or getChannels has run, and until then no channel passes the
    // check below.
    const LONG count = info->isInput ? inputChannels_ : outputChannels_;
    if (info->channel >= count)
        return ASE_InvalidParameter;
    const LONG c = info->channel;
    // The 1-based number of the pair's first channel: c = 0 and c = 1 both give 1, so the names
    // end in "1 1/2" and "2 1/2".
    const LONG pairFirst = (c % 2 == 0) ? c + 1 : c;
    char name[64];
    std::snprintf(name, sizeof name, "%s Audio %d %d/%d", Product::DriverName, int(c + 1),
                  int(pairFirst), int(pairFirst + 1));
    CopyName(info->name, name, sizeof info->name);
    return ASE_OK;
}

ASIOError AsioDrv::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                 ASIOCallbacks* callbacks) {
    if (!opened_)
        return ASE_NotPresent;
    callbacks_ = callbacks;
    if constexpr (Product::IsProductB)
        ModuleCallbacks() = callbacks;
    if (callbacks && callbacks->asioMessage)
        callbacks->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr);

    timeRecord_ = ASIOTime{};
    timeRecord_.timeInfo.sampleRate = sampleRate_;
    timeRecord_.timeCode.speed = 1.0;
    timeInfoMode_ = 0;
    // The answer is asked for once and decides which of the two switch callbacks HandlePeriod
    // uses.
    if (callbacks && callbacks->asioMessage &&
        callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) == 1)
        timeInfoMode_ = 1;

    // Reset before the checks below, so a call that fails does not keep channels from an earlier
    // set.
    activeInputs_ = activeOutputs_ = 0;
    bufferSizeInUse_ = bufferSize;
    for (LONG i = 0; i < MAX_BUFFERS; ++i)
        inputChannelNumbers_[i] = outputChannelNumbers_[i] = -1;

    // The kernel driver moves its own period size at each half, so a host's
    // other size would make halves overlap; and no buffer may reach past
    // the region.
    if (!bufferInfos || numChannels < 0 || bufferSize <= 0 || bufferSize != bufferSize_) {
        disposeBuffers();
        return ASE_InvalidMode;
    }
    // An entry takes two adjacent halves. With 256 frames it is 2048 bytes: entry 1 starts at
    // offset 2048 and its second half at 3072.
    const ULONG bytesPerEntry = 2 * kBytesPerSample * ULONG(bufferSize);
    CDeviceInterface& device = ModuleDevice();
    for (LONG k = 0; k < numChannels; ++k) {
        ASIOBufferInfo& info = bufferInfos[k];
        if (!sharedRegion_) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        if (ULONGLONG(k + 1) * bytesPerEntry > SHARED_REGION_BYTES) {
            disposeBuffers();
            return ASE_NoMemory;
        }
        char* address = sharedRegion_ + ULONG(k) * bytesPerEntry;
        char* second = address + kBytesPerSample * ULONG(bufferSize);
        const LONG channels = CHANNELS;
        if (info.channelNum < 0 || info.channelNum >= channels) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        // A reference, so the increment at the end of the loop advances the count of this entry's
        // direction.
        LONG& active = info.isInput ? activeInputs_ : activeOutputs_;
        if (active >= MAX_BUFFERS) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
        (info.isInput ? inputChannelNumbers_ : outputChannelNumbers_)[active] = info.channelNum;
        (info.isInput ? inputBuffers_ : outputBuffers_)[active] = address;
        info.buffers[0] = address;
        info.buffers[1] = second;
        const ULONG direction = info.isInput ? 1 : 0;
        // The half numbers sent here match the buffers[] positions and the index later passed to
        // the host's callback.
        if (!device.SetAsioBuffer(direction, ULONG(info.channelNum), 0, address) ||
            !device.SetAsioBuffer(direction, ULONG(info.channelNum), 1, second)) {
            disposeBuffers();
            return ASE_HWMalfunction;
        }
        // Counted only after both halves are registered. Channel numbers are 0 or 1, so a third
        // entry in one direction must be a duplicate and fails the whole call.
        if (++active > channels) {
            disposeBuffers();
            return ASE_InvalidParameter;
        }
    }
    return ASE_OK;
}

// Only the recorded pointers are dropped. The region stays mapped for the next createBuffers until
// the destructor unmaps it.
ASIOError AsioDrv::disposeBuffers() {
    if (!opened_)
        return ASE_NotPresent;
    for (LONG i = 0; i < activeInputs_ && i < MAX_BUFFERS; ++i)
        inputBuffers_[i] = nullptr;
    for (LONG i = 0; i < activeOutputs_ && i < MAX_BUFFERS; ++i)
        outputBuffers_[i] = nullptr;
    return ASE_OK;
}

ASIOError AsioDrv::controlPanel() {
    ShowSettingsDialog(this);
    return ASE_OK;
}

ASIOError AsioDrv::future(LONG selector, void*) {
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeReading_ = 1;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeReading_ = 0;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
        return ASE_SUCCESS;
    default:
        return ASE_NotPresent;
    }
}

ASIOError AsioDrv::outputReady() {
    return ASE_NotPresent;
}

// Stops first because the period size is about to change under the host's buffers. Nothing
// restarts here: the host is expected to rebuild its buffers and call start again.
void AsioDrv::ApplyLatency(ULONG setting) {
    CDeviceInterface& device = ModuleDevice();
    if (running_)
        stop();
    device.SetLatency(setting, 0);
    ULONG frames = 0;
    device.GetAsioBufferSize(&frames);
    bufferSize_ = LONG(frames);
    NotifyHostOfNewLatency();
}

void AsioDrv::NotifyHostOfNewLatency() {
    if constexpr (Product::IsProductB) {
        if (ASIOCallbacks* callbacks = ModuleCallbacks()) {
            callbacks->asioMessage(kAsioBufferSizeChange, 0, nullptr, nullptr);
            callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
        }
    } else if (callbacks_ && callbacks_->asioMessage) {
        callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
}

void AsioDrv::DeviceStateChanged(HANDLE, AsioDrv* driver, int connected) {
    // ConnectModule also calls this with connected 1, from inside the constructor, and nothing
    // needs doing then.
    if (connected || !driver)
        return;
    if (driver->callbacks_ && driver->callbacks_->asioMessage)
        driver->callbacks_->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

// Runs on the buffer-switch thread. With 256 frames the host sees index 0 at position 0, index 1
// at 256, index 0 at 512. The index and the counter advance only after the callback, so position
// and time describe the start of the period being handed over.
void AsioDrv::HandlePeriod() {
    if (!running_)
        return;
    timeOfLastSwitch_ = timeGetTime();
    positionAtLastSwitch_ = LONG(sampleCounter_);
    const LONG index = bufferIndex_;
    ModuleDevice().SetAsioBufferIndex(ULONG(index));
    lastIndex_ = index;
    if (timeInfoMode_) {
        AsioTimeInfo& info = timeRecord_.timeInfo;
        info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        StampTime(timeOfLastSwitch_, &info.systemTime);
        info.samplePosition.hi = 0;
        info.samplePosition.lo = ULONG(positionAtLastSwitch_);
        // The record holds the rate last reported, so the flag is raised for one period after a
        // change. createBuffers fills in the current rate, which keeps the first period free of
        // it.
        if (info.sampleRate != sampleRate_)
            info.flags |= kSampleRateChanged;
        info.sampleRate = sampleRate_;
        if (callbacks_ && callbacks_->bufferSwitchTimeInfo)
            callbacks_->bufferSwitchTimeInfo(&timeRecord_, index, ASIOTrue);
    } else if (callbacks_ && callbacks_->bufferSwitch) {
        callbacks_->bufferSwitch(index, ASIOTrue);
    }
    bufferIndex_ = index ? 0 : 1;
    sampleCounter_ += ULONG(bufferSizeInUse_);
}
