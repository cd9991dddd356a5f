#include "usb/Channel.h"

namespace {

constexpr LONG SAMPLE_MAX = 0x7FFFFFFF;
constexpr LONG SAMPLE_MIN = LONG(0x80000000);

// |sample| in 32-bit arithmetic: 0x80000000 maps to itself, a negative value
// that loses every peak comparison. Branch-free so that the loops vectorise.
inline LONG Magnitude(LONG sample) {
    ULONG sign = ULONG(sample >> 31);
    return LONG((ULONG(sample) ^ sign) - sign);
}

inline LONG SaturatingAdd(LONG d, LONG s) {
    LONG sum = LONG(ULONG(d) + ULONG(s));
    if (d > 0 && s > 0 && sum < 0)
        return SAMPLE_MAX;
    if (d < 0 && s < 0 && sum >= 0)
        return SAMPLE_MIN;
    return sum;
}

} // namespace

void Channel::Clear(Channel channel, ULONG count) {
    if (!channel.samples)
        return;
    for (ULONG i = 0; i < count; i++)
        channel.samples[LONG_PTR(i) * channel.stride] = 0;
}

LONG Channel::Copy(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    LONG peak = 0;
    for (ULONG i = 0; i < count; i++) {
        LONG s = source.samples[LONG_PTR(i) * source.stride];
        destination.samples[LONG_PTR(i) * destination.stride] = s;
        LONG m = Magnitude(s);
        peak = m > peak ? m : peak;
    }
    return peak;
}

LONG Channel::Mix(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    LONG peak = 0;
    for (ULONG i = 0; i < count; i++) {
        LONG s = source.samples[LONG_PTR(i) * source.stride];
        LONG& d = destination.samples[LONG_PTR(i) * destination.stride];
        d = SaturatingAdd(d, s);
        LONG m = Magnitude(s);
        peak = m > peak ? m : peak;
    }
    return peak;
}
