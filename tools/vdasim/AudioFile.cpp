#include "AudioFile.h"

#include <stdexcept>

namespace vdasim {

namespace {
// Frames collected before one write to the file: a second at 48 kHz.
constexpr size_t kWriteFrames = 48000;
} // namespace

AudioReader::AudioReader(const std::string& path) : file_(path) {
    if (file_.error())
        throw std::runtime_error(path + ": " + file_.strError());
    if (file_.channels() < 1)
        throw std::runtime_error(path + ": no audio channels");
}

size_t AudioReader::Read(int32_t* samples, size_t frames) {
    const size_t channels = static_cast<size_t>(file_.channels());
    fileFrames_.resize(frames * channels);
    const size_t got = static_cast<size_t>(file_.readf(fileFrames_.data(), sf_count_t(frames)));
    for (size_t f = 0; f < got; ++f) {
        const int32_t* in = &fileFrames_[f * channels];
        samples[f * kChannels] = in[0] & kSampleMask;
        samples[f * kChannels + 1] = in[channels > 1 ? 1 : 0] & kSampleMask;
    }
    return got;
}

AudioWriter::AudioWriter(const std::string& path, uint32_t rate)
    : path_(path), file_(path, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kChannels, int(rate)) {
    if (file_.error())
        throw std::runtime_error(path + ": " + file_.strError());
}

AudioWriter::~AudioWriter() {
    if (!pending_.empty())
        file_.writef(pending_.data(), sf_count_t(pending_.size() / kChannels));
}

void AudioWriter::Write(const int32_t* samples, size_t frames) {
    pending_.insert(pending_.end(), samples, samples + frames * kChannels);
    if (pending_.size() >= kWriteFrames * kChannels)
        Flush();
}

void AudioWriter::Flush() {
    const auto frames = sf_count_t(pending_.size() / kChannels);
    const bool written = frames == 0 || file_.writef(pending_.data(), frames) == frames;
    pending_.clear();
    if (!written)
        throw std::runtime_error(path_ + ": " + file_.strError());
}

} // namespace vdasim
