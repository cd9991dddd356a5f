// One device on the bus as its PDO serves it: URB checks, configuration state
// and handles, faults, counters, and the completion of every request.
#pragma once

#include "EnumeratedDevice.h"
#include "HostController.h"
#include "UsbRequest.h"

#include <sim/UsbBus.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

namespace sim::usb {

class BusDevice final : public UsbDevicePort, public vdev::UsbPort, private RequestSink {
public:
    // Attaches to the function; Enumerate must succeed before the PDO is used.
    BusDevice(HostController& controller, vdev::UsbFunction& function, PDEVICE_OBJECT pdo,
              UCHAR address);
    bool Enumerate();
    // Completes whatever is still pending as after an unplug.
    ~BusDevice() override;

    // PDO dispatch.
    NTSTATUS InternalDeviceControl(PIRP irp);
    NTSTATUS Pnp(PIRP irp);
    NTSTATUS Power(PIRP irp);

    // UsbDevicePort
    PDEVICE_OBJECT Pdo() const override { return pdo_; }
    const USB_DEVICE_DESCRIPTOR& DeviceDescriptor() const override { return enumerated_.device; }
    bool Plugged() const override { return plugged_; }
    UCHAR Address() const { return address_; }
    void Unplug() override;
    void UnplugAt(TimeNs at) override;
    void UnplugAtSubmission(uint64_t n, bool inFlight) override {
        unplugCountdown_ = n;
        unplugInFlight_ = inFlight;
    }
    void FailRequests(const UsbRequestMatch& match, USBD_STATUS usbdStatus, NTSTATUS irpStatus,
                      uint32_t count) override;
    void DelayRequests(const UsbRequestMatch& match, TimeNs delay, uint32_t count) override;
    void RewriteReplies(const UsbRequestMatch& match,
                        std::function<void(std::vector<uint8_t>&)> rewrite,
                        uint32_t count) override;
    void DropIsoPackets(UCHAR endpointAddress, uint32_t count) override;
    void RewriteIsoCompletions(UCHAR endpointAddress, vdev::CompletionMutation rewrite,
                               uint32_t count) override;
    uint64_t UrbsSeen(USHORT function) const override;
    uint64_t IsoPacketsDelivered(UCHAR endpointAddress) const override;
    uint64_t MissedMicroframes(UCHAR endpointAddress) const override;

    // vdev::UsbPort
    void BulkInReady(uint8_t endpointAddress, uint64_t fromMicroframe) override;

private:
    struct ActiveInterface {
        UCHAR number = 0;
        UCHAR alternateSetting = 0;
        USBD_INTERFACE_HANDLE handle = nullptr;
        std::vector<std::unique_ptr<Pipe>> pipes;
    };
    struct Fault {
        UsbRequestMatch match;
        uint32_t remaining = 0;
        std::optional<std::pair<USBD_STATUS, NTSTATUS>> failure;
        TimeNs delay = 0;
        ReplyRewrite rewrite;
    };

