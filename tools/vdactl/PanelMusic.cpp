#include "PanelMusic.h"

#include <AudioFile.h>

#include <wdm.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vdactl {

namespace {

// The device's rate as it boots; the panel may change it while the music plays.
constexpr uint32_t kRate = 48000;
// A tenth of a second queued: enough for a feeding thread that wakes late in real time.
constexpr size_t kQueueFrames = kRate / 10;
constexpr size_t kChunkFrames = 480;
// The feeder looks at its queue at least this often, and at every move of the data.
constexpr LONGLONG kWakeUs = 10000;

} // namespace

PanelMusic::PanelMusic(sim::Machine& machine, const sim::PnpDevice& device)
    : machine_(machine), recording_(device, vdasim::WavePin::kCapture, kRate, kRate),
      playback_(device, vdasim::WavePin::kRender, kRate, kQueueFrames),
      tone_(vdasim::MakeTone(kRate, std::numeric_limits<uint64_t>::max())),
      frames_(kChunkFrames * vdasim::kPackedFrameBytes + vdasim::kPackedSlack) {
    Feed();
    recording_.Run();
    playback_.Run();
    feeder_ = machine_.Clock().StartThread("music", [this] {
        while (!stop_) {
            Feed();
            // The recording is only there to keep the inputs streaming: what it holds goes.
            while (recording_.Read(frames_.data(), kChunkFrames) > 0) {
            }
            LARGE_INTEGER timeout;
            timeout.QuadPart = -kWakeUs * 10; // relative, in 100 ns units
            KeWaitForSingleObject(playback_.DataMoved(), Executive, KernelMode, FALSE, &timeout);
        }
    });
}

PanelMusic::~PanelMusic() {
    stop_ = true;
    machine_.Clock().Join(feeder_);
    playback_.Stop();
    recording_.Stop();
}

void PanelMusic::Feed() {
    while (size_t want = std::min(playback_.Room(), kChunkFrames))
        playback_.Write(frames_.data(), tone_->ReadPacked(frames_.data(), want));
}

} // namespace vdactl
