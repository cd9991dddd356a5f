/*
 * Queues accepted requests on their pipes and sets clock events that hand each one to its sink at
 * microframe boundaries. Control transfers are spaced out through `busyUntil`, isochronous ones by
 * their placement on the stream, and on a bulk pipe just the head has an event. A bulk head that
 * finds no data stays queued without an event until `BulkInReady` schedules it again.
 */
#include "HostController.h"

#include <algorithm>

namespace sim::usb {

uint64_t HostController::CurrentMicroframe() const {
    return MicroframeAt(NowNs());
}

void HostController::At(UsbRequest& request, uint64_t ns, Scheduler::EventRoutine routine) {
    request.events.push_back(clock_.ScheduleAt(TimeNs(ns), routine, &request));
}

void HostController::CarryOutControl(void* context) {
    auto& request = *static_cast<UsbRequest*>(context);
    request.events.clear(); // this one has run; the request has no other
    request.sink->CarryOutControl(request);
}

// The event list stays as it is, because the finish event is still pending and `Withdraw` needs
// its id to cancel it.
void HostController::StartIso(void* context) {
    auto& request = *static_cast<UsbRequest*>(context);
    request.sink->StartIso(request);
}

void HostController::FinishIso(void* context) {
    auto& request = *static_cast<UsbRequest*>(context);
    request.events.clear(); // this one and the start have run
    request.sink->FinishIso(request);
}

void HostController::PollBulkHead(void* context) {
    UsbRequest& head = *static_cast<UsbRequest*>(context);
    Pipe& pipe = *head.pipe;
    HostController& controller = *head.controller;
    const uint64_t microframe = head.wireMicroframe;
    head.events.clear(); // this one has run; the head has no other
    // This poll serves what the device announced up to now.
    if (pipe.dataFrom && *pipe.dataFrom <= microframe)
        pipe.dataFrom.reset();
    // True means the sink has completed the head, so neither it nor the pipe's wait state is
    // touched after this.
    if (head.sink->CarryOutBulk(head, microframe))
        return;
    // `CarryOutBulk` may itself lead to `BulkInReady`, which only notes `dataFrom` while a poll
    // runs; that note is picked up here.
    if (pipe.dataFrom) {
        const uint64_t from = *pipe.dataFrom;
        pipe.dataFrom.reset();
        controller.ScheduleBulkHead(pipe, 0, from);
    } else {
        pipe.waitingForData = true;
    }
}

void HostController::SubmitControl(Pipe& defaultPipe, UsbRequest& request) {
    request.pipe = &defaultPipe;
    defaultPipe.queue.push_back(&request);
    const uint64_t microframe = std::max(NextMicroframe(NowNs()), defaultPipe.busyUntil);
    const uint64_t done = MicroframeStartNs(microframe + 1) + uint64_t(request.delay);
    // Rounded up to a whole microframe. Submitted at 130000 ns, a request uses microframe 2 and is
    // done at 375000, so the pipe is free from 3; a delay of 10 ns makes that 4.
    defaultPipe.busyUntil = (done + MicroframeNs - 1) / MicroframeNs;
    At(request, done, &HostController::CarryOutControl);
}

void HostController::SubmitBulk(Pipe& pipe, UsbRequest& request) {
    request.pipe = &pipe;
    pipe.queue.push_back(&request);
    if (pipe.queue.size() == 1)
        ScheduleBulkHead(pipe, request.delay);
}

void HostController::ScheduleBulkHead(Pipe& pipe, TimeNs delay, uint64_t microframe) {
    UsbRequest& head = *pipe.queue.front();
    microframe = std::max(microframe, NextMicroframe(NowNs()));
    const uint64_t done = MicroframeStartNs(microframe + 1) + uint64_t(delay);
    head.controller = this;
    head.wireMicroframe = microframe;
    At(head, done, &HostController::PollBulkHead);
}

void HostController::BulkInReady(Pipe& pipe, uint64_t fromMicroframe) {
    if (!pipe.waitingForData || pipe.queue.empty()) {
        // A poll is due or running: it looks again from then on.
        pipe.dataFrom = std::min(pipe.dataFrom.value_or(fromMicroframe), fromMicroframe);
        return;
    }
    // Cleared before scheduling, so a second announcement only updates `dataFrom` and the head
    // never gets two polls.
    pipe.waitingForData = false;
    ScheduleBulkHead(pipe, 0, fromMicroframe);
}

void HostController::SubmitIso(Pipe& pipe, UsbRequest& request, const IsoPlacement& placement) {
    request.pipe = &pipe;
    request.startMicroframe = placement.start;
    pipe.queue.push_back(&request);
    // Eight packets from microframe 16 end at 24, where the next ASAP transfer can follow. The
    // delay postpones only the completion, not the stream.
    const uint64_t end = placement.start + request.packets.size();
    pipe.streamEnd = end;
    if (!pipe.endpoint.IsIn())
        At(request, MicroframeStartNs(placement.start), &HostController::StartIso);
    At(request, MicroframeStartNs(end) + uint64_t(request.delay), &HostController::FinishIso);
}

void HostController::BulkHeadLeft(Pipe& pipe) {
    pipe.waitingForData = false;
    pipe.dataFrom.reset();
    if (!pipe.queue.empty())
        ScheduleBulkHead(pipe, pipe.queue.front()->delay);
}

} // namespace sim::usb
