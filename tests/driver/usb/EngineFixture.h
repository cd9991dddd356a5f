// The streaming engine on a device stack over the virtual device, driven by a
// stand-in adapter that runs its periods without any clients.
#pragma once

#include "support/DeviceStack.h"
#include "support/KernelTest.h"
#include "support/UsbVdaProbe.h"

#include "core/AdapterCommon.h"
#include "usb/UsbVda.h"

#include <cstring>
#include <functional>

constexpr ULONG kRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
constexpr ULONG kLatencies[] = {2, 4, 6, 8, 10};

// The adapter's period sizes: 64 to 512 frames at 44.1 and 48 kHz, scaled with
// the rate; latency 10 is 10 ms.
inline ULONG PeriodFrames(ULONG rate, ULONG latency) {
    if (latency == 10)
        return rate / 100;
    const ULONG scale = rate >= 176400 ? 4 : rate >= 88200 ? 2 : 1;
    return (32u << (latency / 2)) * scale;
}

// Runs periods on its own buffers. Loopback copies each captured period to
// the output; Sequence numbers every output frame (both samples 1, 2, 3 ...)
// so a listener can tell which frames it got.
class FakeAdapter : public AdapterCommon {
public:
    enum class Output { Loopback, Sequence };

    FakeAdapter() : AdapterCommon(nullptr) { KeInitializeSpinLock(&periodLock); }

    void SetFormat(ULONG newRate, ULONG latency) {
        rate = newRate;
        frames = PeriodFrames(newRate, latency);
    }

    STDMETHODIMP_(ULONG) GetSampleRate() override { return rate; }
    STDMETHODIMP_(ULONG) GetPeriodFrames() override { return frames; }
    STDMETHODIMP_(PVOID) GetPeriodBuffer(ULONG direction, ULONG) override {
        return direction == StreamCapture ? capture : playback;
    }
    STDMETHODIMP_(void) ResetMixCounts(ULONG, ULONG) override { ++mixResets; }
    STDMETHODIMP_(ULONG) ProcessPeriod(ULONG) override {
        if (KeGetCurrentIrql() != DISPATCH_LEVEL)
            ++periodsBelowDispatch;
        if (mixResets != periods + 1)
            ++periodsWithoutReset;
        KeAcquireSpinLockAtDpcLevel(&periodLock);
        const ULONG bytes = frames * ENGINE_FRAME_BYTES;
        if (output == Output::Loopback) {
            std::memcpy(playback, capture, bytes);
        } else {
            auto* samples = reinterpret_cast<LONG*>(playback);
            for (ULONG i = 0; i < frames; ++i)
                samples[2 * i] = samples[2 * i + 1] = static_cast<LONG>(++framesProduced);
        }
        ++periods;
        if (onPeriod)
            onPeriod();
        KeReleaseSpinLockFromDpcLevel(&periodLock);
        return 0;
    }

    // The largest period: 2048 frames of 8 bytes.
    static constexpr ULONG kPeriodBufferBytes = 16384;

    ULONG rate = 48000;
    ULONG frames = 256;
    Output output = Output::Loopback;
    KSPIN_LOCK periodLock; // taken inside the engine lock, never around it
    ULONG64 periods = 0;
    ULONG64 mixResets = 0;
    ULONG64 periodsBelowDispatch = 0;
    ULONG64 periodsWithoutReset = 0;
    ULONG64 framesProduced = 0;
    std::function<void()> onPeriod;
    alignas(8) UCHAR capture[kPeriodBufferBytes];
    alignas(8) UCHAR playback[kPeriodBufferBytes];
};

class EngineTest : public KernelTest {
protected:
    static constexpr UCHAR kPlaybackEndpoint = 0x01;
    static constexpr UCHAR kCaptureEndpoint = 0x82;

    void Plug(vdev::DeviceConfig config = {}) { stack_.Plug(std::move(config)); }

    NTSTATUS CreateEngine(ULONG rate, ULONG latency) {
        adapter_ = new (NonPagedPool, POOL_TAG_PORTCLASS) FakeAdapter;
        adapter_->SetFormat(rate, latency);
        engine_ = new (NonPagedPool, POOL_TAG_DRIVER)
            UsbVda(stack_.Fdo(), stack_.Pdo(), stack_.Lower(), adapter_);
        return engine_->Init();
    }

    // Plugged, initialised, selected and streaming.
    void StartStreaming(ULONG rate, ULONG latency, vdev::DeviceConfig config = {}) {
        Plug(std::move(config));
        ASSERT_EQ(CreateEngine(rate, latency), STATUS_SUCCESS);
        ASSERT_EQ(engine_->SelectStreamingInterfaces(), STATUS_SUCCESS);
        ASSERT_EQ(engine_->StartStreams(), STATUS_SUCCESS);
    }

    void TearDown() override {
        if (engine_) {
            engine_->StopStreams();
            engine_->DeselectStreamingInterfaces();
            delete engine_;
        }
        if (adapter_) {
            EXPECT_EQ(adapter_->periodsBelowDispatch, 0u);
            EXPECT_EQ(adapter_->periodsWithoutReset, 0u);
            delete adapter_;
        }
        stack_.Release();
        KernelTest::TearDown();
    }

    UsbVda& Engine() { return *engine_; }
    UsbVdaProbe Inside() { return UsbVdaProbe(*engine_); }
    FakeAdapter& Adapter() { return *adapter_; }
    vdev::VirtualUac2Device& Device() { return stack_.Device(); }
    sim::UsbDevicePort& Port() { return stack_.Port(); }
    vdev::HostileDevice& Hostile() { return stack_.Hostile(); }

private:
    DeviceStack stack_{Kernel()};
    FakeAdapter* adapter_ = nullptr;
    UsbVda* engine_ = nullptr;
};
