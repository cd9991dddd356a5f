// The data format an audio engine asks a wave pin for: interleaved integer
// PCM as a KSDATAFORMAT followed by its WAVEFORMATEX.
#pragma once

#include <ksmedia.h>

#include <cstring>
#include <vector>

namespace sim {

inline std::vector<UCHAR> PcmFormat(ULONG rate, USHORT bits, USHORT channels = 2) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.DataFormat.FormatSize = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) +
                                   sizeof(WAVEFORMATEX);
    format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
    WAVEFORMATEX& wave = format.WaveFormatEx;
    wave.wFormatTag = WAVE_FORMAT_PCM;
    wave.nChannels = channels;
    wave.nSamplesPerSec = rate;
    wave.wBitsPerSample = bits;
    wave.nBlockAlign = USHORT(bits / 8 * channels);
    wave.nAvgBytesPerSec = rate * wave.nBlockAlign;
    format.DataFormat.SampleSize = wave.nBlockAlign;
    std::vector<UCHAR> bytes(format.DataFormat.FormatSize);
    std::memcpy(bytes.data(), &format, bytes.size());
    return bytes;
}

} // namespace sim
