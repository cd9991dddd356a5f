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

    // The same one sample at a time, for any stride. The forms above take
    // these for other strides and for the last samples of a run, and give
    // their results bit for bit.
    static void ClearEach(Channel channel, ULONG count);
    static LONG CopyEach(Channel destination, Channel source, ULONG count);
    static LONG MixEach(Channel destination, Channel source, ULONG count);
};
