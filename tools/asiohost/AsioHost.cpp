#include "AsioHost.h"

#include <mmsystem.h>

#include <vector>

namespace asiohost {

namespace {

constexpr LONG kImpulse = 0x40000000;

// ASIO's callbacks carry no context: one measurement at a time per program.
struct Measurement {
    LONG frames = 0;
    LONG played = 0;
    ASIOBufferInfo buffers[2];
    std::vector<LONG> captured;
};
Measurement* g_measurement = nullptr;

void Switch(LONG index, ASIOBool) {
    Measurement& m = *g_measurement;
    if (index < 0 || index > 1)
        return;
    auto* out = static_cast<LONG*>(m.buffers[0].buffers[index]);
    auto* in = static_cast<LONG*>(m.buffers[1].buffers[index]);
    for (LONG f = 0; f < m.frames; ++f) {
        out[f] = m.played + f == 0 ? kImpulse : 0;
        m.captured.push_back(in[f]);
    }
    m.played += m.frames;
}

ASIOTime* SwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool direct) {
    Switch(index, direct);
    return time;
}

LONG Message(LONG selector, LONG, void*, double*) {
    return selector == kAsioSupportsTimeInfo || selector == kAsioSelectorSupported ? 1 : 0;
}

ASIOCallbacks g_callbacks{Switch, nullptr, Message, SwitchTimeInfo};

} // namespace

HRESULT CallRegistrationExport(const char* path, const char* name) {
    HMODULE module = LoadLibraryA(path);
    if (!module)
        return HRESULT_FROM_WIN32(GetLastError());
    auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, name));
    const HRESULT result = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return result;
}

void PumpMessages(DWORD milliseconds) {
    const DWORD end = timeGetTime() + milliseconds;
    MSG message;
    for (;;) {
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        if (LONG(end - timeGetTime()) <= 0)
            break;
        Sleep(1);
    }
}

bool MeasureRoundTrip(IASIO* asio, DWORD milliseconds, RoundTrip* trip, std::string* error) {
    LONG minSize, maxSize, preferred, granularity;
    if (asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK ||
        asio->getLatencies(&trip->reportedInputFrames, &trip->reportedOutputFrames) != ASE_OK) {
        *error = "the driver is not opened";
        return false;
    }
    Measurement measurement;
    measurement.frames = trip->bufferFrames = preferred;
    measurement.buffers[0] = {ASIOFalse, 0, {}};
    measurement.buffers[1] = {ASIOTrue, 0, {}};
    g_measurement = &measurement;
    bool done = false;
    if (asio->createBuffers(measurement.buffers, 2, preferred, &g_callbacks) != ASE_OK)
        *error = "createBuffers refused";
    else if (asio->start() != ASE_OK)
        *error = "start failed";
    else {
        PumpMessages(milliseconds);
        asio->stop();
        done = true;
    }
    asio->disposeBuffers();
    g_measurement = nullptr;
    if (!done)
        return false;
    for (size_t at = 0; at < measurement.captured.size(); ++at)
        if (measurement.captured[at] == kImpulse) {
            trip->measuredFrames = LONG(at);
            return true;
        }
    *error = "the impulse did not come back";
    return false;
}

} // namespace asiohost
