// The data formats an audio engine asks a wave pin for: interleaved integer
// PCM, as a KSDATAFORMAT followed by its WAVEFORMATEX, or by its
// WAVEFORMATEXTENSIBLE.
#pragma once

#include <ksmedia.h>

#include <cstddef>

namespace sim {

namespace detail {

// The braces fill KSDATAFORMAT by position: size, flags, sample size, reserved, then the three
// GUIDs, so the order of these values must follow the structure.
inline KSDATAFORMAT PcmHeader(ULONG formatSize, ULONG frameBytes) {
    return {formatSize,
            0,
            frameBytes,
            0,
            KSDATAFORMAT_TYPE_AUDIO,
            KSDATAFORMAT_SUBTYPE_PCM,
            KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
}

inline WAVEFORMATEX PcmWave(USHORT tag, ULONG rate, USHORT bits, USHORT channels) {
    // The division comes first, so bits has to be a multiple of 8: 24-bit stereo gives 24 / 8 * 2
    // = 6 bytes a frame.
    const USHORT frameBytes = USHORT(bits / 8 * channels);
    return {tag, channels, rate, rate * frameBytes, frameBytes, bits, 0};
}

} // namespace detail

inline KSDATAFORMAT_WAVEFORMATEX PcmFormat(ULONG rate, USHORT bits, USHORT channels = 2) {
    KSDATAFORMAT_WAVEFORMATEX format{};
    format.WaveFormatEx = detail::PcmWave(WAVE_FORMAT_PCM, rate, bits, channels);
    // The wave format is built first because the header takes its sample size from nBlockAlign.
    // FormatSize is offset plus size, not sizeof the whole structure, which can end in alignment
    // padding.
    format.DataFormat =
        detail::PcmHeader(offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx) + sizeof(WAVEFORMATEX),
                          format.WaveFormatEx.nBlockAlign);
    return format;
}

inline KSDATAFORMAT_WAVEFORMATEXTENSIBLE ExtensiblePcmFormat(ULONG rate, USHORT bits,
                                                             USHORT channels = 2) {
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE format{};
    WAVEFORMATEXTENSIBLE& wave = format.WaveFormatExt;
    wave.Format = detail::PcmWave(WAVE_FORMAT_EXTENSIBLE, rate, bits, channels);
    // The bytes that follow the basic WAVEFORMATEX part, 40 - 18 = 22; PcmWave left this at 0.
    wave.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    wave.Samples.wValidBitsPerSample = bits;
    wave.dwChannelMask =
        channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format.DataFormat = detail::PcmHeader(sizeof(format), wave.Format.nBlockAlign);
    return format;
}

} // namespace sim
