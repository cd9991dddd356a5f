// Audio files through libsndfile. Frames are interleaved stereo; samples are
// signed 32-bit values with the 24 significant bits of the rig's streams at
// the top (the low byte zero).
#pragma once

#include <sndfile.hh>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vdasim {

constexpr unsigned kChannels = 2;
// Keeps a sample's 24 most significant bits.
constexpr int32_t kSampleMask = static_cast<int32_t>(0xFFFFFF00u);

// The frames of the rig's streams and files: the 24 significant bits of each
// sample in three bytes, little-endian. A frame moves as one word of eight
// bytes, so the packed side has room for kPackedSlack bytes past the frames
// (written over by the next frame, or ignored).
constexpr size_t kPackedFrameBytes = 3 * kChannels;
constexpr size_t kPackedSlack = sizeof(uint64_t) - kPackedFrameBytes;
void PackFrames(const int32_t* samples, size_t frames, uint8_t* packed);
void UnpackFrames(const uint8_t* packed, size_t frames, int32_t* samples);

// Any file libsndfile reads: a mono file feeds both channels, channels
// beyond two are left out, wider samples are cut to 24 bits. Throws
// std::runtime_error naming the file when it cannot be read.
class AudioReader {
public:
    explicit AudioReader(const std::string& path);

    uint32_t Rate() const { return static_cast<uint32_t>(file_.samplerate()); }
    uint64_t Frames() const { return static_cast<uint64_t>(file_.frames()); }
    // Up to `frames` frames; fewer only at the end of the file.
    size_t Read(int32_t* samples, size_t frames);

private:
    SndfileHandle file_;
    std::vector<int32_t> fileFrames_;
};

// A 24-bit stereo WAV file. Throws std::runtime_error naming the file when it
// cannot be created or written. Frames are collected packed, as the file
// holds them, and written in large blocks; Close writes what is collected and
// completes the file, and so does the destructor (without reporting a
// failure).
//
// A file already there is written over in place and cut to its new length
// at the close, rather than emptied first: the kernel then reuses the old
// file's cached pages instead of freeing them all and allocating new ones.
class AudioWriter {
public:
    AudioWriter(const std::string& path, uint32_t rate);
    ~AudioWriter();
    AudioWriter(const AudioWriter&) = delete;
    AudioWriter& operator=(const AudioWriter&) = delete;

    void Write(const int32_t* samples, size_t frames);
    // Room for `frames` frames packed as the file holds them (PackFrames),
    // filled by the caller and then handed over with Commit: a capture pin's
    // frames go straight in. At most a block of frames (a second at 48 kHz).
    uint8_t* Claim(size_t frames);
    void Commit(size_t frames);
    void Close();
    const std::string& Path() const { return path_; }

private:
    // The pending frames as bytes to write.
    bool WritePending();
    void Flush();
    // The first failure, if any.
    std::string Complete();

    std::string path_;
    int fd_ = -1; // libsndfile writes through it; closed after the file
    SndfileHandle file_;
    std::vector<uint8_t> pending_; // room for a block and the packing's slack
    size_t pendingFrames_ = 0;
};

} // namespace vdasim
