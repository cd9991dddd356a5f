/*
 * Brings up a simulated kernel with a bus and the fake device, and sends URBs to the device's PDO
 * the way a function driver would. A test builds a URB, then Submit or Run wraps it in an IRP, and
 * OnComplete writes the outcome into the matching Submission while the scheduler advances
 * simulated time. The select calls also feed Record, which maintains the endpoint-to-pipe table
 * that Pipe reads, so a configuration has to be selected before pipe handles are used. TearDown
 * takes the machine apart and turns the verifier's violations into test failures.
 */
#include "platform/usb/UsbBusFixture.h"

namespace usbtest {

// Packets lie back to back, each offset being the sum of the lengths before it: lengths 48, 48, 48
// give offsets 0, 48, 96 and a total of 144.
IsoTransfer::IsoTransfer(USBD_PIPE_HANDLE pipe, bool in, const std::vector<ULONG>& lengths)
    : block(GET_ISO_URB_SIZE(lengths.size())) {
    ULONG total = 0;
    for (ULONG length : lengths)
        total += length;
    // The buffer gets its final size before its address goes into the URB; resizing it later could
    // leave TransferBuffer pointing at freed memory. A copy of the object would still point at the
    // original's buffer.
    buffer.assign(total, 0);
    auto& iso = Iso();
    iso.Hdr.Length = USHORT(block.Bytes());
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe;
    iso.TransferFlags =
        USBD_START_ISO_TRANSFER_ASAP | (in ? USBD_TRANSFER_DIRECTION_IN : USBD_SHORT_TRANSFER_OK);
    iso.TransferBuffer = buffer.data();
    iso.TransferBufferLength = total;
    iso.NumberOfPackets = ULONG(lengths.size());
    ULONG offset = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
        Packet(i).Offset = offset;
        Packet(i).Length = lengths[i];
        offset += lengths[i];
    }
}

void UsbBusTest::SetUp() {
    // The handler is installed before the bus exists, so violations raised while the bus is
    // created or the device plugged in are collected too.
    kernel.Verifier().SetHandler([this](const sim::Violation& v) { violations.push_back(v); });
    bus = std::make_unique<sim::UsbBus>(kernel);
    port = bus->Plug(device);
    ASSERT_NE(port, nullptr);
}

// The order matters. The bus goes first, while the IRPs and submissions it may still refer to
// exist; then the IRPs are freed. The leak check follows, so that memory still in proper use is
// not counted, and precedes the loop because it can add violations of its own.
void UsbBusTest::TearDown() {
    bus.reset();
    for (auto& submission : submissions)
        IoFreeIrp(submission.irp);
    submissions.clear();
    kernel.Verifier().CheckPoolLeaks();
    for (const auto& v : violations)
        ADD_FAILURE() << sim::ToString(v.kind) << ": " << v.message;
}

NTSTATUS UsbBusTest::OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
    auto& submission = *static_cast<Submission*>(context);
    submission.done = true;
    submission.status = irp->IoStatus.Status;
    submission.completedAt = sim::CurrentThread()->Owner().Now();
    submission.irql = KeGetCurrentIrql();
    submission.onInterruptThread = sim::CurrentThread()->IsInterrupt();
    // The count rises before the hook runs because a hook may call Resubmit, which uses it to
    // decide whether the IRP needs IoReuseIrp. The result fields are filled in first for the same
    // reason: Resubmit clears done, and a later completion overwrites the rest.
    ++submission.completions;
    if (submission.onComplete)
        submission.onComplete(submission);
    // This status stops the I/O manager's completion processing, so the IRP stays with the
    // fixture, which reuses it in Resubmit or frees it in TearDown.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The deque keeps existing elements in place when it grows at the end. Both the returned reference
// and the completion context rely on that, so submissions must not be removed while a request is
// pending.
Submission& UsbBusTest::Submit(PURB urb) {
    auto& submission = submissions.emplace_back();
    submission.irp = IoAllocateIrp(CCHAR(port->Pdo()->StackSize + 1), FALSE);
    Resubmit(submission, urb);
    return submission;
}