    NTSTATUS SubmitUrb(PIRP irp, PURB urb);
    NTSTATUS CheckAndAccept(PIRP irp, PURB urb);
    // The request leaves the bus refused; it goes back to the spares.
    NTSTATUS RefuseNew(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
    // Each returns the USB status that refuses the URB, or success with the
    // request ready to go.
    USBD_STATUS PrepareDescriptorRequest(PURB urb, UsbRequest& request);
    USBD_STATUS PrepareClassOrVendorRequest(PURB urb, UsbRequest& request);
    USBD_STATUS PrepareSelectConfiguration(PURB urb, UsbRequest& request);
    USBD_STATUS PrepareSelectInterface(PURB urb, UsbRequest& request);
    USBD_STATUS PreparePipeRequest(PURB urb, UsbRequest& request);
    USBD_STATUS PrepareBulk(PURB urb, UsbRequest& request, Pipe*& pipe);
    USBD_STATUS PrepareIso(PURB urb, UsbRequest& request, Pipe*& pipe, IsoPlacement& placement);

    NTSTATUS Refuse(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
    void ApplyFaults(UsbRequest& request);
    // transferPipe: null for control requests.
    NTSTATUS Accept(UsbRequest& request, Pipe* transferPipe, const IsoPlacement* placement);
    // The single way out for an accepted request.
    void Complete(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
    void Finish(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus);
    static VOID CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp);
    void CancelPipe(Pipe& pipe);
    void CompleteGone();
    void CompleteEach(const std::vector<uint64_t>& sequences, USBD_STATUS usbdStatus,
                      NTSTATUS irpStatus);
    using PendingList = std::vector<UsbRequest*>;
    PendingList::iterator PendingPlace(uint64_t sequence);
    UsbRequest* FindPending(uint64_t sequence);
    UsbRequest& NewRequest() {
        if (spare_.empty())
            return MakeRequest();
        UsbRequest* request = spare_.back();
        spare_.pop_back();
        return *request;
    }
    [[gnu::cold, gnu::noinline]] UsbRequest& MakeRequest();
    void Recycle(UsbRequest& request);

    // RequestSink
    void CarryOutControl(UsbRequest& request) override;
    bool CarryOutBulk(UsbRequest& request, uint64_t microframe) override;
    void StartIso(UsbRequest& request) override;
    void FinishIso(UsbRequest& request) override;

    // Control-transfer helpers.
    bool ControlOnWire(const vdev::SetupPacket& setup, std::vector<uint8_t>& data);
    USBD_STATUS ApplySelectConfiguration(UsbRequest& request);
    USBD_STATUS ApplySelectInterface(UsbRequest& request);
    void FillInterface(PUSBD_INTERFACE_INFORMATION entry, const AlternateSetting& setting,
                       ActiveInterface& active);
    void DropInterface(ActiveInterface& active);
    // The pipes of the current interfaces, in one list for FindPipe.
    void ListPipes();
    Pipe* FindPipe(USBD_PIPE_HANDLE handle) const;
    PVOID NewHandle() { return reinterpret_cast<PVOID>(handleBase_ + ++handleCount_); }
    void CopyReply(UsbRequest& request, std::vector<uint8_t>& data);
    // How many of a transfer's `count` packets the bus drops, taken from `drops`.
    static size_t TakeDrops(uint32_t& drops, size_t count) {
        const size_t taken = std::min<size_t>(drops, count);
        drops -= uint32_t(taken);
        return taken;
    }
    void RewriteCompletion(UCHAR endpointAddress, PUSBD_ISO_PACKET_DESCRIPTOR descriptors,
                           ULONG count, ULONG* errors);

    HostController& controller_;
    vdev::UsbFunction& function_;
    EnumeratedDevice enumerated_;
    PDEVICE_OBJECT pdo_;
    UCHAR address_;
    uintptr_t handleBase_;
    uintptr_t handleCount_ = 0;
    bool plugged_ = true;

    Pipe defaultPipe_;
    const Configuration* configuration_ = nullptr;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<ActiveInterface> interfaces_;
    std::vector<Pipe*> pipes_; // every pipe of interfaces_

    // In submission order (by sequence), so that everything completed at once
    // (an unplug) completes in the same order on every run. Few are pending
    // at a time: a sorted list beats a tree.
    PendingList pending_;
    // Every request made; those not pending are spares, reused so that a
    // stream allocates nothing per URB.
    std::vector<std::unique_ptr<UsbRequest>> requests_;
    std::vector<UsbRequest*> spare_;
    uint64_t lastSequence_ = 0;
    std::vector<Scheduler::EventId> ownEvents_; // unplug events
    uint64_t unplugCountdown_ = 0;              // submissions until an unplug; 0: none
    bool unplugInFlight_ = false;               // that unplug follows the submission

    std::vector<Fault> faults_;
    std::array<uint32_t, 256> drops_{}; // packets still to drop, per endpoint address
    struct CompletionRewrite {
        UCHAR endpointAddress;
        vdev::CompletionMutation rewrite;
        uint32_t count;
    };
    std::vector<CompletionRewrite> completionRewrites_;
    // URBs seen per function: a table for the functions the bus serves (all
    // below 64), a map for anything else a driver may send.
    std::array<uint64_t, 64> urbsSeen_{};
    std::map<USHORT, uint64_t> otherUrbsSeen_;
    // Per endpoint address.
    std::array<uint64_t, 256> delivered_{};
    std::vector<uint32_t> sent_; // the bytes of each IN packet, kept from transfer to transfer
    std::array<uint64_t, 256> missed_{};
};

} // namespace sim::usb
