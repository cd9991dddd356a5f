#include "usb/Channel.h"

#include <wdm.h>

// SSE2 is part of the x86-64 baseline, and kernel code may use it without
// saving extended processor state.
#include <emmintrin.h>

namespace {

constexpr LONG SAMPLE_MAX = 0x7FFFFFFF;

// |sample| in 32-bit arithmetic: 0x80000000 maps to itself, a negative value
// that loses every peak comparison.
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

// Stores combine(destination, source) one sample at a time, for any stride,
// and returns the source's peak.
template <LONG (*Combine)(LONG, LONG)>
LONG TransferEach(Channel destination, Channel source, ULONG count) {
    const LONG_PTR dStride = destination.stride;
    const LONG_PTR sStride = source.stride;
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

// The same four samples at a time, in the same integer arithmetic, so the
// results are those of the loops above bit for bit.
using Vector = __m128i;

inline Vector Load(const LONG* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline void Store(LONG* p, Vector v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

inline Vector Magnitudes(Vector s) {
    const Vector sign = _mm_srai_epi32(s, 31);
    return _mm_sub_epi32(_mm_xor_si128(s, sign), sign);
}

inline Vector Select(Vector mask, Vector ifSet, Vector ifClear) {
    return _mm_or_si128(_mm_and_si128(mask, ifSet), _mm_andnot_si128(mask, ifClear));
}

// b with the lanes where a is greater flipped to a: one operation fewer than
// a select.
inline Vector Larger(Vector a, Vector b) {
    return _mm_xor_si128(b, _mm_and_si128(_mm_xor_si128(a, b), _mm_cmpgt_epi32(a, b)));
}

inline Vector SaturatingAdds(Vector d, Vector s) {
    const Vector sum = _mm_add_epi32(d, s);
    const Vector overflow =
        _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(d, sum), _mm_xor_si128(s, sum)), 31);
    const Vector limit = _mm_xor_si128(_mm_srai_epi32(d, 31), _mm_set1_epi32(SAMPLE_MAX));
    return Select(overflow, limit, sum);
}

inline LONG LargestLane(Vector v) {
    v = Larger(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = Larger(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}

// Four consecutive samples of a channel with the given stride. Stride 2 is
// interleaved stereo: the four sit in the even lanes of eight, taken with one
// shuffle, and go back with one store each, so the other channel's samples are
// never written. Eight lanes reach one sample past the fourth, so a stride-2
// block needs a fifth frame after it to stay inside the channel's buffer.
template <LONG Stride> struct Lanes;

template <> struct Lanes<1> {
    static constexpr ULONG REACH = 4;
    static Vector Read(const LONG* p) { return Load(p); }
    static void Write(LONG* p, Vector v) { Store(p, v); }
};

template <> struct Lanes<2> {
    static constexpr ULONG REACH = 5;
    static Vector Read(const LONG* p) {
        return _mm_castps_si128(_mm_shuffle_ps(
            _mm_castsi128_ps(Load(p)), _mm_castsi128_ps(Load(p + 4)), _MM_SHUFFLE(2, 0, 2, 0)));
    }
    static void Write(LONG* p, Vector v) {
        p[0] = _mm_cvtsi128_si32(v);
        p[2] = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 1, 1)));
        p[4] = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(2, 2, 2, 2)));
        p[6] = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 3, 3, 3)));
    }
};

template <LONG DestinationStride, LONG SourceStride, bool Mixing, bool Peaks>
LONG TransferFast(Channel destination, Channel source, ULONG count) {
    using D = Lanes<DestinationStride>;
    using S = Lanes<SourceStride>;
    constexpr ULONG reach = D::REACH > S::REACH ? D::REACH : S::REACH;
    Vector peaks = _mm_setzero_si128();
    ULONG i = 0;
    auto block = [&](ULONG at, Vector& blockPeaks) {
        LONG* d = destination.samples + LONG_PTR(at) * DestinationStride;
        Vector s = S::Read(source.samples + LONG_PTR(at) * SourceStride);
        if constexpr (Peaks)
            blockPeaks = Larger(Magnitudes(s), blockPeaks);
        if constexpr (Mixing)
            s = SaturatingAdds(D::Read(d), s);
        D::Write(d, s);
    };
    // Two blocks a turn, each with its own peaks: independent work to overlap.
    Vector otherPeaks = _mm_setzero_si128();
    for (; i + 4 + reach <= count; i += 8) {
        block(i, peaks);
        block(i + 4, otherPeaks);
    }
    peaks = Larger(peaks, otherPeaks);
    for (; i + reach <= count; i += 4)
        block(i, peaks);
    const Channel restTo = {destination.samples + LONG_PTR(i) * DestinationStride,
                            destination.stride};
    const Channel restFrom = {source.samples + LONG_PTR(i) * SourceStride, source.stride};
    const LONG rest = Mixing ? Channel::MixEach(restTo, restFrom, count - i)
                             : Channel::CopyEach(restTo, restFrom, count - i);
    const LONG peak = LargestLane(peaks);
    return rest > peak ? rest : peak;
}

