/*
 * Drives an ASIO driver the way an audio program does, either to measure an impulse's round trip
 * or to play and record a planned number of frames. Both jobs fill a Stream with buffers and an
 * onSwitch function and hand it to RunStream, which starts the driver and pumps messages on the
 * caller's thread while the driver's callbacks do the audio work. The callbacks reach the stream
 * through g_stream, so only one stream can run at a time. RunHost adds a loop around this: when
 * the driver asks for a reset, it releases it, opens it again and carries on with the frames still
 * missing.
 */
#include "AsioHost.h"

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace asiohost {

namespace {

// How often the host looks at its stream while it pumps messages.
constexpr DWORD kPollMs = 5;
// The ASIO version this host speaks, its answer to kAsioEngineVersion.
constexpr LONG kEngineVersion = 2;
// A driver that stops switching buffers for this long has failed the host,
// and so has one that cannot be opened again for this long after a reset.
constexpr DWORD kStallMs = 1000;
// How often a host tries to open the driver again after a reset (the
// device may be coming back).
constexpr DWORD kReopenMs = 50;

// One stream's buffers and what each switch does with them. ASIO's
// callbacks carry no context: one stream at a time per program.
struct Stream {
    // Frames in one buffer of one channel, and so the number handled for each channel at every
    // switch.
    LONG frames = 0;
    std::vector<ASIOBufferInfo> buffers; // outputs first, then inputs
    // Must be set before RunStream, since the driver may switch buffers as soon as it is started.
    std::function<void(LONG index)> onSwitch;
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> latenciesChanged{false};
    std::atomic<uint64_t> switches{0};

    // `slot` is a position in `buffers`, not a channel number, and `index` picks one of the
    // channel's two halves. The pointers are valid between createBuffers and disposeBuffers. The
    // cast needs 32-bit samples, which ReadDriver confirms before RunHost streams.
    int32_t* Buffer(size_t slot, LONG index) const {
        return static_cast<int32_t*>(buffers[slot].buffers[index]);
    }
};
// Set only while RunStream is at work. The callbacks test it for null, and it points to an object
// on the caller's stack.
Stream* g_stream = nullptr;

void Switch(LONG index, ASIOBool) {
    if (!g_stream || index < 0 || index > 1)
        return;
    g_stream->onSwitch(index);
    // Counted after the work, so the count that RunStream watches stands for switches that have
    // been completed.
    ++g_stream->switches;
}

// A driver may use this callback in place of Switch once it has learned that time info is
// supported; both lead to the same work, and the time is handed back unchanged.
ASIOTime* SwitchTimeInfo(ASIOTime* time, LONG index, ASIOBool direct) {
    Switch(index, direct);
    return time;
}

// The selectors this host says it knows. Keep the list in step with the cases in Message: a
// selector handled there but absent here would be denied when the driver asks about it first.
bool Answers(LONG selector) {
    switch (selector) {
    case kAsioSelectorSupported:
    case kAsioEngineVersion:
    case kAsioResetRequest:
    case kAsioResyncRequest:
    case kAsioLatenciesChanged:
    case kAsioSupportsTimeInfo:
        return true;
    default:
        return false;
    }
}

LONG Message(LONG selector, LONG value, void*, double*) {
    switch (selector) {
    case kAsioSelectorSupported:
        // `value` holds the selector being asked about: kAsioResetRequest gives 1, one that
        // Answers does not list gives 0.
        return Answers(value) ? 1 : 0;
    case kAsioEngineVersion:
        return kEngineVersion;
    case kAsioResetRequest:
        // Done on the host's own thread, never inside the driver's call.
        if (g_stream)
            g_stream->resetRequested = true;
        return 1;
    case kAsioLatenciesChanged:
        // Only noted here; RunHost reads the new figures after the stream has stopped.
        if (g_stream)
            g_stream->latenciesChanged = true;
        return 1;
    case kAsioResyncRequest:
    case kAsioSupportsTimeInfo:
        return 1;
    default:
        return 0;
    }
}

ASIOCallbacks g_callbacks{Switch, nullptr, Message, SwitchTimeInfo};

// Done means either that `done` was satisfied or that the time ran out, so a caller that needs a
// full count has to check it afterwards, as RunHost does.
enum class StreamEnd { Done, Reset, Failed };

// createBuffers, start, the messages pumped until `done` (checked between
// switches), a reset request or `milliseconds`, then stop and disposeBuffers.
StreamEnd RunStream(IASIO* asio, Stream& stream, const std::function<bool()>& done,
                    DWORD milliseconds, std::string* error) {
    // Set before createBuffers so that a callback made from within createBuffers or start already
    // finds its stream.
    g_stream = &stream;
    StreamEnd end = StreamEnd::Failed;
    if (asio->createBuffers(stream.buffers.data(), LONG(stream.buffers.size()), stream.frames,
                            &g_callbacks) != ASE_OK)
        *error = "createBuffers refused";
    else if (asio->start() != ASE_OK)
        *error = "start failed";
    else {
        // Times are compared by unsigned subtraction, which stays right when the millisecond
        // counter wraps: from 0xFFFFFFF0 to 0x10 gives 0x20, or 32 ms.
        const DWORD begin = timeGetTime();
        DWORD lastSwitchAt = begin;
        uint64_t lastSwitches = 0;
        for (;;) {
            PumpMessages(kPollMs);
            const DWORD now = timeGetTime();
            if (stream.switches != lastSwitches) {
                lastSwitches = stream.switches;
                lastSwitchAt = now;
            }
            // Tested before `done`, so a reset request wins when both are seen on the same pass.
            if (stream.resetRequested) {
                end = StreamEnd::Reset;
                break;
            }
            if (done()) {
                end = StreamEnd::Done;
                break;
            }
            // Comes before the stall test, so a stream whose time is up ends as Done even if its
            // switches have also stopped.
            if (DWORD(now - begin) >= milliseconds) {
                end = StreamEnd::Done;
                break;
            }
            if (DWORD(now - lastSwitchAt) >= kStallMs) {
                *error = "the driver stopped switching buffers";
                break;
            }
        }
        // The order counts: stop the switches, give the buffers back, and only then clear
        // g_stream. onSwitch refers to the caller's local variables, so no callback may use the
        // stream after this function returns.
        asio->stop();
    }
    asio->disposeBuffers();
    g_stream = nullptr;
    return end;
}

// The outputs (when the host plays) and then the inputs.
std::vector<ASIOBufferInfo> StereoBuffers(bool outputs) {
    // With outputs the slots are out 0, out 1, in 0, in 1; without them in 0 and in 1. RunHost's
    // `firstInput` depends on this layout.
    std::vector<ASIOBufferInfo> buffers;
    for (ASIOBool isInput : {ASIOFalse, ASIOTrue})
        if (isInput || outputs)
            for (LONG channel = 0; channel < kStereo; ++channel)
                buffers.push_back({isInput, channel, {}});
    return buffers;
}

// What the host asks of a freshly initialised driver before streaming.
bool ReadDriver(IASIO* asio, HostRun* run, std::string* error) {
    char name[32] = {};
    asio->getDriverName(name);
    run->driverName = name;
    LONG minSize, maxSize, granularity;
    if (asio->getChannels(&run->inputs, &run->outputs) != ASE_OK ||
        asio->getBufferSize(&minSize, &maxSize, &run->bufferFrames, &granularity) != ASE_OK ||
        asio->getSampleRate(&run->sampleRate) != ASE_OK ||
        asio->getLatencies(&run->inputLatency, &run->outputLatency) != ASE_OK) {
        *error = "the driver is not opened";
        return false;
    }
    if (run->inputs < kStereo || run->outputs < kStereo) {
        *error = "the driver has fewer than two channels each way";
        return false;
    }
    // The function runs again after each reset, and without this the names would pile up.
    run->channelNames.clear();
    for (ASIOBool isInput : {ASIOFalse, ASIOTrue})
        for (LONG channel = 0; channel < (isInput ? run->inputs : run->outputs); ++channel) {
            ASIOChannelInfo info{};
            // The channel and its direction are the question put to getChannelInfo; the driver
            // fills in the rest.
            info.channel = channel;
            info.isInput = isInput;
            if (asio->getChannelInfo(&info) != ASE_OK || info.type != ASIOSTInt32LSB) {
                *error = "the driver's channels are not 32-bit samples";
                return false;
            }
            // The length is bounded by the field because a name that fills it has no terminating
            // zero.
            run->channelNames.emplace_back(info.name, strnlen(info.name, sizeof info.name));
        }
    return true;
}

// Creates the installed driver through the registry and COM and opens it.
IASIO* OpenDriver(const InstalledAsioDriver& driver, std::string* error) {
    // On success the caller owns one reference and must Release it. A driver that was created but
    // failed to initialise is released here, after its error text has been read.
    IASIO* asio = nullptr;
    if (FAILED(CreateAsioDriver(driver, &asio)) || !asio) {
        *error = "the ASIO driver \"" + driver.name + "\" could not be created";
        return nullptr;
    }
    if (!asio->init(nullptr)) {
        char message[124] = {};
        asio->getErrorMessage(message);
        *error = "the ASIO driver did not open the device: " + std::string(message);
        asio->Release();
        return nullptr;
    }
    return asio;
}

} // namespace

HRESULT CallRegistrationExport(const char* path, const char* name) {
    HMODULE module = LoadLibraryA(path);
    if (!module)
        return HRESULT_FROM_WIN32(GetLastError());
    // LPFNCANUNLOADNOW is borrowed for its shape: no arguments and an HRESULT, the same as the
    // registration exports. A module without the named export gives E_FAIL.
    auto entry = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, name));
    const HRESULT result = entry ? entry() : E_FAIL;
    FreeLibrary(module);
    return result;
}

