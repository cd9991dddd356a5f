// The smaller and the larger of two values: the sizes the driver clips and
// the peaks it keeps.
#pragma once

#include <wdm.h>

inline ULONG Smaller(ULONG a, ULONG b) {
    return a < b ? a : b;
}

inline LONG Larger(LONG a, LONG b) {
    return a > b ? a : b;
}