// The driver's buffers are interleaved stereo (stride 2) or planar (stride 1).
// Without Peaks the result is 0.
template <bool Mixing, bool Peaks = true>
LONG Transfer(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    if (destination.stride == 2 && source.stride == 2)
        return TransferFast<2, 2, Mixing, Peaks>(destination, source, count);
    if (destination.stride == 1 && source.stride == 1)
        return TransferFast<1, 1, Mixing, Peaks>(destination, source, count);
    if (destination.stride == 1 && source.stride == 2)
        return TransferFast<1, 2, Mixing, Peaks>(destination, source, count);
    if (destination.stride == 2 && source.stride == 1)
        return TransferFast<2, 1, Mixing, Peaks>(destination, source, count);
    return Mixing ? Channel::MixEach(destination, source, count)
                  : Channel::CopyEach(destination, source, count);
}

// ---- Pairs --------------------------------------------------------------------------

// Four frames of a pair, in one of two forms: frame form holds them as two
// vectors of interleaved frames (channel 0, 1, 0, 1), channel form as one
// vector per channel.
struct Quad {
    Vector v[2];
};

inline Quad Interleave(Quad q) {
    return {{_mm_unpacklo_epi32(q.v[0], q.v[1]), _mm_unpackhi_epi32(q.v[0], q.v[1])}};
}

inline Quad Deinterleave(Quad q) {
    const __m128 low = _mm_castsi128_ps(q.v[0]), high = _mm_castsi128_ps(q.v[1]);
    return {{_mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0))),
             _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)))}};
}

