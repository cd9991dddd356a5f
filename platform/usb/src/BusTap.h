// Where the host controller shows its traffic to a capture: each URB's
// submission, completion or refusal as a usbmon event (see sim/UsbCapture.h).
// With no capture attached it costs the bus one test per URB.
#pragma once

#include "UsbRequest.h"
#include "UsbmonRecord.h"

#include <sim/UsbCapture.h>

#include <vector>

namespace sim::usb {

class BusTap {
public:
    void Attach(UsbCapture* capture) { capture_ = capture; }
    bool On() const { return capture_ != nullptr; }

    // Accepted by the bus; isochronous transfers start at `startMicroframe`.
    void Submitted(const UsbRequest& request, UCHAR device, uint64_t startMicroframe);
    // Just before the request's IRP completes, with the URB as the bus left it.
    void Completed(const UsbRequest& request, UCHAR device, USBD_STATUS status);
    // Refused at submission; `request` holds what was learnt of the URB before.
    void Refused(const UsbRequest& request, UCHAR device, USBD_STATUS status);

private:
    UsbmonEvent Event(const UsbRequest& request, UCHAR device, UsbmonEventType type,
                      int32_t status) const;

    UsbCapture* capture_ = nullptr;
    std::vector<UsbmonIsoDescriptor> iso_; // reused from event to event
};

} // namespace sim::usb
