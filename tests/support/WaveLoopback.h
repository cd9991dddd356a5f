// Audio through the wave filter of a driver that the machine has loaded: a
// render client plays into the device, whose outputs are wired back to its
// inputs, while a capture client records them. What is played must come
// back in order and unchanged.
#pragma once

#include "support/DriverMachine.h"

#include <sim/PcmFormat.h>
#include <sim/WaveClient.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace loopback {

constexpr size_t kQueueBytes = 1 << 16;
// Frames between the device's output and the same frame at its input.
constexpr uint32_t kConverterDelayFrames = 5;
constexpr ULONG kRenderPin = 0;
constexpr ULONG kCapturePin = 2;

inline vdev::DeviceConfig LoopedBackDevice() {
    vdev::DeviceConfig config;
    config.input.kind = vdev::InputKind::Loopback;
    config.converterDelayFrames = kConverterDelayFrames;
    return config;
}

// Frames of random samples in the client's format, none of them silent;
// another seed gives another pattern.
inline std::vector<UCHAR> Pattern(size_t frames, ULONG frameBytes, ULONG seed = 0) {
    std::mt19937 random(frameBytes + seed);
    std::vector<UCHAR> bytes(frames * frameBytes);
    for (UCHAR& b : bytes)
        b = UCHAR(random() | 0x11);
    return bytes;
}

// `played` stands in `captured`, in order and unchanged, after the silence
// the stream and the converters start with.
inline void ExpectPlayedBitExactly(const std::vector<UCHAR>& played,
                                   const std::vector<UCHAR>& captured, ULONG frameBytes) {
    const auto first =
        std::find_if(captured.begin(), captured.end(), [](UCHAR b) { return b != 0; });
    const size_t offset = size_t(first - captured.begin());
    ASSERT_EQ(offset % frameBytes, 0u);
    ASSERT_LE(offset + played.size(), captured.size());
    EXPECT_TRUE(std::equal(played.begin(), played.end(), captured.begin() + offset))
        << "offset " << offset / frameBytes << " frames";
}

// `played` stands somewhere in `captured`, whole and unchanged, starting at
// a frame.
inline void ExpectPlayedWithin(const std::vector<UCHAR>& played, const std::vector<UCHAR>& captured,
                               ULONG frameBytes) {
    const auto found = std::search(captured.begin(), captured.end(), played.begin(), played.end());
    ASSERT_NE(found, captured.end()) << "what was played is not in the capture, whole";
    EXPECT_EQ(size_t(found - captured.begin()) % frameBytes, 0u);
}

} // namespace loopback

class WaveLoopbackMachineTest : public DriverMachineTest {
protected:
    // From a simulated thread: pin `pin` of the device's wave filter opened
    // with a PCM format; null (and a failure) when it cannot be.
    std::unique_ptr<sim::WaveClient> OpenWave(ULONG pin, ULONG rate, USHORT bits,
                                              NTSTATUS* status = nullptr) {
        const auto format = sim::PcmFormat(rate, bits);
        NTSTATUS opened = STATUS_UNSUCCESSFUL;
        auto client = sim::WaveClient::Open(FilterLink(KSCATEGORY_AUDIO, u"Wave"), pin,
                                            format.DataFormat, loopback::kQueueBytes, &opened);
        if (status)
            *status = opened;
        else
            EXPECT_EQ(opened, STATUS_SUCCESS) << "pin " << pin;
        return client;
    }

    // Feeds `played` to the render client and collects what the capture
    // client receives, until `wanted` bytes are captured or `limit` of
    // machine time has passed.
    std::vector<UCHAR> Stream(sim::WaveClient& render, sim::WaveClient& capture,
                              const std::vector<UCHAR>& played, size_t wanted, sim::TimeNs limit) {
        std::vector<UCHAR> captured(wanted);
        size_t written = 0;
        size_t read = 0;
        const sim::TimeNs end = Machine().Clock().Now() + limit;
        while (read < wanted && Machine().Clock().Now() < end) {
            written += render.Write(played.data() + written, played.size() - written);
            read += capture.Read(captured.data() + read, wanted - read);
            LARGE_INTEGER timeout;
            timeout.QuadPart = -10 * 1000 * 10; // 10 ms
            KeWaitForSingleObject(capture.DataMoved(), Executive, KernelMode, FALSE, &timeout);
        }
        captured.resize(read);
        return captured;
    }

    // From a simulated thread: `frames` of a pattern at 48 kHz, 24 bits,
    // played and captured through freshly opened pins, come back bit-exactly.
    void ExpectLoopbackBitExact(size_t frames) {
        auto capture = OpenWave(loopback::kCapturePin, 48000, 24);
        auto render = OpenWave(loopback::kRenderPin, 48000, 24);
        ASSERT_TRUE(capture && render);
        const ULONG frameBytes = render->FrameBytes();
        const std::vector<UCHAR> played = loopback::Pattern(frames, frameBytes);
        ASSERT_EQ(capture->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        ASSERT_EQ(render->SetState(KSSTATE_RUN), STATUS_SUCCESS);
        // The stream and converters start with up to a few periods of silence.
        const size_t wanted = played.size() + 4800 * frameBytes;
        const std::vector<UCHAR> captured = Stream(*render, *capture, played, wanted, sim::kSecond);
        ASSERT_EQ(captured.size(), wanted);
        loopback::ExpectPlayedBitExactly(played, captured, frameBytes);
    }
};
