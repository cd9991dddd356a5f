// An ASIO host as real ones behave, for the rig and the tests: it registers
// and finds the driver through the registry, creates it through COM, and
// measures the round trip of an impulse through the device's loopback.
// Runs on a simulated thread in a process, with COM initialised there.
#pragma once

#include <InstalledAsioDrivers.h>

#include <string>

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
};

// Plays one impulse at position 0 on output 0 and finds it in input 0's
// stream; the driver must be initialised with no buffers created. False
// with `error` set when a step fails.
bool MeasureRoundTrip(IASIO* asio, DWORD milliseconds, RoundTrip* trip, std::string* error);

} // namespace asiohost
