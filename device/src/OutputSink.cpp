#include "vdev/OutputSink.h"

#include <sndfile.h>

#include <cmath>
#include <emmintrin.h>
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

// The levels frame by frame in SSE2, on doubles, which hold every sample
// exactly: each channel's highest and lowest sample in its own lane (the peak
// is the larger magnitude of the two), and its sum of squares in its own lane,
// added in frame order as a scalar loop would: the same sums to the last bit.
void OutputSink::Measure(const int32_t* samples, uint32_t frames) {
    __m128d high = _mm_setr_pd(peak_[0], peak_[1]);
    __m128d low = _mm_sub_pd(_mm_setzero_pd(), high);
    __m128d sum = _mm_loadu_pd(sumSquares_);
    const auto add = [&](__m128d frame) {
        high = _mm_max_pd(high, frame);
        low = _mm_min_pd(low, frame);
        sum = _mm_add_pd(sum, _mm_mul_pd(frame, frame));
    };
    // Four frames a round, then the last ones one by one.
    const int32_t* at = samples;
    for (const int32_t* end = samples + size_t{frames / 4} * 8; at != end; at += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
        add(_mm_cvtepi32_pd(v));
        add(_mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2))));
        add(_mm_cvtepi32_pd(w));
        add(_mm_cvtepi32_pd(_mm_shuffle_epi32(w, _MM_SHUFFLE(3, 2, 3, 2))));
    }
    for (const int32_t* end = samples + size_t{frames} * 2; at != end; at += 2)
        add(_mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at))));
    _mm_storeu_pd(sumSquares_, sum);
    const __m128d magnitude = _mm_max_pd(high, _mm_sub_pd(_mm_setzero_pd(), low));
    peak_[0] = static_cast<uint32_t>(_mm_cvtsd_f64(magnitude));
    peak_[1] = static_cast<uint32_t>(_mm_cvtsd_f64(_mm_unpackhi_pd(magnitude, magnitude)));
}

void OutputSink::Play(const int32_t* samples, uint32_t frames) {
    framesPlayed_ += frames;
    measuredFrames_ += frames;
    Measure(samples, frames);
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
