#include "usb/Channel.h"

namespace {

constexpr LONG SAMPLE_MAX = 0x7FFFFFFF;

// |sample| in 32-bit arithmetic: 0x80000000 maps to itself, a negative value
// that loses every peak comparison. Branch-free so that the loops vectorise.
inline LONG Magnitude(LONG sample) {
    ULONG sign = ULONG(sample >> 31);
    return LONG((ULONG(sample) ^ sign) - sign);
}

// d + s, clamped to the sample range. The sum can only overflow when both
// operands have the same sign, and then its sign differs from theirs.
inline LONG SaturatingAdd(LONG d, LONG s) {
    LONG sum = LONG(ULONG(d) + ULONG(s));
    bool overflow = ((d ^ sum) & (s ^ sum)) < 0;
    LONG limit = (d >> 31) ^ SAMPLE_MAX; // 0x7FFFFFFF above, 0x80000000 below
    return overflow ? limit : sum;
}

inline LONG CopySample(LONG, LONG s) {
    return s;
}

// Stores combine(destination, source) for count samples and returns the
// source's peak. A stride given as a template argument is known to the
// compiler, which then vectorises the loop; 0 takes the channel's own.
template <LONG DestinationStride, LONG SourceStride, LONG (*Combine)(LONG, LONG)>
LONG Transfer(Channel destination, Channel source, ULONG count) {
    const LONG_PTR dStride = DestinationStride ? DestinationStride : destination.stride;
    const LONG_PTR sStride = SourceStride ? SourceStride : source.stride;
    LONG peak = 0;
    for (ULONG i = 0; i < count; i++) {
        LONG s = source.samples[i * sStride];
        LONG& d = destination.samples[i * dStride];
        d = Combine(d, s);
        LONG m = Magnitude(s);
        peak = m > peak ? m : peak;
    }
    return peak;
}

// The driver's buffers are interleaved stereo (stride 2) or planar (stride 1).
template <LONG (*Combine)(LONG, LONG)>
LONG TransferAnyStride(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    if (destination.stride == 2 && source.stride == 2)
        return Transfer<2, 2, Combine>(destination, source, count);
    if (destination.stride == 1 && source.stride == 1)
        return Transfer<1, 1, Combine>(destination, source, count);
    if (destination.stride == 1 && source.stride == 2)
        return Transfer<1, 2, Combine>(destination, source, count);
    if (destination.stride == 2 && source.stride == 1)
        return Transfer<2, 1, Combine>(destination, source, count);
    return Transfer<0, 0, Combine>(destination, source, count);
}

} // namespace

void Channel::Clear(Channel channel, ULONG count) {
    if (!channel.samples)
        return;
    for (ULONG i = 0; i < count; i++)
        channel.samples[i * LONG_PTR(channel.stride)] = 0;
}

LONG Channel::Copy(Channel destination, Channel source, ULONG count) {
    return TransferAnyStride<CopySample>(destination, source, count);
}

LONG Channel::Mix(Channel destination, Channel source, ULONG count) {
    return TransferAnyStride<SaturatingAdd>(destination, source, count);
}
