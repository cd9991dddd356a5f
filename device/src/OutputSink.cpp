#include "vdev/OutputSink.h"

#include <sndfile.h>

#include <algorithm>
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

// The levels two frames at a time in SSE2: the magnitudes' running maximum in
// four lanes (unsigned, compared with the sign bit flipped), and each
// channel's sum of squares in its own lane of packed doubles, added in frame
// order as a scalar loop would: the same sums to the last bit.
void OutputSink::Measure(const int32_t* samples, uint32_t frames) {
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    __m128i peak = _mm_xor_si128(
        _mm_setr_epi32(int32_t(peak_[0]), int32_t(peak_[1]), int32_t(peak_[0]), int32_t(peak_[1])),
        flip);
    __m128d sum = _mm_loadu_pd(sumSquares_);
    uint32_t f = 0;
    for (; f + 2 <= frames; f += 2) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + f * 2));
        const __m128i sign = _mm_srai_epi32(v, 31);
        const __m128i magnitude = _mm_xor_si128(_mm_sub_epi32(_mm_xor_si128(v, sign), sign), flip);
        const __m128i larger = _mm_cmpgt_epi32(magnitude, peak);
        peak = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, peak));
        const __m128d first = _mm_cvtepi32_pd(v);
        sum = _mm_add_pd(sum, _mm_mul_pd(first, first));
        const __m128d second = _mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)));
        sum = _mm_add_pd(sum, _mm_mul_pd(second, second));
    }
    if (f < frames) {
        const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples + f * 2));
        const __m128i sign = _mm_srai_epi32(v, 31);
        const __m128i magnitude = _mm_xor_si128(_mm_sub_epi32(_mm_xor_si128(v, sign), sign), flip);
        const __m128i larger =
            _mm_and_si128(_mm_cmpgt_epi32(magnitude, peak), _mm_setr_epi32(-1, -1, 0, 0));
        peak = _mm_or_si128(_mm_and_si128(larger, magnitude), _mm_andnot_si128(larger, peak));
        const __m128d last = _mm_cvtepi32_pd(v);
        sum = _mm_add_pd(sum, _mm_mul_pd(last, last));
    }
    alignas(16) uint32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), _mm_xor_si128(peak, flip));
    peak_[0] = std::max(lanes[0], lanes[2]);
    peak_[1] = std::max(lanes[1], lanes[3]);
    _mm_storeu_pd(sumSquares_, sum);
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