void UsbBusTest::Resubmit(Submission& submission, PURB urb) {
    // A new IRP is ready as allocated; one that has completed must be reinitialised before its
    // next stack location is filled in.
    if (submission.completions > 0)
        IoReuseIrp(submission.irp, STATUS_SUCCESS);
    submission.urb = urb;
    // Cleared before IoCallDriver because the request can complete inside that call, as a refused
    // one does; clearing it afterwards would wipe out the result.
    submission.done = false;
    auto* next = IoGetNextIrpStackLocation(submission.irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(submission.irp, OnComplete, &submission, TRUE, TRUE, TRUE);
    submission.returned = IoCallDriver(port->Pdo(), submission.irp);
}

// Time advances in steps of one microframe, so the clock may stand up to 125 microseconds past the
// completion; use completedAt for exact times. Reaching the limit raises no failure here and
// leaves done false, which the caller has to check.
void UsbBusTest::RunUntilDone(Submission& submission, sim::TimeNs limit) {
    const sim::TimeNs end = Now() + limit;
    while (!submission.done && Now() < end)
        scheduler.RunFor(125 * sim::kMicrosecond);
}

NTSTATUS UsbBusTest::Run(PURB urb) {
    auto& submission = Submit(urb);
    RunUntilDone(submission);
    // This check is what reveals a timeout: status would still hold its initial 0, the same value
    // as STATUS_SUCCESS.
    EXPECT_TRUE(submission.done);
    return submission.status;
}

// Replaces what is known about one interface and leaves the others alone. Moving interface 1 from
// setting 1 back to 0, for example, removes endpoint 0x01 from pipes and adds nothing, since that
// setting has no endpoints.
void UsbBusTest::Record(const USBD_INTERFACE_INFORMATION& entry) {
    interfaceHandles[entry.InterfaceNumber] = entry.InterfaceHandle;
    // The pipes of the interface's previous setting are gone.
    std::erase_if(pipes, [&](const auto& pipe) {
        return pipeInterface[pipe.first] == entry.InterfaceNumber;
    });
    const USBD_PIPE_INFORMATION* info = entry.Pipes; // NumberOfPipes of them
    for (ULONG i = 0; i < entry.NumberOfPipes; ++i) {
        pipes[info[i].EndpointAddress] = info[i];
        pipeInterface[info[i].EndpointAddress] = entry.InterfaceNumber;
    }
}

// The configuration comes first because SelectAlternate needs its handle. The first failure ends
// the sequence and is the status returned.
NTSTATUS UsbBusTest::SelectStreaming() {
    NTSTATUS status = SelectConfiguration();
    if (NT_SUCCESS(status))
        status = SelectAlternate(1, 1);
    if (NT_SUCCESS(status))
        status = SelectAlternate(2, 1);
    return status;
}

std::vector<USBD_INTERFACE_LIST_ENTRY>
UsbBusTest::InterfaceList(PUSB_CONFIGURATION_DESCRIPTOR configuration) {
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    // Interfaces are looked up by number from 0 up, which presumes consecutive numbering. Each -1
    // leaves class, subclass or protocol out of the match.
    for (LONG number = 0; number < configuration->bNumInterfaces; ++number)
        list.push_back({USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0,
                                                            -1, -1, -1),
                        nullptr});
    list.push_back({nullptr, nullptr});
    return list;
}

NTSTATUS UsbBusTest::SelectConfiguration() {
    auto* configuration =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device.configurations[0].data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list = InterfaceList(configuration);
    // The call allocates the URB and points each list entry's Interface at its part of it. The
    // results must therefore be recorded before ExFreePool, which runs after a failure as well.
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
    const NTSTATUS status = Run(urb);
    if (NT_SUCCESS(status)) {
        configurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
        pipes.clear();
        for (auto& entry : list)
            if (entry.Interface)
                Record(*entry.Interface);
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS UsbBusTest::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting) {
    auto* configuration =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device.configurations[0].data());
    auto* descriptor = USBD_ParseConfigurationDescriptorEx(
        configuration, configuration, interfaceNumber, alternateSetting, -1, -1, -1);
    // A setting the descriptors don't contain gives a pipe count of 0, and the request is still
    // sent, so the caller sees how the bus answers it.
    const ULONG pipeCount = descriptor ? descriptor->bNumEndpoints : 0;
    UrbBlock urb(GET_SELECT_INTERFACE_REQUEST_SIZE(pipeCount));
    UsbBuildSelectInterfaceRequest(urb.Urb(), USHORT(urb.Bytes()), configurationHandle,
                                   interfaceNumber, alternateSetting);
    const NTSTATUS status = Run(urb.Urb());
    // Only a successful change updates the tables; after a refusal the earlier pipes stay
    // recorded.
    if (NT_SUCCESS(status))
        Record(urb->UrbSelectInterface.Interface);
    return status;
}

// The URB stores the buffer's address, not its contents, so the buffer must outlive the request.
// The function code selects the recipient and whether it is a class or vendor request.
UrbBlock UsbBusTest::ClassRequest(USHORT function, ULONG flags, UCHAR request, USHORT value,
                                  USHORT index, void* buffer, ULONG length) {
    UrbBlock urb(sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
    UsbBuildVendorRequest(urb.Urb(), function, USHORT(urb.Bytes()), flags, 0, request, value, index,
                          buffer, nullptr, length, nullptr);
    return urb;
}

UrbBlock UsbBusTest::DescriptorRequest(USHORT function, UCHAR type, UCHAR index, USHORT languageId,
                                       void* buffer, ULONG length) {
    UrbBlock urb(sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb.Urb(), USHORT(urb.Bytes()), type, index, languageId, buffer,
                                 nullptr, length, nullptr);
    // The build macro sets the function for a device descriptor, so the caller's choice has to be
    // written after it.
    urb->UrbHeader.Function = function;
    return urb;
}

UrbBlock UsbBusTest::PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe) {
    UrbBlock urb(sizeof(_URB_PIPE_REQUEST));
    urb->UrbHeader.Length = USHORT(urb.Bytes());
    urb->UrbHeader.Function = function;
    urb->UrbPipeRequest.PipeHandle = pipe;
    return urb;
}

UrbBlock UsbBusTest::BulkTransfer(USBD_PIPE_HANDLE pipe, ULONG flags, void* buffer, ULONG length) {
    UrbBlock urb(sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER));
    UsbBuildInterruptOrBulkTransferRequest(urb.Urb(), USHORT(urb.Bytes()), pipe, buffer, nullptr,
                                           length, flags, nullptr);
    return urb;
}

} // namespace usbtest
