// A URB the bus accepted, and the pipe it waits on.
#pragma once

#include "EnumeratedDevice.h"
#include "UrbChecks.h"

#include <wdm.h>
#include <usb.h>

#include <sim/Scheduler.h>
#include <vdev/UsbFunction.h>

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace sim::usb {

struct UsbRequest;
class HostController;

struct Pipe {
    Endpoint endpoint;                 // address 0 for the default pipe
    USBD_PIPE_HANDLE handle = nullptr; // null for the default pipe
    std::deque<UsbRequest*> queue;     // in the order they go on the wire
    uint64_t busyUntil = 0;            // default pipe: first microframe it is free again
    std::optional<uint64_t> streamEnd; // isochronous: microframe after the last queued packet
    bool waitingForData = false;       // bulk IN: the head found the device empty
    // Bulk IN: the earliest microframe the device said it has data from.
    std::optional<uint64_t> dataFrom;
};

// What the wire does with a request when its time comes; implemented by the
// device behind the port.
class RequestSink {
public:
    virtual ~RequestSink() = default;
    // At the end of the request's microframe; completes the request.
    virtual void CarryOutControl(UsbRequest& request) = 0;
    // At the end of the head request's microframe; completes the request, or
    // returns false when an IN transfer found no data and keeps waiting.
    virtual bool CarryOutBulk(UsbRequest& request, uint64_t microframe) = 0;
    // At the start of the first microframe.
    virtual void StartIso(UsbRequest& request) = 0;
    // At the end of the last microframe; completes the request.
    virtual void FinishIso(UsbRequest& request) = 0;
};

using ReplyRewrite = std::function<void(std::vector<uint8_t>&)>;

struct UsbRequest {
    uint64_t sequence = 0; // submission order on its device
    PIRP irp = nullptr;
    PURB urb = nullptr;
    RequestSink* sink = nullptr;
    Pipe* pipe = nullptr;         // the pipe whose queue holds the request
    USBD_PIPE_HANDLE target = {}; // pipe requests: the pipe they act on
    PUCHAR buffer = nullptr;      // transfer buffer (or its MDL's system address)
    ULONG length = 0;
    PULONG lengthField = nullptr;  // the URB's TransferBufferLength
    std::optional<UCHAR> endpoint; // the endpoint it concerns, for fault matching
    Endpoint wire;                 // bulk and isochronous: the endpoint it travels over

    // Control requests: the setup stage on the wire (none for abort).
    std::optional<vdev::SetupPacket> setup;
    // Select configuration and interface: the entries to fill and the
    // alternate settings they select.
    const Configuration* configuration = nullptr;
    std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const AlternateSetting*>> selection;

    // Isochronous transfers.
    IsoPacketList packets;
    uint64_t startMicroframe = 0;

    // Faults.
    std::optional<std::pair<USBD_STATUS, NTSTATUS>> failure;
    TimeNs delay = 0;
    std::vector<ReplyRewrite> rewrites;

    std::vector<Scheduler::EventId> events; // pending scheduler events for the request
    // Bulk head: the controller that polls it and the microframe it goes on the wire in.
    HostController* controller = nullptr;
    uint64_t wireMicroframe = 0;

    // Every field back to its first value, for the request's next use; the
    // lists keep their room. A field added above is reset here too.
    void Reset() {
        sequence = 0;
        irp = nullptr;
        urb = nullptr;
        sink = nullptr;
        pipe = nullptr;
        target = {};
        buffer = nullptr;
        length = 0;
        lengthField = nullptr;
        endpoint.reset();
        wire = {};
        setup.reset();
        configuration = nullptr;
        selection.clear();
        packets.clear();
        startMicroframe = 0;
        failure.reset();
        delay = 0;
        rewrites.clear();
        events.clear();
        controller = nullptr;
        wireMicroframe = 0;
    }
};

} // namespace sim::usb
