// One stream pin of the driver's "Wave" filter, opened through the audio
// engine's stand-in (sim::WaveClient) with the rig's format: PCM, two
// channels, 24-bit samples packed in three bytes, as WAVEFORMATEXTENSIBLE.
// Frames cross this class packed, as the stream carries them (AudioFile.h).
#pragma once

#include <wdm.h>

#include <sim/PnpManager.h>
#include <sim/WaveClient.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace vdasim {

class WavePin {
public:
    static constexpr ULONG kRender = 0;
    static constexpr ULONG kCapture = 2;

    // Throws std::runtime_error with the driver's status when the pin
    // refuses to open.
    WavePin(const sim::PnpDevice& device, ULONG pin, uint32_t rate, size_t queueFrames);
    WavePin(const WavePin&) = delete;
    WavePin& operator=(const WavePin&) = delete;

    // From stop to run, and back; closing the pin stops it too.
    void Run();
    void Stop();

    // Render: frames that fit the queue now, and queues them.
    size_t Room() const;
    size_t Write(const uint8_t* packed, size_t frames);
    // Capture: takes up to `frames` from the queue.
    size_t Read(uint8_t* packed, size_t frames);
    size_t QueuedFrames() const;
    // Render: frames moved into the cyclic buffer. Capture: frames taken out of it.
    uint64_t FramesMoved() const;

    // Render: frames of silence filled in for lack of data. Capture: frames
    // lost for lack of room in the queue.
    uint64_t FramesMissed() const;

    PKEVENT DataMoved() { return client_->DataMoved(); }

private:
    void SetState(KSSTATE state);

    std::unique_ptr<sim::WaveClient> client_;
};

} // namespace vdasim
