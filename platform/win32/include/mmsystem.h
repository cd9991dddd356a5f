// The multimedia timer functions (winmm): the machine's time in milliseconds
// and the timer resolution a program asks for.
#pragma once

#include <windows.h>

typedef UINT MMRESULT;
#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

typedef struct timecaps_tag {
    UINT wPeriodMin;
    UINT wPeriodMax;
} TIMECAPS, *LPTIMECAPS;

extern "C" {

// Milliseconds since the machine started; wraps at 2^32.
DWORD WINAPI timeGetTime();
MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS caps, UINT size);
// A period outside the device's range is TIMERR_NOCANDO; every
// timeBeginPeriod is matched by a timeEndPeriod with the same period.
MMRESULT WINAPI timeBeginPeriod(UINT period);
MMRESULT WINAPI timeEndPeriod(UINT period);

} // extern "C"
