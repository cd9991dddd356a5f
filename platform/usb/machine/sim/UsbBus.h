// The machine's USB bus: a bus driver that creates one physical device object
// (PDO) per plugged device model and serves the URBs that the function driver
// above it sends with IOCTL_INTERNAL_USB_SUBMIT_URB, and the high-speed host
// controller beneath it that carries them out on the machine's clock.
//
// Timing, in 125 us microframes (microframe m spans [m, m + 1) x 125 us):
// - Isochronous: one packet per microframe. A transfer with
//   USBD_START_ISO_TRANSFER_ASAP goes right after what is queued on its pipe;
//   when nothing queued is still ahead (an idle pipe, or a late submission) it
//   starts at the next microframe, and the skipped microframes of a running
//   stream are missed (the device gets no packet for them). Without the flag
//   it starts at StartFrame (1 ms frames). At the start of its first
//   microframe the transfer's OUT packets are read from its buffer and
//   delivered to the device; until then the driver may rewrite them. At the end
//   of its last microframe the device is asked for the IN packets and the
//   transfer completes. StartFrame is set to the frame of the first packet.
// - Control requests (descriptors, configuration, interface, pipe reset and
//   abort, class and vendor requests) run one after the other on the default
//   pipe, each in the microframe after the previous one, and complete at the
//   end of it: 125 to 250 us after submission when the pipe is idle.
// - Bulk and interrupt transfers run one after the other per pipe: OUT in the
//   next microframe; IN polls the device in the next microframe and, while it
//   has nothing, again in the microframe it names in BulkInReady (the next
//   one when that has passed); a device may announce data that is still on
//   its way, also while a poll runs. The device learns the microframe of each
//   bulk transfer. Short IN transfers always succeed.
// Every asynchronous completion happens on the interrupt thread at
// DISPATCH_LEVEL; refused URBs complete at once in the caller's context, and
// so do cancelled requests and those an abort-pipe request cancels.
//
// The bus runs at high speed: isochronous endpoints get a packet every
// microframe whatever their bInterval, and a pipe's MaximumPacketSize is the
// endpoint's bytes per microframe (packet size times transactions).
// Interrupt endpoints are served as bulk ones. An isochronous transfer keeps
// its TransferBufferLength and, for OUT, the packets' Length fields; IN
// packets get the bytes received. Pipe handles, interface handles and the
// configuration handle are opaque values that the bus looks up, so a stale
// one is refused rather than followed.
//
// Unplugging: pending requests complete with STATUS_DEVICE_NOT_CONNECTED and
// USBD_STATUS_DEVICE_GONE; later submissions fail at once with
// STATUS_NO_SUCH_DEVICE and USBD_STATUS_DEVICE_GONE. The device model is
// detached; plugging it in again gives it a new port and a new PDO.
//
// The PDO answers start, stop, remove and surprise-removal requests with
// success, and completes other PnP and power requests with the status they
// carry. It stays until the bus is destroyed; the device models plugged into
// the bus must outlive it.
#pragma once

#include <usb.h>
#include <wdm.h>

#include <sim/Kernel.h>
#include <vdev/UsbFunction.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim {

class UsbCapture;

// Which requests a fault applies to; an unset field matches anything.
// Control requests match on the setup packet the bus sends for them (for
// select-configuration SET_CONFIGURATION, select-interface SET_INTERFACE, pipe
// reset CLEAR_FEATURE); transfers and pipe requests on their endpoint.
struct UsbRequestMatch {
    std::optional<USHORT> function;
    std::optional<UCHAR> endpointAddress;
    std::optional<UCHAR> bmRequestType;
    std::optional<UCHAR> bRequest;
    std::optional<USHORT> wValue;
    std::optional<USHORT> wIndex;
};

// One plugged device: its PDO, fault injection and counters.
class UsbDevicePort {
public:
    virtual ~UsbDevicePort() = default;

    virtual PDEVICE_OBJECT Pdo() const = 0;
    // As read at plug time.
    virtual const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const = 0;
    virtual bool Plugged() const = 0;

