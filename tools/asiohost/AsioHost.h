// An ASIO host as real ones behave, for the rig and the tests: it registers
// and finds the driver through the registry, creates it through COM, streams
// through it and measures the round trip of an impulse through the device's
// loopback. Runs on a simulated thread in a process, with COM initialised
// there.
#pragma once

#include <InstalledAsioDrivers.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace asiohost {

// Calls a registration export (DllRegisterServer, DllUnregisterServer) of
// the module at `path`, as an installer does.
HRESULT CallRegistrationExport(const char* path, const char* name);

// Lets the machine run for that long while the calling thread handles its
// window messages (the driver's notification window lives on it).
void PumpMessages(DWORD milliseconds);

struct RoundTrip {
    LONG bufferFrames = 0;
    LONG measuredFrames = -1; // -1: the impulse never came back
    LONG reportedInputFrames = 0;
    LONG reportedOutputFrames = 0;
    // The performance counter at each buffer switch, and its frequency.
    std::vector<LONGLONG> switchCounts;
    LONGLONG counterFrequency = 0;
};

// The impulse's sample value.
constexpr LONG kImpulse = 0x40000000;

// Plays one impulse at position 0 on output 0, written at the first buffer
// switch, and finds it in input 0's stream; the driver must be initialised
// with no buffers created. False with `error` set when a step fails.
bool MeasureRoundTrip(IASIO* asio, DWORD milliseconds, RoundTrip* trip, std::string* error);

// The host streams its first kStereo outputs and inputs; frames cross these
// functions interleaved, one 32-bit sample per channel.
constexpr LONG kStereo = 2;

struct HostPlan {
    std::string driver; // the installed driver's name; empty: the first one
    // Fills up to `frames` frames to play and returns how many; fewer once
    // the signal has ended (silence follows). Runs on the driver's
    // buffer-switch thread. Unset: the host only records and leaves the
    // outputs to others.
    std::function<size_t(int32_t* samples, size_t frames)> play;
    // Takes the frames that came back, on the buffer-switch thread.
    std::function<void(const int32_t* samples, size_t frames)> record;
    uint64_t frames = 0; // the host stops once this many have come back
};

// What a host run met: the driver's own figures and the stream's counts.
struct HostRun {
    std::vector<std::string> installed; // names under SOFTWARE\ASIO
    std::string driverName;             // getDriverName
    LONG inputs = 0, outputs = 0;
    std::vector<std::string> channelNames; // outputs, then inputs
    LONG bufferFrames = 0;
    double sampleRate = 0;
    LONG inputLatency = 0, outputLatency = 0;
    uint64_t switches = 0; // buffer switches answered
    uint64_t playedFrames = 0;
    uint64_t recordedFrames = 0;
    uint32_t resets = 0; // the driver disposed and recreated on its reset request
};

// The host's life: list the drivers, create the chosen one through the
// registry and COM, init, channel info, buffer size, createBuffers, start,
// answer the callbacks (a reset request disposes the driver and creates it
// again, for up to a second while the device is away), stop,
// disposeBuffers, release. False with `error` set when a
// step fails; `run` holds what was reached.
bool RunHost(const HostPlan& plan, HostRun* run, std::string* error);

} // namespace asiohost
