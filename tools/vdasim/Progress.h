// The progress line of a long run: shown once a run has taken two seconds
// of wall time, on stderr, rewritten in place on a terminal.
#pragma once

#include <chrono>
#include <cstdio>

namespace vdasim {

class Progress {
public:
    // `total` seconds of simulated time are expected.
    Progress(double total, std::FILE* out);
    // Ends the line when one was shown.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void Update(double simulated);

private:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kQuiet{2};
    // The wall clock is read once per this much simulated time: in real
    // time often enough for the line, in virtual time far less often than
    // the rig's loop comes by.
    static constexpr double kReadEverySimulated = 0.05;

    double total_;
    std::FILE* out_;
    bool terminal_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point next_ = start_ + kQuiet;
    bool shown_ = false;
    double nextRead_ = 0; // simulated seconds
};

} // namespace vdasim
