// winmm's timer functions: the time in milliseconds and the resolution each
// process has asked for (recorded; the machine's clock is exact).
#include "UserState.h"

#include <mmsystem.h>
#include <sim/SystemCalls.h>

#include <algorithm>
#include <vector>

namespace {

constexpr UINT kPeriodMin = 1;
constexpr UINT kPeriodMax = 1000000;

std::map<DWORD, std::vector<UINT>>& Periods() {
    static std::map<DWORD, std::vector<UINT>> periods; // by process id
    return periods;
}

} // namespace

extern "C" {

DWORD WINAPI timeGetTime() {
    return GetTickCount();
}

MMRESULT WINAPI timeGetDevCaps(LPTIMECAPS caps, UINT size) {
    if (!caps || size < sizeof(TIMECAPS))
        return TIMERR_NOCANDO;
    caps->wPeriodMin = kPeriodMin;
    caps->wPeriodMax = kPeriodMax;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeBeginPeriod(UINT period) {
    if (period < kPeriodMin || period > kPeriodMax)
        return TIMERR_NOCANDO;
    const DWORD process = GetCurrentProcessId();
    std::lock_guard guard(sim::user::StateLock());
    Periods()[process].push_back(period);
    return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT period) {
    const DWORD process = GetCurrentProcessId();
    std::lock_guard guard(sim::user::StateLock());
    std::vector<UINT>& periods = Periods()[process];
    auto it = std::find(periods.begin(), periods.end(), period);
    if (it == periods.end())
        return TIMERR_NOCANDO;
    periods.erase(it);
    return TIMERR_NOERROR;
}

} // extern "C"
