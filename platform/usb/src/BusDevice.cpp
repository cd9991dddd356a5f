/*
 * Presents one simulated USB device to a Windows driver as a bus device object. URBs arrive
 * through InternalDeviceControl, are checked and turned into a setup packet or a transfer, and are
 * then handed to the host controller. CarryOutControl, CarryOutBulk, StartIso and FinishIso later
 * do the work against the device function, and Complete or CancelRoutine ends the IRP. pending_
 * holds accepted requests in sequence order, and code that may run completion routines keeps
 * sequence numbers instead of pointers. Enumerate has to succeed before a configuration can be
 * selected, and after Unplug new URBs are refused.
 */
#include "BusDevice.h"

#include "UsbStatus.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

namespace sim::usb {

namespace {

// The bits of bmRequestType: bit 7 is the direction, bits 6..5 the type, and the low bits the
// recipient. They are combined by OR, so a class request out to an interface is 0x20 | 1 = 0x21.
constexpr UCHAR RequestTypeIn = 0x80;
constexpr UCHAR RequestTypeClass = 0x20;
constexpr UCHAR RequestTypeVendor = 0x40;
constexpr UCHAR RecipientDevice = 0, RecipientInterface = 1, RecipientEndpoint = 2,
                RecipientOther = 3;

// A plain buffer wins over an MDL. The result is null when neither is given or when the MDL cannot
// be mapped, so callers refuse a null buffer whenever the length is above zero.
PUCHAR ResolveBuffer(PVOID buffer, struct _MDL* mdl) {
    if (buffer)
        return static_cast<PUCHAR>(buffer);
    if (mdl)
        return static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    return nullptr;
}

// Fields left unset in the match accept anything, and those that are set must all agree. A match
// with only bRequest set therefore takes that request for every recipient and value.
bool Matches(const UsbRequestMatch& match, const UsbRequest& request) {
    if (match.function && *match.function != request.urb->UrbHeader.Function)
        return false;
    // A request whose endpoint was never filled in, such as a descriptor request, fails any match
    // that names an endpoint.
    if (match.endpointAddress && request.endpoint != match.endpointAddress)
        return false;
    const bool wantsSetup = match.bmRequestType || match.bRequest || match.wValue || match.wIndex;
    if (!wantsSetup)
        return true;
    // An abort and a data transfer carry no setup packet, so a match on setup fields can never hit
    // them.
    if (!request.setup)
        return false;
    const auto& setup = *request.setup;
    return (!match.bmRequestType || *match.bmRequestType == setup.bmRequestType) &&
           (!match.bRequest || *match.bRequest == setup.bRequest) &&
           (!match.wValue || *match.wValue == setup.wValue) &&
           (!match.wIndex || *match.wIndex == setup.wIndex);
}

} // namespace

// Stores this object in the device extension, where CancelRoutine finds it again from the PDO
// alone. The extension must therefore have room for one pointer. The handle base puts the address
// above bit 40, so address 3 gives 0x30000000000 and two addresses never share a base; this needs
// a 64-bit uintptr_t.
BusDevice::BusDevice(HostController& controller, vdev::UsbFunction& function, PDEVICE_OBJECT pdo,
                     UCHAR address)
    : controller_(controller), function_(function), pdo_(pdo), address_(address),
      handleBase_(uintptr_t(address) << 40) {
    *static_cast<BusDevice**>(pdo_->DeviceExtension) = this;
    // The function now holds a pointer to this object, which Unplug or the destructor takes back
    // with Attach(nullptr).
    function_.Attach(this);
}

// Leaves enumerated_ untouched on failure. configuration_ and the selections of pending requests
// point into enumerated_, so it must not be replaced while a configuration is active or being
// selected.
bool BusDevice::Enumerate() {
    auto enumerated = usb::Enumerate(function_, address_);
    if (!enumerated)
        return false;
    enumerated_ = std::move(*enumerated);
    return true;
}

// The scheduled events go first because their callbacks capture this object. plugged_ is cleared
// before the remaining requests complete, so that a completion routine that submits another URB is
// refused instead of adding to pending_.
BusDevice::~BusDevice() {
    for (auto id : ownEvents_)
        controller_.Clock().Cancel(id);
    if (plugged_)
        function_.Attach(nullptr);
    plugged_ = false;
    CompleteGone();
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

NTSTATUS BusDevice::InternalDeviceControl(PIRP irp) {
    auto* stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // SubmitUrb completes the IRP itself or leaves it pending, so this path must not reach the
        // completion at the bottom.
        return SubmitUrb(irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    // After an unplug the query still succeeds and reports 0, neither enabled nor connected.
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
        if (auto* portStatus = static_cast<PULONG>(stack->Parameters.Others.Argument1))
            *portStatus = plugged_ ? USBD_PORT_ENABLED | USBD_PORT_CONNECTED : 0;
        status = STATUS_SUCCESS;
        break;
    }
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusDevice::Pnp(PIRP irp) {
    // A minor function not listed below completes with the status the IRP came in with, as WDM
    // asks of a bus driver for requests it does not handle.
    NTSTATUS status = irp->IoStatus.Status;
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
        status = STATUS_SUCCESS;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS BusDevice::Power(PIRP irp) {
    NTSTATUS status = irp->IoStatus.Status;
    const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        status = STATUS_SUCCESS;
    // This has to come before IoCompleteRequest, because the IRP no longer belongs to this code
    // once it is completed.
    PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes an IRP that never entered pending_ and has no cancel routine, so neither needs
// undoing. The returned status equals the one in the IRP, as a dispatch routine must ensure when
// it does not return STATUS_PENDING. Without a URB there is nothing to show the tap and no header
// to write.
NTSTATUS BusDevice::Refuse(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
    PIRP irp = request.irp;
    if (PURB urb = request.urb) {
        if (controller_.Tap().On())
            controller_.Tap().Refused(request, address_, usbdStatus);
        urb->UrbHeader.Status = usbdStatus;
    }
    irp->IoStatus.Status = irpStatus;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return irpStatus;
}

NTSTATUS BusDevice::SubmitUrb(PIRP irp, PURB urb) {
    // Counts URBs down to the one that triggers the unplug: with a countdown of 3, the third URB
    // does. An IRP without a URB does not count, and a countdown of 0 means that none is set.
    const bool unplug = urb && unplugCountdown_ && --unplugCountdown_ == 0;
    // Unplugging ahead of the checks means that the triggering URB itself is refused as gone.
    if (unplug && !unplugInFlight_)
        Unplug();
    const NTSTATUS status = CheckAndAccept(irp, urb);
    // Here the triggering URB was let in first, so if it is still pending it completes later
    // through CompleteGone, like the others in flight.
    if (unplug && unplugInFlight_)
        Unplug();
    return status;
}

// The request joins the spares only after its IRP has completed, so a URB sent from the completion
// routine cannot be handed this same object while it is still in use.
NTSTATUS BusDevice::RefuseNew(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
    const NTSTATUS status = Refuse(request, usbdStatus, irpStatus);
    Recycle(request);
    return status;
}

// The path of every URB, in one function from the dispatch on.
[[gnu::always_inline]] inline NTSTATUS BusDevice::CheckAndAccept(PIRP irp, PURB urb) {
    UsbRequest& request = NewRequest();
    request.irp = irp;
    request.urb = urb;
    request.sink = this;
    if (!urb)
        return RefuseNew(request, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    // Numbers rise in order of arrival and identify a request for its whole life. An IRP without a
    // URB gets none.
    request.sequence = ++lastSequence_;
    const USHORT function = urb->UrbHeader.Function;
    // Counted ahead of the checks, so refused URBs show up in UrbsSeen too. Function codes within
    // the array are counted by index and larger ones in the map.
    if (function < urbsSeen_.size())
        ++urbsSeen_[function];
    else
        ++otherUrbsSeen_[function];
    if (!plugged_)
        return RefuseNew(request, USBD_STATUS_DEVICE_GONE, STATUS_NO_SUCH_DEVICE);
    // A minimum of 0 marks a function code that is not supported. The length test that follows
    // must precede the switch, since the Prepare methods read fields beyond the header.
    const USHORT minimum = MinimumUrbLength(function);
    if (minimum == 0)
        return RefuseNew(request, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
    if (urb->UrbHeader.Length < minimum)
        return RefuseNew(request, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);

    // Stays null for everything that goes over the default pipe; Accept chooses the controller's
    // queue by it.
    Pipe* transferPipe = nullptr;
    IsoPlacement placement;
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE:
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT:
        status = PrepareDescriptorRequest(urb, request);
        break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = PrepareSelectConfiguration(urb, request);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        status = PrepareSelectInterface(urb, request);
        break;
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_ABORT_PIPE:
        status = PreparePipeRequest(urb, request);
        break;
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
        status = PrepareBulk(urb, request, transferPipe);
        break;
    case URB_FUNCTION_ISOCH_TRANSFER:
        status = PrepareIso(urb, request, transferPipe, placement);
        break;
    // Any function code that has a minimum length but no case above is treated as a class or
    // vendor request.
    default:
        status = PrepareClassOrVendorRequest(urb, request);
        break;
    }
    if (!USBD_SUCCESS(status))
        return RefuseNew(request, status, IrpStatusFor(status));

    // Only URBs that passed every check reach the faults, so a refused one does not use up a
    // fault's count.
    if (!faults_.empty())
        ApplyFaults(request);
    // An abort cancels the pipe's transfers right at submission, and the abort request itself then
    // completes later over the default pipe. With an injected failure the transfers are left
    // alone. The handle was looked up successfully just before, in PreparePipeRequest, so the pipe
    // is there.
    if (function == URB_FUNCTION_ABORT_PIPE && !request.failure)
        CancelPipe(*FindPipe(request.target));
    return Accept(request, transferPipe,
                  function == URB_FUNCTION_ISOCH_TRANSFER ? &placement : nullptr);
}

// ---------------------------------------------------------------------------
// URB checks
// ---------------------------------------------------------------------------

USBD_STATUS BusDevice::PrepareDescriptorRequest(PURB urb, UsbRequest& request) {
    auto& descriptor = urb->UrbControlDescriptorRequest;
    const USHORT function = urb->UrbHeader.Function;
    const UCHAR recipient = function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE ? RecipientDevice
                            : function == URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE
                                ? RecipientInterface
                                : RecipientEndpoint;
    request.buffer = ResolveBuffer(descriptor.TransferBuffer, descriptor.TransferBufferMDL);
    request.length = descriptor.TransferBufferLength;
    request.lengthField = &descriptor.TransferBufferLength;
    // wLength in the setup packet has 16 bits, so a longer buffer length could not be expressed
    // and would be cut off.
    if (request.length > 0xFFFF || (request.length > 0 && !request.buffer))
        return USBD_STATUS_INVALID_PARAMETER;
    // The descriptor type goes into the high byte of wValue and the index into the low byte:
    // string descriptor 2, of type 3, gives 3 << 8 | 2 = 0x0302. The request type is 0x80, 0x81 or
    // 0x82, depending on the recipient.
    request.setup = vdev::SetupPacket{UCHAR(RequestTypeIn | recipient), USB_REQUEST_GET_DESCRIPTOR,
                                      USHORT(descriptor.DescriptorType << 8 | descriptor.Index),
                                      descriptor.LanguageId, USHORT(request.length)};
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS BusDevice::PrepareClassOrVendorRequest(PURB urb, UsbRequest& request) {
    auto& control = urb->UrbControlVendorClassRequest;
    // A function code without a case below keeps these defaults, a class request to the device.
    UCHAR type = RequestTypeClass, recipient = RecipientDevice;
    switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_CLASS_INTERFACE:
        recipient = RecipientInterface;
        break;
    case URB_FUNCTION_CLASS_ENDPOINT:
        recipient = RecipientEndpoint;
        break;
    case URB_FUNCTION_CLASS_OTHER:
        recipient = RecipientOther;
        break;
    case URB_FUNCTION_VENDOR_DEVICE:
        type = RequestTypeVendor;
        break;
    case URB_FUNCTION_VENDOR_INTERFACE:
        type = RequestTypeVendor;
        recipient = RecipientInterface;
        break;
    case URB_FUNCTION_VENDOR_ENDPOINT:
        type = RequestTypeVendor;
        recipient = RecipientEndpoint;
        break;
    case URB_FUNCTION_VENDOR_OTHER:
        type = RequestTypeVendor;
        recipient = RecipientOther;
        break;
    }
    // The direction comes from the URB's transfer flags, not from its function code. A vendor
    // request to the device that reads data becomes 0x80 | 0x40 | 0 = 0xC0, and one that writes
    // becomes 0x40.
    const bool in = USBD_TRANSFER_DIRECTION(control.TransferFlags) == USBD_TRANSFER_DIRECTION_IN;
    request.buffer = ResolveBuffer(control.TransferBuffer, control.TransferBufferMDL);
    request.length = control.TransferBufferLength;
    request.lengthField = &control.TransferBufferLength;
    if (request.length > 0xFFFF || (request.length > 0 && !request.buffer))
        return USBD_STATUS_INVALID_PARAMETER;
    // The reserved bits go to bits 4..2 of bmRequestType, between type and recipient.
    const UCHAR requestType = UCHAR((in ? RequestTypeIn : 0) | type |
                                    (control.RequestTypeReservedBits & 0x07) << 2 | recipient);
    request.setup = vdev::SetupPacket{requestType, control.Request, control.Value, control.Index,
                                      USHORT(request.length)};
    return USBD_STATUS_SUCCESS;
}

// Checks the whole interface list before anything is sent, since ApplySelectConfiguration later
// writes into these entries without checking them again. The selection keeps pointers into the
// URB, which stays valid until its IRP completes.
USBD_STATUS BusDevice::PrepareSelectConfiguration(PURB urb, UsbRequest& request) {
    auto& select = urb->UrbSelectConfiguration;
    request.setup = vdev::SetupPacket{0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0};
    // request.configuration stays null here, and ApplySelectConfiguration takes that as the order
    // to drop everything. The setup packet already carries the value 0.
    if (!select.ConfigurationDescriptor)
        return USBD_STATUS_SUCCESS; // unconfigure
    const Configuration* target =
        enumerated_.FindByValue(select.ConfigurationDescriptor->bConfigurationValue);
    if (!target)
        return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    request.configuration = target;
    request.setup->wValue = target->value;

    // One entry per interface of the configuration, each Length bytes, all
    // inside the URB.
    constexpr size_t entryHeader = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
    auto* position = reinterpret_cast<PUCHAR>(&select.Interface);
    auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
    for (size_t i = 0; i < target->interfaces.size(); ++i) {
        // The fixed part of the entry must lie inside the URB before its Length can be read.
        if (position + entryHeader > end)
            return USBD_STATUS_INVALID_PARAMETER;
        auto* entry = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
        // A Length shorter than the fixed part, 0 included, would keep the walk from getting past
        // this entry; one that is too long would lead outside the URB.
        if (entry->Length < entryHeader || position + entry->Length > end)
            return USBD_STATUS_INVALID_PARAMETER;
        const Interface* candidate = target->Find(entry->InterfaceNumber);
        const AlternateSetting* setting =
            candidate ? candidate->Find(entry->AlternateSetting) : nullptr;
        if (!setting)
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        // FillInterface writes one pipe entry per endpoint of the setting, so the caller must have
        // left room for all of them.
        if (entry->Length < GET_USBD_INTERFACE_SIZE(setting->endpoints.size()))
            return USBD_STATUS_INVALID_PARAMETER;
        // Naming an interface twice is refused. As there are as many entries as interfaces, this
        // also means that none is left out.
        for (const auto& chosen : request.selection)
            if (chosen.second->interfaceNumber == setting->interfaceNumber)
                return USBD_STATUS_INVALID_PARAMETER;
        request.selection.emplace_back(entry, setting);
        position += entry->Length;
    }
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS BusDevice::PrepareSelectInterface(PURB urb, UsbRequest& request) {
    auto& select = urb->UrbSelectInterface;
    // Only the handle given out by the latest successful configuration is accepted.
    if (!configuration_ || select.ConfigurationHandle != configurationHandle_)
        return USBD_STATUS_INVALID_PARAMETER;
    const Interface* candidate = configuration_->Find(select.Interface.InterfaceNumber);
    const AlternateSetting* setting =
        candidate ? candidate->Find(select.Interface.AlternateSetting) : nullptr;
    if (!setting)
        return USBD_STATUS_INTERFACE_NOT_FOUND;
    const size_t entryBytes = GET_USBD_INTERFACE_SIZE(setting->endpoints.size());
    // Both lengths have to cover the pipe entries: the one in the interface entry and the one of
    // the URB around it. Either alone could claim room that the other does not grant.
    if (select.Interface.Length < entryBytes ||
        urb->UrbHeader.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + entryBytes)
        return USBD_STATUS_INVALID_PARAMETER;
    // The handle is kept because the configuration may change before the request is carried out;
    // ApplySelectInterface compares it again.
    request.target = configurationHandle_;
    request.selection.emplace_back(&select.Interface, setting);
    // The alternate setting travels in wValue and the interface number in wIndex: setting 2 of
    // interface 1 gives wValue 2 and wIndex 1.
    request.setup = vdev::SetupPacket{RecipientInterface, USB_REQUEST_SET_INTERFACE,
                                      setting->alternateSetting, setting->interfaceNumber, 0};
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS BusDevice::PreparePipeRequest(PURB urb, UsbRequest& request) {
    Pipe* pipe = FindPipe(urb->UrbPipeRequest.PipeHandle);
    if (!pipe)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    // Kept as a handle rather than a pointer, because the pipe may be dropped before the request
    // is carried out. CarryOutControl looks it up again.
    request.target = pipe->handle;
    request.endpoint = pipe->endpoint.address;
    // Only the reset puts something on the wire. An abort is the host's own business and leaves
    // the setup packet unset.
    if (urb->UrbHeader.Function == URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL)
        request.setup = vdev::SetupPacket{RecipientEndpoint, USB_REQUEST_CLEAR_FEATURE,
                                          USB_FEATURE_ENDPOINT_STALL, pipe->endpoint.address, 0};
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS BusDevice::PrepareBulk(PURB urb, UsbRequest& request, Pipe*& pipe) {
    auto& transfer = urb->UrbBulkOrInterruptTransfer;
    pipe = FindPipe(transfer.PipeHandle);
    if (!pipe)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    const auto type = pipe->endpoint.PipeType();
    // Set ahead of the checks below, so that a URB they refuse still carries its endpoint to the
    // tap.
    request.wire = pipe->endpoint;
    if (type != UsbdPipeTypeBulk && type != UsbdPipeTypeInterrupt)
        return USBD_STATUS_INVALID_PARAMETER;
    if (!DirectionMatches(transfer.TransferFlags, pipe->endpoint))
        return USBD_STATUS_INVALID_PARAMETER;
    request.buffer = ResolveBuffer(transfer.TransferBuffer, transfer.TransferBufferMDL);
    request.length = transfer.TransferBufferLength;
    request.lengthField = &transfer.TransferBufferLength;
    // A transfer of length zero needs no buffer.
    if (request.length > 0 && !request.buffer)
        return USBD_STATUS_INVALID_PARAMETER;
    request.endpoint = pipe->endpoint.address;
    return USBD_STATUS_SUCCESS;
}

[[gnu::always_inline]] inline USBD_STATUS
BusDevice::PrepareIso(PURB urb, UsbRequest& request, Pipe*& pipe, IsoPlacement& placement) {
    auto& transfer = urb->UrbIsochronousTransfer;
    pipe = FindPipe(transfer.PipeHandle);
    if (!pipe)
        return USBD_STATUS_INVALID_PIPE_HANDLE;
    request.wire = pipe->endpoint;
    if (pipe->endpoint.PipeType() != UsbdPipeTypeIsochronous)
        return USBD_STATUS_INVALID_PARAMETER;
    if (USBD_STATUS status = CheckIsoTransfer(transfer, pipe->endpoint, request.packets);
        !USBD_SUCCESS(status))
        return status;
    request.buffer = ResolveBuffer(transfer.TransferBuffer, transfer.TransferBufferMDL);
    request.length = transfer.TransferBufferLength;
    if (request.length > 0 && !request.buffer)
        return USBD_STATUS_INVALID_PARAMETER;
    // Asked for last, so that a URB refused by the checks above never requests a place in the
    // schedule.
    auto placed = controller_.PlaceIso(*pipe, transfer.TransferFlags, transfer.StartFrame);
    if (!placed)
        return USBD_STATUS_BAD_START_FRAME;
    placement = *placed;
    request.endpoint = pipe->endpoint.address;
    return USBD_STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Accepting and completing
// ---------------------------------------------------------------------------

void BusDevice::ApplyFaults(UsbRequest& request) {
    // Every matching fault takes effect, not just the first: delays add up, rewrites run in the
    // order they were set, and the last failure wins. Two faults that delay by 2 and 3 ms hold one
    // request back for 5 ms.
    for (auto& fault : faults_) {
        if (fault.remaining == 0 || !Matches(fault.match, request))
            continue;
        --fault.remaining;
        if (fault.failure)
            request.failure = fault.failure;
        request.delay += fault.delay;
        if (fault.rewrite)
            request.rewrites.push_back(fault.rewrite);
    }
    // Removed only after the loop, as erasing inside it would upset the iteration. A fault set
    // with a count of 0 never matches and goes here as well.
    std::erase_if(faults_, [](const Fault& fault) { return fault.remaining == 0; });
}

[[gnu::always_inline]] inline NTSTATUS BusDevice::Accept(UsbRequest& request, Pipe* transferPipe,
                                                         const IsoPlacement* placement) {
    PIRP irp = request.irp;
    // Reported before any step below can finish the request, so the tap sees the submission ahead
    // of the completion.
    if (controller_.Tap().On())
        controller_.Tap().Submitted(request, address_, placement ? placement->start : 0);
    // Sequences grow, but a completion run while this one was prepared (an
    // abort) may have queued a later one already.
    pending_.insert(PendingPlace(request.sequence), &request);
    // Written before the request can complete, since Finish puts the final status in the same
    // field. The request also has to be in pending_ before the cancel routine is set, because that
    // is where CancelRoutine looks for it.
    request.urb->UrbHeader.Status = USBD_STATUS_PENDING;
    IoMarkIrpPending(irp);
    // The cancel routine finds the request by its number, never by a pointer
    // that might have gone.
    irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(request.sequence);
    IoSetCancelRoutine(irp, CancelRoutine);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        // Cancelled before it was queued.
        Finish(request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
        return STATUS_PENDING;
    }
    if (placement) {
        missed_[transferPipe->endpoint.address] += placement->missed;
        controller_.SubmitIso(*transferPipe, request, *placement);
    } else if (transferPipe) {
        controller_.SubmitBulk(*transferPipe, request);
    } else {
        controller_.SubmitControl(defaultPipe_, request);
    }
    // Once the IRP is marked pending the dispatch must return this, even if the request has
    // completed in the meantime.
    return STATUS_PENDING;
}

// IoSetCancelRoutine swaps the pointer atomically, and whoever takes the routine out owns the IRP.
// That way either Complete or CancelRoutine finishes a request, not both.
void BusDevice::Complete(UsbRequest& request, USBD_STATUS usbdStatus, NTSTATUS irpStatus) {
    if (!IoSetCancelRoutine(request.irp, nullptr)) {
        // Being cancelled: the cancel routine completes it.
        controller_.Withdraw(request);
        return;
    }
    Finish(request, usbdStatus, irpStatus);
}

// The one place where an accepted request ends. Recycle resets the request, so the IRP pointer is
// copied out and the URB's status written beforehand, and callers must not touch the request
// afterwards. The IRP in turn is off limits after IoCompleteRequest.
[[gnu::always_inline]] inline void BusDevice::Finish(UsbRequest& request, USBD_STATUS usbdStatus,
                                                     NTSTATUS irpStatus) {
    controller_.Withdraw(request);
    PIRP irp = request.irp;
    request.urb->UrbHeader.Status = usbdStatus;
    if (controller_.Tap().On())
        controller_.Tap().Completed(request, address_, usbdStatus);
    irp->IoStatus.Status = irpStatus;
    irp->IoStatus.Information = 0;
    irp->Tail.Overlay.DriverContext[0] = nullptr;
    // The request goes back to the spares before the completion routine runs,
    // which may well submit the next one.
    // The oldest requests complete first: looked for from the front.
    if (const auto place = std::find(pending_.begin(), pending_.end(), &request);
        place != pending_.end()) {
        pending_.erase(place);
        Recycle(request);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

VOID BusDevice::CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held. It has to be released
    // before the IRP is completed, because the completion routine runs inside Finish and may need
    // that lock.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = *static_cast<BusDevice**>(pdo->DeviceExtension);
    if (UsbRequest* request =
            self->FindPending(reinterpret_cast<uint64_t>(irp->Tail.Overlay.DriverContext[0])))
        self->Finish(*request, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Works from a copy of the sequence numbers, since completion routines run during the loop and may
// queue new transfers on this pipe. Those are not in the copy and are not cancelled.
void BusDevice::CancelPipe(Pipe& pipe) {
    std::vector<uint64_t> queued;
    for (auto* request : pipe.queue)
        queued.push_back(request->sequence);
    CompleteEach(queued, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// ---------------------------------------------------------------------------
// Unplugging
// ---------------------------------------------------------------------------

void BusDevice::Unplug() {
    // A second unplug, for example one by time after one by URB count, does nothing.
    if (!plugged_)
        return;
    plugged_ = false;
    function_.Attach(nullptr);
    // Nothing more reaches the wire; the requests complete on the interrupt thread.
    for (auto& request : pending_)
        controller_.Withdraw(*request);
    // Scheduled for the present moment instead of called directly, so that no completion routine
    // runs inside the caller, which may be SubmitUrb. The event's id is kept so that the
    // destructor can cancel it.
    ownEvents_.push_back(
        controller_.Clock().ScheduleAt(controller_.Clock().Now(), [this] { CompleteGone(); }));
}

void BusDevice::UnplugAt(TimeNs at) {
    ownEvents_.push_back(controller_.Clock().ScheduleAt(at, [this] { Unplug(); }));
}

// Both callers have cleared plugged_ first, so completion routines cannot add requests while these
// complete.
void BusDevice::CompleteGone() {
    std::vector<uint64_t> gone;
    for (auto& request : pending_)
        gone.push_back(request->sequence);
    CompleteEach(gone, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
}

// A number that is no longer pending is skipped. If the completion routine of request 7 cancels
// request 8, then 8 is already finished when its turn comes.
void BusDevice::CompleteEach(const std::vector<uint64_t>& sequences, USBD_STATUS usbdStatus,
                             NTSTATUS irpStatus) {
    // Completion routines run in between: each request is looked up afresh.
    for (uint64_t sequence : sequences)
        if (UsbRequest* request = FindPending(sequence))
            Complete(*request, usbdStatus, irpStatus);
}

// Returns the first place whose sequence is not below the given one, which serves both inserting
// and finding. With 4, 7 and 9 pending, 10 gives the end, 3 the front and 8 the place of 9. It
// relies on pending_ staying sorted.
BusDevice::PendingList::iterator BusDevice::PendingPlace(uint64_t sequence) {
    // Requests mostly arrive last and complete first.
    if (pending_.empty() || pending_.back()->sequence < sequence)
        return pending_.end();
    if (pending_.front()->sequence >= sequence)
        return pending_.begin();
    return std::lower_bound(
        pending_.begin(), pending_.end(), sequence,
        [](const UsbRequest* r, uint64_t wanted) { return r->sequence < wanted; });
}

UsbRequest* BusDevice::FindPending(uint64_t sequence) {
    const auto place = PendingPlace(sequence);
    // The place found may belong to a later request, hence the comparison; with 4, 7 and 9
    // pending, looking for 8 lands on 9 and yields null.
    return place != pending_.end() && (*place)->sequence == sequence ? *place : nullptr;
}

// Each request is allocated on its own, so its address holds when requests_ grows; pending_ and
// spare_ keep plain pointers to it.
UsbRequest& BusDevice::MakeRequest() {
    requests_.push_back(std::make_unique<UsbRequest>());
    return *requests_.back();
}

// requests_ goes on owning the object, and only its contents are cleared. It must be out of
// pending_ by now, or a later lookup would meet a reused request.
void BusDevice::Recycle(UsbRequest& request) {
    request.Reset();
    spare_.push_back(&request);
}

// ---------------------------------------------------------------------------
// On the wire
// ---------------------------------------------------------------------------

bool BusDevice::ControlOnWire(const vdev::SetupPacket& setup, std::vector<uint8_t>& data) {
    // For an OUT request the caller has put the payload in data, and the resize keeps it. A false
    // result means that the device refused, which callers turn into a stall or a failed
    // configuration.
    const bool in = (setup.bmRequestType & RequestTypeIn) != 0;
    // Room for the data stage; never empty so that the device gets a valid pointer.
    data.resize(std::max<size_t>(setup.wLength, 1));
    uint32_t actual = 0;
    const bool accepted = function_.Control(setup, data.data(), &actual);
    // For IN the device's count is capped at wLength: of 255 bytes asked for, an answer of 18
    // leaves 18 and a claim of 300 leaves 255. With wLength 0 the extra byte from above goes away
    // again.
    data.resize(in ? std::min<uint32_t>(actual, setup.wLength) : setup.wLength);
    return accepted;
}

// Serves control and bulk IN alike. Rewrites run before the length is taken, so they may shorten
// or lengthen the reply, but never past the driver's buffer: 18 bytes grown to 100 with a 64-byte
// buffer copy 64 and report 64.
void BusDevice::CopyReply(UsbRequest& request, std::vector<uint8_t>& data) {
    for (auto& rewrite : request.rewrites)
        rewrite(data);
    const ULONG bytes = ULONG(std::min<size_t>(data.size(), request.length));
    if (bytes > 0)
        std::memcpy(request.buffer, data.data(), bytes);
    *request.lengthField = bytes;
}

void BusDevice::CarryOutControl(UsbRequest& request) {
    // An injected failure ends the request before the device sees anything of it.
    if (request.failure) {
        Complete(request, request.failure->first, request.failure->second);
        return;
    }
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    std::vector<uint8_t> data;
    switch (request.urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
        status = ApplySelectConfiguration(request);
        break;
    case URB_FUNCTION_SELECT_INTERFACE:
        status = ApplySelectInterface(request);
        break;
    case URB_FUNCTION_ABORT_PIPE:
        break; // its transfers were cancelled when it was submitted
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
        // The pipe may have gone since the URB was checked, so it is looked up again by handle.
        // The controller's stream is reset only after the device has accepted the clear.
        if (Pipe* pipe = FindPipe(request.target); !pipe)
            status = USBD_STATUS_INVALID_PIPE_HANDLE;
        else if (!ControlOnWire(*request.setup, data))
            status = USBD_STATUS_STALL_PID;
        else
            controller_.ResetStream(*pipe);
        break;
    default: { // descriptors, class and vendor requests
        const bool in = (request.setup->bmRequestType & RequestTypeIn) != 0;
        // The payload is copied so that the device works on the vector and not on the driver's
        // buffer.
        if (!in && request.length > 0)
            data.assign(request.buffer, request.buffer + request.length);
        if (!ControlOnWire(*request.setup, data))
            status = USBD_STATUS_STALL_PID;
        else if (in)
            CopyReply(request, data);
        break;
    }
    }
    Complete(request, status, IrpStatusFor(status));
}

// The device is asked first: if it refuses, the old configuration and its pipes stay in use. Once
// it accepts, all old transfers are cancelled and the old handles stop working before any new ones
// are given out.
USBD_STATUS BusDevice::ApplySelectConfiguration(UsbRequest& request) {
    std::vector<uint8_t> none;
    if (!ControlOnWire(*request.setup, none))
        return USBD_STATUS_SET_CONFIG_FAILED;
    for (auto& active : interfaces_)
        DropInterface(active);
    interfaces_.clear();
    // pipes_ holds plain pointers into the interfaces, so it is rebuilt after they are cleared.
    ListPipes();
    configuration_ = nullptr;
    configurationHandle_ = nullptr;
    if (!request.configuration)
        return USBD_STATUS_SUCCESS;

    for (const auto& [entry, setting] : request.selection) {
        // SET_CONFIGURATION leaves every interface at alternate setting 0, so only other settings
        // need a request of their own.
        if (setting->alternateSetting == 0)
            continue;
        const vdev::SetupPacket setInterface{RecipientInterface, USB_REQUEST_SET_INTERFACE,
                                             setting->alternateSetting, setting->interfaceNumber,
                                             0};
        // A refusal here leaves the host side unconfigured, as the old state is already gone and
        // the new one is not yet recorded.
        if (!ControlOnWire(setInterface, none))
            return USBD_STATUS_SET_CONFIG_FAILED;
    }
    configuration_ = request.configuration;
    configurationHandle_ = NewHandle();
    // Sized once before filling, so that selection entry i and interface i belong together.
    interfaces_.resize(request.selection.size());
    for (size_t i = 0; i < request.selection.size(); ++i)
        FillInterface(request.selection[i].first, *request.selection[i].second, interfaces_[i]);
    request.urb->UrbSelectConfiguration.ConfigurationHandle = configurationHandle_;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS BusDevice::ApplySelectInterface(UsbRequest& request) {
    const auto& [entry, setting] = request.selection.front();
    ActiveInterface* active = nullptr;
    for (auto& candidate : interfaces_)
        if (candidate.number == setting->interfaceNumber)
            active = &candidate;
    // The configuration changed since the request was checked.
    if (!active || request.target != configurationHandle_)
        return USBD_STATUS_INVALID_PARAMETER;
    std::vector<uint8_t> none;
    // If the device refuses, the interface keeps its former setting, pipes and queued transfers.
    if (!ControlOnWire(*request.setup, none))
        return USBD_STATUS_STALL_PID;
    DropInterface(*active);
    FillInterface(entry, *setting, *active);
    return USBD_STATUS_SUCCESS;
}

// Fills in two sides at once: the driver's entry in the URB and the record kept here. The Prepare
// methods have checked that the entry has room for every endpoint. Any former pipes must have been
// through DropInterface, because clear() destroys them without completing their transfers.
void BusDevice::FillInterface(PUSBD_INTERFACE_INFORMATION entry, const AlternateSetting& setting,
                              ActiveInterface& active) {
    active.number = setting.interfaceNumber;
    active.alternateSetting = setting.alternateSetting;
    active.handle = NewHandle();
    active.pipes.clear();
    entry->Class = setting.interfaceClass;
    entry->SubClass = setting.interfaceSubClass;
    entry->Protocol = setting.interfaceProtocol;
    entry->InterfaceHandle = active.handle;
    entry->NumberOfPipes = ULONG(setting.endpoints.size());
    PUSBD_PIPE_INFORMATION pipes = entry->Pipes; // NumberOfPipes of them
    for (size_t j = 0; j < setting.endpoints.size(); ++j) {
        auto pipe = std::make_unique<Pipe>();
        pipe->endpoint = setting.endpoints[j];
        pipe->handle = NewHandle();
        pipes[j].MaximumPacketSize = USHORT(pipe->endpoint.MaxPacketBytes());
        pipes[j].EndpointAddress = pipe->endpoint.address;
        pipes[j].Interval = pipe->endpoint.interval;
        pipes[j].PipeType = pipe->endpoint.PipeType();
        pipes[j].PipeHandle = pipe->handle;
        active.pipes.push_back(std::move(pipe));
    }
    // Only now can FindPipe see the new pipes.
    ListPipes();
}

void BusDevice::DropInterface(ActiveInterface& active) {
    // Off the lookup first, so that completion routines cannot queue more on them.
    auto pipes = std::move(active.pipes);
    active.pipes.clear();
    ListPipes();
    // The local vector keeps the pipes alive while their transfers are cancelled and frees them on
    // return.
    for (auto& pipe : pipes)
        CancelPipe(*pipe);
}

// Has to run after every change to an interface's pipes, since pipes_ would otherwise point at
// freed objects or miss new ones.
void BusDevice::ListPipes() {
    pipes_.clear();
    for (const auto& active : interfaces_)
        for (const auto& pipe : active.pipes)
            pipes_.push_back(pipe.get());
}

// Handles are only compared, never followed as pointers, so an outdated or made-up one is simply
// not found.
Pipe* BusDevice::FindPipe(USBD_PIPE_HANDLE handle) const {
    if (!handle)
        return nullptr;
    for (Pipe* pipe : pipes_)
        if (pipe->handle == handle)
            return pipe;
    return nullptr;
}

// Returns true once the request is completed, after which it must not be used, and false when an
// IN endpoint has nothing to send yet. In that case the request stays pending, and BulkInReady
// tells the controller when data is there.
bool BusDevice::CarryOutBulk(UsbRequest& request, uint64_t microframe) {
    if (request.failure) {
        Complete(request, request.failure->first, request.failure->second);
        return true;
    }
    const UCHAR endpoint = *request.endpoint;
    if (!(endpoint & USB_ENDPOINT_DIRECTION_MASK)) {
        function_.BulkOut(endpoint, microframe, request.buffer, request.length);
    } else if (request.length > 0) {
        std::vector<uint8_t> data(request.length);
        const uint32_t received =
            function_.BulkIn(endpoint, microframe, data.data(), request.length);
        if (received == 0)
            return false;
        // A short answer completes the transfer: 13 bytes received for a 512-byte buffer are
        // reported as 13.
        data.resize(std::min(received, request.length));
        CopyReply(request, data);
    }
    Complete(request, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return true;
}

// Sends the OUT packets to the device at the start of the transfer; FinishIso reports on them
// later. After an injected failure nothing is sent, and FinishIso gives every packet that status.
void BusDevice::StartIso(UsbRequest& request) {
    if (request.failure)
        return;
    const UCHAR endpoint = *request.endpoint;
    const size_t count = request.packets.size();
    // The packets the bus drops are the transfer's first ones; the device
    // gets the rest in one call.
    const size_t lost = TakeDrops(drops_[endpoint], count);
    // Packets keep their place in time: if 3 of 8 are lost, packets 3 to 7 go out from the start
    // microframe plus 3, and delivered_ grows by 5.
    if (lost < count)
        function_.IsoOutTransfer(endpoint, request.startMicroframe + lost, request.buffer,
                                 {request.packets.begin() + lost, count - lost});
    delivered_[endpoint] += count - lost;
}

void BusDevice::FinishIso(UsbRequest& request) {
    auto& transfer = request.urb->UrbIsochronousTransfer;
    PUSBD_ISO_PACKET_DESCRIPTOR descriptors = transfer.IsoPacket; // NumberOfPackets of them
    const UCHAR endpoint = *request.endpoint;
    const bool in = (endpoint & USB_ENDPOINT_DIRECTION_MASK) != 0;
    const ULONG count = ULONG(request.packets.size());
    // Converts microframes to frames, rounding down: with 8 microframes per frame, microframe 805
    // lies in frame 100.
    transfer.StartFrame = ULONG(request.startMicroframe / MicroframesPerFrame);
    // An injected failure leaves the drop count and the pending completion rewrites for a later
    // transfer.
    if (request.failure) {
        for (ULONG i = 0; i < count; ++i) {
            descriptors[i].Status = request.failure->first;
            if (in)
                descriptors[i].Length = 0;
        }
        transfer.ErrorCount = count;
        Complete(request, request.failure->first, request.failure->second);
        return;
    }
    ULONG errors = 0;
    if (in) {
        // In locals: the device's calls could otherwise change any of them.
        vdev::UsbFunction& function = function_;
        const uint64_t start = request.startMicroframe;
        const IsoPacket* packets = request.packets.begin();
        // The packets the bus drops are the transfer's first ones: sent by
        // the device, lost on the way, the buffer left alone.
        const ULONG lost = ULONG(TakeDrops(drops_[endpoint], count));
        // The device is still asked for each lost packet, so that its own stream moves on as if
        // the packet had been sent. The data ends in a scratch buffer of at least one byte, which
        // keeps the pointer valid for a packet of length 0.
        for (ULONG i = 0; i < lost; ++i) {
            std::vector<uint8_t> scratch(std::max<ULONG>(packets[i].length, 1));
            function.IsoIn(endpoint, start + i, scratch.data(), packets[i].length);
            descriptors[i].Length = 0;
            descriptors[i].Status = USBD_STATUS_XACT_ERROR;
        }
        errors = lost;
        if (lost < count) {
            // Indexed like the packets; the entries below lost are not read. The lengths are
            // copied into the URB before Complete, whose completion routine may lead to sent_
            // being used again.
            sent_.resize(count);
            function.IsoInTransfer(endpoint, start + lost, request.buffer,
                                   {packets + lost, count - lost}, sent_.data() + lost);
            for (ULONG i = lost; i < count; ++i) {
                descriptors[i].Length = sent_[i];
                descriptors[i].Status = USBD_STATUS_SUCCESS;
            }
        }
        delivered_[endpoint] += count - lost;
    } else {
        // Isochronous OUT has no handshake, so the host cannot know of a lost packet and reports
        // success even for dropped ones.
        for (ULONG i = 0; i < count; ++i)
            descriptors[i].Status = USBD_STATUS_SUCCESS;
    }
    // Comes last so that a rewrite sees the finished report and can overrule it, the error count
    // included.
    if (!completionRewrites_.empty())
        RewriteCompletion(endpoint, descriptors, count, &errors);
    transfer.ErrorCount = errors;
    // The transfer fails only when all its packets did: 3 errors among 8 packets give success with
    // an ErrorCount of 3, and 8 among 8 fail the request.
    const USBD_STATUS status =
        errors == count ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS;
    Complete(request, status, IrpStatusFor(status));
}

// ---------------------------------------------------------------------------
// Faults and counters
// ---------------------------------------------------------------------------

void BusDevice::FailRequests(const UsbRequestMatch& match, USBD_STATUS usbdStatus,
                             NTSTATUS irpStatus, uint32_t count) {
    // Applies to URBs accepted from now on; requests already pending are not affected, because
    // faults are applied only at submission.
    faults_.push_back({match, count, std::pair{usbdStatus, irpStatus}, 0, {}});
}

void BusDevice::DelayRequests(const UsbRequestMatch& match, TimeNs delay, uint32_t count) {
    faults_.push_back({match, count, std::nullopt, delay, {}});
}

// The rewrite takes effect where a reply is copied, in control and bulk IN. Another matching
// request, such as a bulk OUT, uses up one of the count without calling it.
void BusDevice::RewriteReplies(const UsbRequestMatch& match,
                               std::function<void(std::vector<uint8_t>&)> rewrite, uint32_t count) {
    faults_.push_back({match, count, std::nullopt, 0, std::move(rewrite)});
}

// Counts add up over calls: 2 and then 3 make 5 packets to drop, which may spread over several
// transfers.
void BusDevice::DropIsoPackets(UCHAR endpointAddress, uint32_t count) {
    drops_[endpointAddress] += count;
}

// Unlike drops, a new rewrite replaces the one still waiting for the same endpoint, so there is at
// most one per endpoint.
void BusDevice::RewriteIsoCompletions(UCHAR endpointAddress, vdev::CompletionMutation rewrite,
                                      uint32_t count) {
    std::erase_if(completionRewrites_,
                  [&](const auto& pending) { return pending.endpointAddress == endpointAddress; });
    completionRewrites_.push_back({endpointAddress, std::move(rewrite), count});
}

// Hands the rewrite a copy of the packet reports and writes the result back into the URB. The
// rewrite must not call RewriteIsoCompletions, which would change the list while the iterator
// points into it.
void BusDevice::RewriteCompletion(UCHAR endpointAddress, PUSBD_ISO_PACKET_DESCRIPTOR descriptors,
                                  ULONG count, ULONG* errors) {
    for (auto it = completionRewrites_.begin(); it != completionRewrites_.end(); ++it) {
        if (it->endpointAddress != endpointAddress)
            continue;
        std::vector<vdev::PacketReport> reports(count);
        for (ULONG i = 0; i < count; ++i)
            reports[i] = {descriptors[i].Length, int32_t(descriptors[i].Status)};
        it->rewrite(reports);
        *errors = 0;
        // The rewrite may change the number of reports, so the loop stops at the smaller count: 10
        // reports for 8 packets write only 8 descriptors.
        for (ULONG i = 0; i < count && i < reports.size(); ++i) {
            descriptors[i].Length = reports[i].length;
            descriptors[i].Status = USBD_STATUS(reports[i].status);
            if (!USBD_SUCCESS(descriptors[i].Status))
                ++*errors;
        }
        if (--it->count == 0)
            completionRewrites_.erase(it);
        return;
    }
}

// Called when the device has data for an IN endpoint that had none, so that the controller can try
// its waiting transfers again. It is ignored after an unplug and when no active pipe has this
// address.
void BusDevice::BulkInReady(uint8_t endpointAddress, uint64_t fromMicroframe) {
    if (!plugged_)
        return;
    for (Pipe* pipe : pipes_)
        if (pipe->endpoint.address == endpointAddress)
            controller_.BulkInReady(*pipe, fromMicroframe);
}

uint64_t BusDevice::UrbsSeen(USHORT function) const {
    if (function < urbsSeen_.size())
        return urbsSeen_[function];
    // Looked up with find because indexing would add an entry for each code asked about, which a
    // const method cannot do.
    auto it = otherUrbsSeen_.find(function);
    return it == otherUrbsSeen_.end() ? 0 : it->second;
}

// Leaves out packets the bus dropped and transfers that an injected failure ended. The index is
// the full address with its direction bit, so IN and OUT endpoints of the same number count
// separately.
uint64_t BusDevice::IsoPacketsDelivered(UCHAR endpointAddress) const {
    return delivered_[endpointAddress];
}

// The sum of what the controller's placements reported as missed, added when each isochronous
// transfer was accepted.
uint64_t BusDevice::MissedMicroframes(UCHAR endpointAddress) const {
    return missed_[endpointAddress];
}

} // namespace sim::usb
