#include "vdev/OutputSink.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace vdev {

namespace {
// Frames collected before one write to the file.
constexpr size_t kFileChunkFrames = 4096;
} // namespace

OutputSink::OutputSink(const std::string& wavPath, uint32_t rate, bool tap) : tapEnabled_(tap) {
    if (wavPath.empty())
        return;
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    file_ = sf_open(wavPath.c_str(), SFM_WRITE, &info);
    if (file_ == nullptr)
        throw std::runtime_error("cannot record the outputs to " + wavPath + ": " +
                                 sf_strerror(nullptr));
}

OutputSink::~OutputSink() {
    if (file_ != nullptr) {
        WritePending();
        sf_close(file_);
    }
}

void OutputSink::Play(const int32_t* samples, uint32_t frames) {
    framesPlayed_ += frames;
    measuredFrames_ += frames;
    // Kept in locals: the samples could alias the peaks for all the compiler
    // knows. Each channel's sum is added in frame order, as ever.
    uint32_t peak[2] = {peak_[0], peak_[1]};
    double sum[2] = {sumSquares_[0], sumSquares_[1]};
    for (uint32_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < 2; ++c) {
            const int64_t s = samples[f * 2 + c];
            peak[c] = std::max(peak[c], static_cast<uint32_t>(std::llabs(s)));
            sum[c] += static_cast<double>(s) * static_cast<double>(s);
        }
    }
    peak_[0] = peak[0];
    peak_[1] = peak[1];
    sumSquares_[0] = sum[0];
    sumSquares_[1] = sum[1];
    if (tapEnabled_)
        tap_.insert(tap_.end(), samples, samples + size_t{frames} * 2);
    if (file_ == nullptr)
        return;
    pending_.insert(pending_.end(), samples, samples + size_t{frames} * 2);
    if (pending_.size() >= kFileChunkFrames * 2)
        WritePending();
}

double OutputSink::Rms(unsigned channel) const {
    if (measuredFrames_ == 0)
        return 0.0;
    return std::sqrt(sumSquares_[channel] / static_cast<double>(measuredFrames_));
}

void OutputSink::ResetLevels() {
    peak_[0] = peak_[1] = 0;
    sumSquares_[0] = sumSquares_[1] = 0.0;
    measuredFrames_ = 0;
}

void OutputSink::WritePending() {
    if (file_ == nullptr || pending_.empty())
        return;
    sf_writef_int(file_, pending_.data(), static_cast<sf_count_t>(pending_.size() / 2));
    pending_.clear();
}

void OutputSink::Flush() {
    if (file_ == nullptr)
        return;
    WritePending();
    // So that the file can be read while the device lives.
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

} // namespace vdev