// Empties the queue before looking at the clock, so waiting messages are handled even for a wait
// of 0.
void PumpMessages(DWORD milliseconds) {
    const DWORD end = timeGetTime() + milliseconds;
    MSG message;
    for (;;) {
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageA(&message);
        // The signed difference keeps working across the counter's wrap: with `end` at 5 and the
        // clock at 0xFFFFFFFE it is 7, so the wait goes on.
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
    Stream stream;
    stream.frames = trip->bufferFrames = preferred;
    // Slot 0 is output 0 and slot 1 is input 0; the lambda below addresses them by these numbers.
    stream.buffers = {{ASIOFalse, 0, {}}, {ASIOTrue, 0, {}}};
    LONG played = 0;
    std::vector<LONG> captured;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    trip->counterFrequency = frequency.QuadPart;
    trip->switchCounts.clear();
    stream.onSwitch = [&](LONG index) {
        LARGE_INTEGER now;
        // Read first, so that the work below does not delay the time recorded for this switch.
        QueryPerformanceCounter(&now);
        trip->switchCounts.push_back(now.QuadPart);
        int32_t* out = stream.Buffer(0, index);
        const int32_t* in = stream.Buffer(1, index);
        for (LONG f = 0; f < stream.frames; ++f) {
            // Only the first frame of the first switch gets the impulse. The zeros have to be
            // written every time, because the two halves are reused and an old impulse would be
            // played again.
            out[f] = played + f == 0 ? kImpulse : 0;
            captured.push_back(in[f]);
        }
        played += stream.frames;
    };
    // `done` is always false, so the stream runs for the full time and the impulse is looked for
    // afterwards, when the switches have stopped.
    if (RunStream(
            asio, stream, [] { return false; }, milliseconds, error) != StreamEnd::Done)
        return false;
    for (size_t at = 0; at < captured.size(); ++at)
        if (captured[at] == kImpulse) {
            // Captured frames are numbered from the switch that wrote the impulse at position 0,
            // so the index is the round trip: with 64-frame buffers, frame 20 of the sixth input
            // buffer gives 5 * 64 + 20 = 340.
            trip->measuredFrames = LONG(at);
            return true;
        }
    *error = "the impulse did not come back";
    return false;
}

bool RunHost(const HostPlan& plan, HostRun* run, std::string* error) {
    const std::vector<InstalledAsioDriver> drivers = ListInstalledAsioDrivers();
    const InstalledAsioDriver* chosen = nullptr;
    // The loop goes on after a match so that `run` lists all installed names. `chosen` points into
    // `drivers`, which must therefore outlive the reopening loop below.
    for (const InstalledAsioDriver& driver : drivers) {
        run->installed.push_back(driver.name);
        if (!chosen && (plan.driver.empty() || plan.driver == driver.name))
            chosen = &driver;
    }
    if (!chosen) {
        *error = plan.driver.empty() ? "no ASIO driver is installed"
                                     : "no ASIO driver \"" + plan.driver + "\" is installed";
        return false;
    }
    // Scratch space for one switch, used twice: first for the frames to play, then for those
    // recorded. The played frames have to be copied to the outputs before the inputs overwrite
    // them.
    std::vector<int32_t> frames;
    for (;;) {
        IASIO* asio = OpenDriver(*chosen, error);
        // Retries happen only after a reset; a first opening that fails ends the run at once.
        // Waits of 50 ms up to 1000 ms allow 20 further attempts.
        for (DWORD waited = 0; !asio && run->resets > 0 && waited < kStallMs; waited += kReopenMs) {
            PumpMessages(kReopenMs);
            asio = OpenDriver(*chosen, error);
        }
        if (!asio)
            return false;
        // Drops the text that failed attempts left behind before one succeeded.
        error->clear();
        if (!ReadDriver(asio, run, error)) {
            asio->Release();
            return false;
        }
        // A new Stream for each opening starts with its flags and switch count cleared, and takes
        // the buffer size just read. The frame totals are in `run` and carry on across resets.
        Stream stream;
        stream.frames = run->bufferFrames;
        const bool plays = bool(plan.play);
        stream.buffers = StereoBuffers(plays);
        const size_t firstInput = plays ? kStereo : 0;
        frames.assign(size_t(stream.frames) * kStereo, 0);
        stream.onSwitch = [&](LONG index) {
            const size_t n = size_t(stream.frames);
            if (plays) {
                const size_t given = plan.play(frames.data(), n);
                // Fills what `play` left over with silence: for 256 frames of which 100 were
                // given, samples 200 to 511 become zero.
                std::fill(frames.begin() + std::ptrdiff_t(given * kStereo), frames.end(), 0);
                run->playedFrames += given;
                for (LONG c = 0; c < kStereo; ++c) {
                    int32_t* out = stream.Buffer(size_t(c), index);
                    for (size_t f = 0; f < n; ++f)
                        out[f] = frames[f * kStereo + size_t(c)];
                }
            }
            // Trims the last buffer: for 14400 frames in buffers of 256, 56 switches bring 14336
            // and the 57th keeps 64. The total thus cannot pass plan.frames, so the subtraction
            // does not go below zero, and later switches keep nothing.
            const size_t kept = size_t(std::min<uint64_t>(n, plan.frames - run->recordedFrames));
            for (LONG c = 0; c < kStereo; ++c) {
                const int32_t* in = stream.Buffer(firstInput + size_t(c), index);
                for (size_t f = 0; f < kept; ++f)
                    frames[f * kStereo + size_t(c)] = in[f];
            }
            if (kept && plan.record)
                plan.record(frames.data(), kept);
            run->recordedFrames += kept;
        };
        const uint64_t left = plan.frames - run->recordedFrames;
        // The playing time of the missing frames plus a second to spare: 14400 frames at 48000 Hz
        // give 300 + 1000 ms. After a reset it is worked out again from what is left.
        const DWORD budget = DWORD(1000.0 * double(left) / run->sampleRate) + kStallMs;
        const StreamEnd end = RunStream(
            asio, stream, [&] { return run->recordedFrames >= plan.frames; }, budget, error);
        // Added before the outcome is examined, so the switches of a failed or reset stream count
        // as well.
        run->switches += stream.switches;
        if (stream.latenciesChanged)
            asio->getLatencies(&run->inputLatency, &run->outputLatency);
        asio->Release();
        if (end == StreamEnd::Failed)
            return false;
        if (end == StreamEnd::Done) {
            // Done with frames missing means that the time budget ran out.
            if (run->recordedFrames < plan.frames) {
                *error = "the stream ended early";
                return false;
            }
            return true;
        }
        ++run->resets;
    }
}

} // namespace asiohost