    virtual void Unplug() = 0;
    virtual void UnplugAt(TimeNs at) = 0;
    // The device is pulled out as the `n`th URB submitted from now on
    // (n >= 1; 0 cancels) reaches the bus, refused ones included: just
    // before it, which refuses it as after an unplug, or just after it was
    // accepted (`inFlight`), which completes it as after one. Sweeping n
    // finds every point where the driver meets the device.
    virtual void UnplugAtSubmission(uint64_t n, bool inFlight = false) = 0;

    // Each fault applies to the next `count` matching requests.
    // The request is not carried out on the wire and completes when it would
    // have, with these statuses.
    virtual void FailRequests(const UsbRequestMatch& match, USBD_STATUS usbdStatus,
                              NTSTATUS irpStatus, uint32_t count = 1) = 0;
    // The same with the IRP status the stack gives for `usbdStatus`.
    void FailRequests(const UsbRequestMatch& match, USBD_STATUS usbdStatus, uint32_t count = 1);
    // The request completes `delay` later (a control request holds the
    // default pipe meanwhile).
    virtual void DelayRequests(const UsbRequestMatch& match, TimeNs delay, uint32_t count = 1) = 0;
    // The data an IN control or bulk request returns passes through `rewrite`
    // (which may shorten, lengthen or change it) before it reaches the buffer.
    virtual void RewriteReplies(const UsbRequestMatch& match,
                                std::function<void(std::vector<uint8_t>&)> rewrite,
                                uint32_t count = 1) = 0;
    void TruncateReplies(const UsbRequestMatch& match, size_t length, uint32_t count = 1);
    void CorruptReplies(const UsbRequestMatch& match, size_t offset, uint8_t value,
                        uint32_t count = 1);
    // The next `count` isochronous packets on the endpoint are lost: an OUT
    // packet does not reach the device (the host sees no error); an IN packet
    // is taken from the device but arrives as no data with USBD_STATUS_XACT_ERROR.
    virtual void DropIsoPackets(UCHAR endpointAddress, uint32_t count) = 0;
    // The next `count` isochronous transfers on the endpoint complete with
    // their packets' lengths and statuses passed through `rewrite`, as a
    // faulty host controller or device could report them (the lengths of
    // OUT packets are what was sent; a rewrite of them is reported only). It
    // takes the place of what an earlier call left for transfers that never
    // came.
    virtual void RewriteIsoCompletions(UCHAR endpointAddress, vdev::CompletionMutation rewrite,
                                       uint32_t count = 1) = 0;

    // URBs submitted with this function, refused ones included.
    virtual uint64_t UrbsSeen(USHORT function) const = 0;
    // Isochronous packets that went between host and device on the endpoint.
    virtual uint64_t IsoPacketsDelivered(UCHAR endpointAddress) const = 0;
    // Microframes a running isochronous stream on the endpoint skipped.
    virtual uint64_t MissedMicroframes(UCHAR endpointAddress) const = 0;
};

class UsbBus {
public:
    // On a simulated thread; the bus's driver object is created in `kernel`.
    explicit UsbBus(Kernel& kernel);
    // Deletes every PDO; the device stacks above them must be gone.
    ~UsbBus();
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Attaches the device, enumerates it as a hub does (reset, device
    // descriptor, address, every configuration descriptor) and creates its
    // PDO. Null when the device refuses its address or its device
    // descriptor; a configuration it cannot read or parse is kept out of
    // select-configuration but its bytes still reach the function driver.
    UsbDevicePort* Plug(vdev::UsbFunction& function);

    PDRIVER_OBJECT DriverObject() const;

    // Called with the port of each device plugged from now on, once it is
    // enumerated and before its PDO is handed on: faults set there meet the
    // function driver's start. An empty handler stops the calls.
    void OnPlug(std::function<void(UsbDevicePort&)> handler);

    // Records every URB on the bus into `capture` from now on; null stops.
    // The capture must outlive its attachment.
    void Capture(UsbCapture* capture);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace sim
