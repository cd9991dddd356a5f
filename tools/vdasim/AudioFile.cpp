/*
 * Reads audio files into two-channel 32-bit samples and writes such samples as 24-bit WAV. Samples
 * sit in the top 24 bits, and a packed frame is their six bytes side by side. The writer packs
 * into a block in memory and hands it to libsndfile when full, either from samples given to it or
 * through a claim and commit pair that lets the caller fill the block directly. Completing the
 * file writes the rest, cuts off older content and closes the descriptor, in that order.
 */
#include "AudioFile.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <emmintrin.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdasim {

namespace {
// Frames collected before one write to the file: a second at 48 kHz.
constexpr size_t kWriteFrames = 48000;
} // namespace

// A frame moves as one word of eight bytes: in SSE2 two frames at a time,
// one in each 64-bit lane, the second sample's bytes shifted next to the
// first's.
static_assert(std::endian::native == std::endian::little && kChannels == 2);

// Each frame is stored as eight bytes of which six count, so `packed` needs two spare bytes after
// the last frame. Samples 0x11223344 and 0x55667788 lose their low bytes and become 33 22 11 77 66
// 55, then two zeros.
void PackFrames(const int32_t* samples, size_t frames, uint8_t* packed) {
    const __m128i first = _mm_set1_epi64x(0xFFFFFF);
    const __m128i second = _mm_set1_epi64x(0xFFFFFF000000);
    size_t f = 0;
    for (; f + 2 <= frames; f += 2, packed += 2 * kPackedFrameBytes) {
        const __m128i top =
            _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 2 * f)), 8);
        const __m128i pair =
            _mm_or_si128(_mm_and_si128(top, first), _mm_and_si128(_mm_srli_epi64(top, 8), second));
        // The lower frame goes first: its two extra zeros are then overwritten by the second
        // frame. In the other order they would wipe out that frame's start.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(packed), pair);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(packed + kPackedFrameBytes),
                         _mm_unpackhi_epi64(pair, pair));
    }
    if (f < frames) {
        const uint64_t word = uint64_t(static_cast<uint32_t>(samples[2 * f]) >> 8) |
                              uint64_t(static_cast<uint32_t>(samples[2 * f + 1]) >> 8) << 24;
        std::memcpy(packed, &word, sizeof word);
    }
}

// The reverse of PackFrames, with the low byte of each sample zero: 33 22 11 77 66 55 gives
// 0x11223300 and 0x55667700. It reads eight bytes a frame, so two bytes after the last one must be
// readable.
void UnpackFrames(const uint8_t* packed, size_t frames, int32_t* samples) {
    const __m128i first = _mm_set1_epi64x(0xFFFFFF00);
    const __m128i second = _mm_set1_epi64x(int64_t(0xFFFFFF0000000000));
    size_t f = 0;
    for (; f + 2 <= frames; f += 2, packed += 2 * kPackedFrameBytes) {
        const __m128i pair = _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + kPackedFrameBytes)));
        const __m128i samplePair = _mm_or_si128(_mm_and_si128(_mm_slli_epi64(pair, 8), first),
                                                _mm_and_si128(_mm_slli_epi64(pair, 16), second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + 2 * f), samplePair);
    }
    if (f < frames) {
        uint64_t word;
        std::memcpy(&word, packed, sizeof word);
        samples[2 * f] = static_cast<int32_t>(static_cast<uint32_t>(word << 8));
        samples[2 * f + 1] = static_cast<int32_t>(static_cast<uint32_t>(word >> 16) & 0xFFFFFF00u);
    }
}

AudioReader::AudioReader(const std::string& path) : file_(path) {
    if (file_.error())
        throw std::runtime_error(path + ": " + file_.strError());
    if (file_.channels() < 1)
        throw std::runtime_error(path + ": no audio channels");
}

// Returns fewer frames than asked at the end of the file and leaves the rest of `samples`
// untouched. A mono file fills both channels; beyond two channels only the first two are used.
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

// The file is opened without truncating, so an older one is overwritten in place and cut to length
// in Complete. libsndfile is told not to close the descriptor, which stays ours.
AudioWriter::AudioWriter(const std::string& path, uint32_t rate)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666)),
      pending_(kWriteFrames * kPackedFrameBytes + kPackedSlack) {
    if (fd_ < 0)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    file_ = SndfileHandle(fd_, false, SFM_WRITE, SF_FORMAT_WAV | SF_FORMAT_PCM_24, kChannels,
                          int(rate));
    if (file_.error()) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here,
        // after the message has been taken.
        const std::string error = path + ": " + file_.strError();
        ::close(fd_);
        throw std::runtime_error(error);
    }
}

AudioWriter::~AudioWriter() {
    Complete();
}

// What an older file held past the last frame goes before libsndfile writes
// the header's lengths. The first failure, if any.
std::string AudioWriter::Complete() {
    // A second call does nothing, so the destructor can follow Close.
    if (fd_ < 0)
        return {};
    std::string error;
    if (!WritePending())
        error = file_.strError();
    // Only a regular file can hold more than was written (not /dev/null).
    struct stat file;
    if (::fstat(fd_, &file) == 0 && S_ISREG(file.st_mode)) {
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if ((end < 0 || (file.st_size > end && ::ftruncate(fd_, end) != 0)) && error.empty())
            error = std::strerror(errno);
    }
    // Dropping the handle makes libsndfile finish the header, which needs the descriptor still
    // open.
    file_ = SndfileHandle();
    if (::close(fd_) != 0 && error.empty())
        error = std::strerror(errno);
    fd_ = -1;
    return error;
}

void AudioWriter::Close() {
    if (const std::string error = Complete(); !error.empty())
        throw std::runtime_error(path_ + ": " + error);
}

// The file's samples are the packed frames: libsndfile writes them as they
// stand, and keeps the header.
bool AudioWriter::WritePending() {
    const auto bytes = sf_count_t(pendingFrames_ * kPackedFrameBytes);
    // Cleared before writing, so a block that failed is not written again by Complete.
    pendingFrames_ = 0;
    return bytes == 0 || file_.writeRaw(pending_.data(), bytes) == bytes;
}

void AudioWriter::Write(const int32_t* samples, size_t frames) {
    for (size_t from = 0; from < frames;) {
        // With 47000 frames pending and 3000 given, 1000 fill the block, it is flushed, and 2000
        // start the next. If a commit left the block exactly full, the first turn takes nothing
        // and only flushes.
        const size_t taken = std::min(frames - from, kWriteFrames - pendingFrames_);
        PackFrames(samples + from * kChannels, taken,
                   pending_.data() + pendingFrames_ * kPackedFrameBytes);
        pendingFrames_ += taken;
        from += taken;
        if (pendingFrames_ == kWriteFrames)
            Flush();
    }
}

// Returns room for `frames` packed frames in a row, flushing first if the block's rest is too
// short. Nothing counts as written until Commit, which must not exceed the claim, and the pointer
// should not be used after another Write or Claim.
uint8_t* AudioWriter::Claim(size_t frames) {
    if (frames > kWriteFrames)
        throw std::length_error(path_ + ": more frames claimed than a block holds");
    if (frames > kWriteFrames - pendingFrames_)
        Flush();
    return pending_.data() + pendingFrames_ * kPackedFrameBytes;
}

void AudioWriter::Commit(size_t frames) {
    pendingFrames_ += frames;
}

void AudioWriter::Flush() {
    if (!WritePending())
        throw std::runtime_error(path_ + ": " + file_.strError());
}

} // namespace vdasim
