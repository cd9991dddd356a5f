/*
 * Throttles a progress line twice, first by simulated time and then by the wall clock, so that a
 * caller may report on each turn of its loop.
 */
#include "Progress.h"

#include <algorithm>

#include <unistd.h>

namespace vdasim {

namespace {

// A terminal line is redrawn often; a log gets a line now and then.
constexpr std::chrono::milliseconds kTerminalEvery{250};
constexpr std::chrono::seconds kLogEvery{5};

} // namespace

Progress::Progress(double total, std::FILE* out)
    : total_(total), out_(out), terminal_(::isatty(::fileno(out)) != 0) {}

Progress::~Progress() {
    if (shown_ && terminal_)
        std::fputc('\n', out_);
}

void Progress::Update(double simulated) {
    // The cheap test comes first: after a clock read at 1.00 s, calls below 1.05 s return without
    // another.
    if (simulated < nextRead_)
        return;
    nextRead_ = simulated + kReadEverySimulated;
    const Clock::time_point now = Clock::now();
    if (now < next_)
        return;
    next_ = now + (terminal_ ? std::chrono::duration_cast<Clock::duration>(kTerminalEvery)
                             : std::chrono::duration_cast<Clock::duration>(kLogEvery));
    shown_ = true;
    const double wall = std::chrono::duration<double>(now - start_).count();
    // A run past its expected length stays at 100%, and a total of zero shows 100% instead of
    // being divided by.
    const double percent = total_ > 0 ? std::min(100.0, 100.0 * simulated / total_) : 100.0;
    std::fprintf(out_, "%s%6.2f / %.2f s simulated (%3.0f%%), %.1f s wall%s", terminal_ ? "\r" : "",
                 simulated, total_, percent, wall, terminal_ ? "" : "\n");
    std::fflush(out_);
}

} // namespace vdasim
