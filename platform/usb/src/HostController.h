// The host controller's timing: when each request goes on the wire, per
// microframe of the machine's clock (see sim/UsbBus.h for the rules).
#pragma once

#include "BusTap.h"
#include "IsoSchedule.h"
#include "UsbRequest.h"

namespace sim::usb {

class HostController {
public:
    explicit HostController(Scheduler& clock) : clock_(clock) {}

    Scheduler& Clock() const { return clock_; }
    BusTap& Tap() { return tap_; }
    uint64_t CurrentMicroframe() const;

    void SubmitControl(Pipe& defaultPipe, UsbRequest& request);
    void SubmitBulk(Pipe& pipe, UsbRequest& request);
    // Where an isochronous transfer with these flags would go; null for a bad
    // start frame.
    std::optional<IsoPlacement> PlaceIso(const Pipe& pipe, ULONG transferFlags,
                                         ULONG startFrame) const {
        if (transferFlags & USBD_START_ISO_TRANSFER_ASAP)
            return PlaceAsap(pipe.streamEnd, NowNs());
        return PlaceAtFrame(pipe.streamEnd, startFrame, NowNs());
    }
    void SubmitIso(Pipe& pipe, UsbRequest& request, const IsoPlacement& placement);

    // The device has bulk IN data from `fromMicroframe` on.
    void BulkInReady(Pipe& pipe, uint64_t fromMicroframe);
    // The request leaves its pipe: its events are cancelled and, for a bulk
    // head, the next transfer gets its turn.
    void Withdraw(UsbRequest& request) {
        for (auto id : request.events)
            clock_.Cancel(id);
        request.events.clear();
        Pipe* pipe = request.pipe;
        if (!pipe)
            return;
        request.pipe = nullptr;
        // Transfers mostly leave in the order they were queued: the head.
        if (pipe->queue.empty() || pipe->queue.front() != &request) {
            std::erase(pipe->queue, &request);
            return;
        }
        pipe->queue.pop_front();
        if (pipe->endpoint.PipeType() != UsbdPipeTypeIsochronous && pipe->handle)
            BulkHeadLeft(*pipe);
    }
    // The next isochronous transfer on the pipe starts a new stream.
    void ResetStream(Pipe& pipe) { pipe.streamEnd.reset(); }

private:
    uint64_t NowNs() const { return uint64_t(clock_.Now()); }
    // The request's events are plain events of the machine's pool, with the
    // request as their context: nothing is allocated per event.
    void At(UsbRequest& request, uint64_t ns, Scheduler::EventRoutine routine);
    static void CarryOutControl(void* request);
    static void StartIso(void* request);
    static void FinishIso(void* request);
    static void PollBulkHead(void* request);
    // The head goes on the wire in `microframe` (or the next one, if that
    // has begun) and completes `delay` after its end.
    void ScheduleBulkHead(Pipe& pipe, TimeNs delay, uint64_t microframe = 0);
    // The head of a bulk pipe left it: the next transfer gets its turn.
    void BulkHeadLeft(Pipe& pipe);

    Scheduler& clock_;
    BusTap tap_;
};

} // namespace sim::usb