// Both channels of interleaved stereo frames: whole frames, in frame form.
struct Frames {
    static constexpr bool FRAME_FORM = true;
    static bool Fits(const Channel pair[2], ULONG) {
        return pair[0].stride == 2 && pair[1].stride == 2 && pair[1].samples == pair[0].samples + 1;
    }
    static Quad Read(const Channel pair[2], ULONG_PTR at) {
        const LONG* p = pair[0].samples + 2 * LONG_PTR(at);
        return {{Load(p), Load(p + 4)}};
    }
    static void Write(const Channel pair[2], ULONG_PTR at, Quad q) {
        LONG* p = pair[0].samples + 2 * LONG_PTR(at);
        Store(p, q.v[0]);
        Store(p + 4, q.v[1]);
    }
    // The lanes hold channel 0, 1, 0, 1.
    static void Peaks(const Vector lanes[2], LONG peaks[2]) {
        Vector v = Larger(lanes[0], lanes[1]);
        v = Larger(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        peaks[0] = _mm_cvtsi128_si32(v);
        peaks[1] = _mm_cvtsi128_si32(_mm_shuffle_epi32(v, _MM_SHUFFLE(1, 1, 1, 1)));
    }
};

// Two planar channels, in channel form. Writing one would change the other
// where they overlap, so overlapping ones go one channel at a time.
struct Planar {
    static constexpr bool FRAME_FORM = false;
    static bool Fits(const Channel pair[2], ULONG count) {
        return pair[0].stride == 1 && pair[1].stride == 1 &&
               (pair[0].samples + count <= pair[1].samples ||
                pair[1].samples + count <= pair[0].samples);
    }
    static Quad Read(const Channel pair[2], ULONG_PTR at) {
        return {{Load(pair[0].samples + at), Load(pair[1].samples + at)}};
    }
    static void Write(const Channel pair[2], ULONG_PTR at, Quad q) {
        Store(pair[0].samples + at, q.v[0]);
        Store(pair[1].samples + at, q.v[1]);
    }
    static void Peaks(const Vector lanes[2], LONG peaks[2]) {
        peaks[0] = LargestLane(lanes[0]);
        peaks[1] = LargestLane(lanes[1]);
    }
};

// Four frames a block; the peaks are taken in the source's form, the mix in
// the destination's. The last frames go one channel at a time.
template <class D, class S, bool Mixing, bool Peaks>
void PairFast(const Channel destinations[2], const Channel sources[2], ULONG count, LONG* peaks) {
    // Local copies: a vector store may alias anything, and would otherwise
    // make every block load the channels' pointers again.
    const Channel to[2] = {destinations[0], destinations[1]};
    const Channel from[2] = {sources[0], sources[1]};
    auto block = [&](ULONG_PTR at, Vector(&lanes)[2]) {
        Quad s = S::Read(from, at);
        if constexpr (Peaks) {
            lanes[0] = Larger(Magnitudes(s.v[0]), lanes[0]);
            lanes[1] = Larger(Magnitudes(s.v[1]), lanes[1]);
        }
        if constexpr (D::FRAME_FORM && !S::FRAME_FORM)
            s = Interleave(s);
        if constexpr (!D::FRAME_FORM && S::FRAME_FORM)
            s = Deinterleave(s);
        if constexpr (Mixing) {
            const Quad d = D::Read(to, at);
            s.v[0] = SaturatingAdds(d.v[0], s.v[0]);
            s.v[1] = SaturatingAdds(d.v[1], s.v[1]);
        }
        D::Write(to, at, s);
    };
    // Two blocks a turn, each with its own peaks: independent work to overlap.
    Vector lanes[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    Vector otherLanes[2] = {_mm_setzero_si128(), _mm_setzero_si128()};
    // A full-width index: the blocks' addresses need no widening.
    ULONG_PTR i = 0;
    for (; i + 8 <= count; i += 8) {
        block(i, lanes);
        block(i + 4, otherLanes);
    }
    lanes[0] = Larger(lanes[0], otherLanes[0]);
    lanes[1] = Larger(lanes[1], otherLanes[1]);
    for (; i + 4 <= count; i += 4)
        block(i, lanes);
    LONG rest[2];
    for (ULONG c = 0; c < 2; c++) {
        const Channel restTo = {to[c].samples + LONG_PTR(i) * to[c].stride, to[c].stride};
        const Channel restFrom = {from[c].samples + LONG_PTR(i) * from[c].stride, from[c].stride};
        rest[c] = Mixing ? Channel::MixEach(restTo, restFrom, ULONG(count - i))
                         : Channel::CopyEach(restTo, restFrom, ULONG(count - i));
    }
    if constexpr (Peaks) {
        S::Peaks(lanes, peaks);
        for (ULONG c = 0; c < 2; c++)
            peaks[c] = rest[c] > peaks[c] ? rest[c] : peaks[c];
    }
}

template <class D, class S, bool Mixing>
void PairFast(const Channel to[2], const Channel from[2], ULONG count, LONG* peaks) {
    if (peaks)
        PairFast<D, S, Mixing, true>(to, from, count, peaks);
    else
        PairFast<D, S, Mixing, false>(to, from, count, peaks);
}

template <bool Mixing>
void TransferPair(const Channel to[2], const Channel from[2], ULONG count, LONG* peaks) {
    if (to[0].samples && to[1].samples && from[0].samples && from[1].samples) {
        if (Frames::Fits(to, count) && Frames::Fits(from, count)) {
            // Whole frames without a peak: nothing but the copy.
            if (!Mixing && !peaks)
                RtlCopyMemory(to[0].samples, from[0].samples, 2 * sizeof(LONG) * count);
            else
                PairFast<Frames, Frames, Mixing>(to, from, count, peaks);
            return;
        }
        if (Frames::Fits(to, count) && Planar::Fits(from, count))
            return PairFast<Frames, Planar, Mixing>(to, from, count, peaks);
        if (Planar::Fits(to, count) && Frames::Fits(from, count))
            return PairFast<Planar, Frames, Mixing>(to, from, count, peaks);
    }
    for (ULONG c = 0; c < 2; c++) {
        if (peaks)
            peaks[c] = Transfer<Mixing>(to[c], from[c], count);
        else
            Transfer<Mixing, false>(to[c], from[c], count);
    }
}

template <LONG Stride> void ClearFast(Channel channel, ULONG count) {
    ULONG i = 0;
    for (; i + Lanes<Stride>::REACH <= count; i += 4)
        Lanes<Stride>::Write(channel.samples + LONG_PTR(i) * Stride, _mm_setzero_si128());
    Channel::ClearEach({channel.samples + LONG_PTR(i) * Stride, Stride}, count - i);
}

} // namespace

void Channel::ClearPair(const Channel channels[2], ULONG count) {
    if (channels[0].samples && channels[1].samples && Frames::Fits(channels, count)) {
        RtlZeroMemory(channels[0].samples, 2 * sizeof(LONG) * count);
        return;
    }
    Clear(channels[0], count);
    Clear(channels[1], count);
}

void Channel::CopyPair(const Channel destinations[2], const Channel sources[2], ULONG count,
                       LONG* peaks) {
    TransferPair<false>(destinations, sources, count, peaks);
}

void Channel::MixPair(const Channel destinations[2], const Channel sources[2], ULONG count,
                      LONG* peaks) {
    TransferPair<true>(destinations, sources, count, peaks);
}

void Channel::Clear(Channel channel, ULONG count) {
    if (!channel.samples)
        return;
    if (channel.stride == 2)
        ClearFast<2>(channel, count);
    else if (channel.stride == 1)
        ClearFast<1>(channel, count);
    else
        ClearEach(channel, count);
}

LONG Channel::Copy(Channel destination, Channel source, ULONG count) {
    return Transfer<false>(destination, source, count);
}

LONG Channel::Mix(Channel destination, Channel source, ULONG count) {
    return Transfer<true>(destination, source, count);
}

void Channel::ClearEach(Channel channel, ULONG count) {
    if (!channel.samples)
        return;
    for (ULONG i = 0; i < count; i++)
        channel.samples[i * LONG_PTR(channel.stride)] = 0;
}

LONG Channel::CopyEach(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    return TransferEach<CopySample>(destination, source, count);
}

LONG Channel::MixEach(Channel destination, Channel source, ULONG count) {
    if (!destination.samples || !source.samples)
        return 0;
    return TransferEach<SaturatingAdd>(destination, source, count);
}
