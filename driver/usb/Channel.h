// One channel of 32-bit samples inside an interleaved or planar buffer, with
// the clear, copy and mix primitives of the period processing.
#pragma once

#include <ntdef.h>

struct Channel {
    LONG* samples; // first sample of the channel; null: no channel
    LONG stride;   // distance between consecutive samples, in samples

    // Sets count samples to 0; does nothing for a null channel.
    static void Clear(Channel channel, ULONG count);

    // Copies count samples and returns the largest magnitude copied (the level
    // meters' peak). 0x80000000, whose negation overflows, never raises it.
    // Returns 0 without copying when either channel is null.
    static LONG Copy(Channel destination, Channel source, ULONG count);

    // Adds count source samples into the destination, saturating at the 32-bit
    // limits, and returns the source's peak as Copy does (the source is what the
    // meters show, not the mixed result).
    static LONG Mix(Channel destination, Channel source, ULONG count);

    // Two channels that go the same way, both at once, with the results of
    // Clear, Copy and Mix on channel 0 and then on channel 1. A pair moves in
    // one pass when it is both channels of interleaved stereo frames (stride
    // 2, channel 1 right after channel 0) or two planar channels (stride 1)
    // that do not overlap; any other pair goes one channel at a time. A null
    // channel on either side leaves that channel alone, with a peak of 0.
    // With `peaks` null no peak is taken (it costs as much as the copy);
    // otherwise peaks[c] gets channel c's source peak. The destinations do not
    // overlap the sources.
    static void ClearPair(const Channel channels[2], ULONG count);
    static void CopyPair(const Channel destinations[2], const Channel sources[2], ULONG count,
                         LONG* peaks);
    static void MixPair(const Channel destinations[2], const Channel sources[2], ULONG count,
                        LONG* peaks);

    // The same one sample at a time, for any stride. The forms above take
    // these for other strides and for the last samples of a run, and give
    // their results bit for bit.
    static void ClearEach(Channel channel, ULONG count);
    static LONG CopyEach(Channel destination, Channel source, ULONG count);
    static LONG MixEach(Channel destination, Channel source, ULONG count);
};
