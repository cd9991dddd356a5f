// The audio engine's side of a wave stream, standing in for the Windows audio
// stack: it opens a pin of a wave-cyclic filter with a format through the
// framework (the filter, then the pin relative to it), sets the
// pin's state, and feeds (render) or drains (capture) frames through the
// stream's cyclic buffer each time the port's position moves
// (IPortWaveCyclic::Notify).
//
// The port moves data only over the part of the cyclic buffer that the
// reported position has passed: at the start of a run a render buffer holds
// silence, and every byte the client writes is played once, in order. The
// client opens its files with ZwCreateFile and kernel handles, so the I/O
// manager counts them open on the device (a removal waits for their close);
// its property requests go as IRPs for their file objects to the top of the
// device's stack.
//
// Every call comes from a simulated thread at PASSIVE_LEVEL.
#pragma once

#include <ks.h>
#include <wdm.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace sim {

class WaveClient {
public:
    // Opens pin `pinId` of the filter whose device interface has the symbolic
    // link `filterLink` (\??\..., its reference string naming the subdevice,
    // as sim::DeviceInterface::symbolicLink), with `format` (a KSDATAFORMAT
    // followed by its wave format, FormatSize bytes). The queue holds
    // `queueBytes`: frames waiting to enter the cyclic buffer (render), or
    // frames taken from it and not yet read (capture); it is taken here, so
    // that the port's moves allocate nothing (0 bytes is
    // STATUS_INVALID_PARAMETER). Null on failure, with the I/O manager's, the
    // framework's or the miniport's status in `status`.
    static std::unique_ptr<WaveClient> Open(std::u16string_view filterLink, ULONG pinId,
                                            const KSDATAFORMAT& format, size_t queueBytes,
                                            NTSTATUS* status);

    // The filter's proposal for a client range on a pin
    // (KSPROPERTY_PIN_DATAINTERSECTION): the format in `format`, or the
    // request's status.
    static NTSTATUS Intersect(std::u16string_view filterLink, ULONG pinId,
                              const KSDATARANGE& clientRange, std::vector<UCHAR>* format);

    // Closes the pin (which stops the stream), then the filter.
    ~WaveClient();
    WaveClient(const WaveClient&) = delete;
    WaveClient& operator=(const WaveClient&) = delete;

    // KSPROPERTY_CONNECTION_STATE on the pin, which the port walks one state
    // at a time; the status of the first step the stream refuses, if any.
    NTSTATUS SetState(KSSTATE state);
    // KSPROPERTY_CONNECTION_DATAFORMAT on the pin (in STOP): `format` is a
    // KSDATAFORMAT followed by its wave format, FormatSize bytes.
    NTSTATUS SetFormat(const KSDATAFORMAT& format);

    // Render: queues up to `bytes` (whole frames); returns the bytes taken.
    size_t Write(const void* data, size_t bytes);
    // Capture: takes up to `bytes` (whole frames) from the queue.
    size_t Read(void* data, size_t bytes);
    // Bytes in the queue.
    size_t Queued() const;
    size_t QueueCapacity() const;

    // Render: bytes put into the cyclic buffer from the queue. Capture: bytes
    // taken out of it into the queue.
    uint64_t BytesMoved() const;
    // Render: bytes of silence put in because the queue was empty. Capture:
    // bytes lost because the queue was full.
    uint64_t BytesMissed() const;
    // The cyclic buffer's size, and the position the port last read.
    ULONG BufferBytes() const;
    ULONG Position() const;
    ULONG FrameBytes() const; // nBlockAlign of the format

    // Signalled (synchronisation event) each time the port has moved data.
    PKEVENT DataMoved();

private:
    struct State;
    explicit WaveClient(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace sim
