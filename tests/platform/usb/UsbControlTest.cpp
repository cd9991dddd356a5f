// Enumeration and the requests of the default pipe: descriptors, configuration,
// interfaces, pipe reset, class and vendor requests.
#include "platform/usb/UsbBusFixture.h"

#include <cstring>
#include <set>

namespace usbtest {
namespace {

// Copies just the setup packets out of the device's control log, in arrival order, so a test can
// compare a whole exchange and leave the data stages aside.
std::vector<vdev::SetupPacket> SetupsSeen(const FakeUsbFunction& device) {
    std::vector<vdev::SetupPacket> setups;
    for (const auto& c : device.controls)
        setups.push_back(c.setup);
    return setups;
}

// Compares field by field, since the packet is a plain struct and a test wants the five wire
// fields to match exactly, wLength included.
bool Same(const vdev::SetupPacket& a, const vdev::SetupPacket& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

TEST_F(UsbBusTest, PlugEnumeratesTheDeviceAsAHubDoes) {
    EXPECT_EQ(device.resets, 1u);
    EXPECT_NE(device.address, 0);
    EXPECT_TRUE(port->Plugged());
    EXPECT_EQ(port->DeviceDescriptor().idVendor, 0x1234);
    EXPECT_EQ(port->DeviceDescriptor().bcdDevice, 0x0101);
    EXPECT_EQ(port->Pdo()->DriverObject, bus->DriverObject());
    EXPECT_EQ(port->Pdo()->Flags & DO_DEVICE_INITIALIZING, 0u);

    // The last enumeration request must ask for exactly this many bytes, so the number comes from
    // the device's own configuration and not from a literal.
    const USHORT total = USHORT(device.configurations[0].size());
    // For descriptor requests wValue carries the type in the high byte and the index in the low
    // one: 0x0100 is device descriptor 0, 0x0200 is configuration 0. The configuration is read
    // twice, first its 9-byte header to learn the total length, then the whole.
    const vdev::SetupPacket expected[] = {
        {0x00, USB_REQUEST_SET_ADDRESS, device.address, 0, 0},
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0100, 0, 18},
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, 9},
        {0x80, USB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, total},
    };
    const auto seen = SetupsSeen(device);
    // Has to be an ASSERT: the loop below indexes both sequences by the same counter, and a longer
    // log would run past the expected array.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_TRUE(Same(seen[i], expected[i])) << "request " << i;
}

TEST_F(UsbBusTest, EachPlugTakesTheLowestAddressNoPluggedDeviceHolds) {
    const uint8_t first = device.address;
    FakeUsbFunction other;
    // The second device stays plugged through the loop and keeps its own address taken, so the
    // address that comes back must be the one just freed and not simply the next in a row.
    ASSERT_NE(bus->Plug(other), nullptr);
    EXPECT_NE(other.address, first);
    // Far more plugs than the bus has addresses: the freed one comes back.
    for (int i = 0; i < 300; ++i) {
        // Unplugging comes first because the address is free again only once the device has let go
        // of it. The port is then replaced by the one the new plug returns.
        port->Unplug();
        port = bus->Plug(device);
        ASSERT_NE(port, nullptr) << "plug " << i;
        ASSERT_EQ(device.address, first) << "plug " << i;
    }
    // Locals are destroyed before the fixture's members, so without this the bus would outlive a
    // device that is still plugged into it.
    bus.reset(); // before the other device goes
}

TEST_F(UsbBusTest, PlugRefusesADeviceWithoutConfigurations) {
    FakeUsbFunction broken;
    broken.deviceDescriptor.bNumConfigurations = 0;
    EXPECT_EQ(bus->Plug(broken), nullptr);
}

// A configuration that does not add up is kept out of select-configuration,
// but the device is plugged so that its driver meets the bad bytes itself.
TEST_F(UsbBusTest, ABrokenConfigurationCannotBeSelected) {
    struct Case {
        const char* what;
        std::function<void(FakeUsbFunction&)> breakIt;
    };
    // Byte 2 is the low byte of wTotalLength, so adding one announces a byte that is not there.
    // Byte 4 is bNumInterfaces, set to 5 where the device describes four. The middle case
    // announces two endpoints and supplies one.
    const Case cases[] = {
        {"configuration shorter than its total length",
         [](FakeUsbFunction& d) { d.configurations[0][2] += 1; }},
        {"an endpoint missing",
         [](FakeUsbFunction& d) {
             d.configurations[0] =
                 ConfigurationBuilder().Interface(0, 0, 2).Endpoint(0x81, 0x02, 512).Build();
         }},
        {"fewer interfaces than announced", [](FakeUsbFunction& d) { d.configurations[0][4] = 5; }},
    };
    // The request is built from the good descriptor of the same configuration value.
    const std::vector<uint8_t> good = device.configurations[0];
    // Points into the copy, not into the device, because the loop assigns a new device each time
    // round and the old descriptor bytes go with it. The cast is there since the request helpers
    // take a non-const pointer.
    auto* configuration =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(const_cast<uint8_t*>(good.data()));
    std::vector<USBD_INTERFACE_LIST_ENTRY> list = InterfaceList(configuration);

    for (const auto& c : cases) {
        // The order matters: the old device leaves the bus before its object is overwritten, and
        // the damage is done before the plug, because the bus reads the configuration while it
        // enumerates.
        port->Unplug();
        device = FakeUsbFunction();
        c.breakIt(device);
        port = bus->Plug(device);
        ASSERT_NE(port, nullptr) << c.what;
        // This call also stores in every list entry a pointer into the new URB. Those pointers die
        // with ExFreePool below, and the next round's call sets them afresh, which is why one list
        // serves all cases.
        PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
        EXPECT_EQ(Run(urb), STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR) << c.what;
        ExFreePool(urb);
    }
}

TEST_F(UsbBusTest, AFunctionDriverAttachedAboveThePdoWaitsForItsUrb) {
    PDRIVER_OBJECT driver = kernel.CreateDriverObject(u"\\Driver\\function");
    PDEVICE_OBJECT fdo = nullptr;
    ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo),
              STATUS_SUCCESS);
    // Attaching returns the device that was on top of the stack until now. Nothing else sits above
    // the PDO, so that must be the PDO itself.
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, port->Pdo());
    ASSERT_EQ(lower, port->Pdo());

    USB_DEVICE_DESCRIPTOR descriptor{};
    auto urb = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &descriptor, sizeof(descriptor));
    // The event and the status block live on this stack and are written when the IRP completes, so
    // the test may not leave before the wait below has returned.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    // TRUE asks for an internal device control, the kind that carries URBs. An IRP built this way
    // belongs to the I/O manager, which frees it after completion, so there is no IoFreeIrp here.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0,
                                             nullptr, 0, TRUE, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    // The URB goes into the next stack location, because that one becomes the current location of
    // the driver called below. It has to be set before IoCallDriver.
    IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb.Urb();
    const sim::TimeNs submitted = Now();
    // STATUS_PENDING shows that the request did not complete inside the call, so the wait on the
    // event is really needed. The clock check further down confirms that simulated time passed
    // meanwhile.
    ASSERT_EQ(IoCallDriver(lower, irp), STATUS_PENDING);
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_GT(Now(), submitted);
    EXPECT_EQ(descriptor.idProduct, 0x5678);

    // Teardown runs in reverse: the device leaves the stack, then it is deleted, and its driver
    // object goes last.
    IoDetachDevice(lower);
    IoDeleteDevice(fdo);
    kernel.DeleteDriverObject(driver);
}

TEST_F(UsbBusTest, DescriptorRequestsAreStandardControlTransfers) {
    // The first five fields are what the driver asks for, wire is the setup packet the device must
    // see, and returned is the length the URB must hold afterwards.
    struct Case {
        USHORT function;
        UCHAR type, index;
        USHORT languageId;
        ULONG length;
        vdev::SetupPacket wire;
        ULONG returned;
    };
    const USHORT total = USHORT(device.configurations[0].size());
    // The function picks the recipient in bmRequestType: 0x80 for the device, 0x81 for an
    // interface, 0x82 for an endpoint. The languageId field goes out as wIndex, so for the last
    // two it holds the interface number 3 and the endpoint address 0x84.
    const Case cases[] = {
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, 18, {0x80, 6, 0x0100, 0, 18}, 18},
        // A longer buffer than the descriptor: the length becomes what came back.
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, 255, {0x80, 6, 0x0100, 0, 255}, 18},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 2, 0, 0, 9, {0x80, 6, 0x0200, 0, 9}, 9},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
         2,
         0,
         0,
         total,
         {0x80, 6, 0x0200, 0, total},
         total},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE, 2, 0, 3, 9, {0x81, 6, 0x0200, 3, 9}, 9},
        {URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT,
         1,
         0,
         0x84,
         18,
         {0x82, 6, 0x0100, 0x84, 18},
         18},
    };
    for (const auto& c : cases) {
        // Dropping the earlier log, enumeration included, lets the check below insist on exactly
        // one transfer per URB.
        device.controls.clear();
        // The 0xCC filler differs from every descriptor type used here, so a correct byte 1, the
        // bDescriptorType, proves that the answer was copied into the buffer.
        std::vector<uint8_t> buffer(c.length, 0xCC);
        auto urb =
            DescriptorRequest(c.function, c.type, c.index, c.languageId, buffer.data(), c.length);
        const sim::TimeNs submitted = Now();
        auto& request = Submit(urb.Urb());
        // What the dispatch call returned and the final status are separate: the call says
        // pending, and the result arrives with the completion.
        EXPECT_EQ(request.returned, STATUS_PENDING);
        RunUntilDone(request);
        ASSERT_TRUE(request.done);
        EXPECT_EQ(request.status, STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(urb->UrbControlDescriptorRequest.TransferBufferLength, c.returned);
        EXPECT_EQ(buffer[1], c.type);
        ASSERT_EQ(device.controls.size(), 1u);
        EXPECT_TRUE(Same(device.controls[0].setup, c.wire)) << c.function << "/" << c.length;
        // The driver really waits, and hears back on the interrupt thread.
        EXPECT_GT(request.completedAt, submitted);
        // An upper bound, not an exact time: a request may be submitted anywhere within a
        // microframe, so it gets the rest of that one and one more.
        EXPECT_LE(request.completedAt - submitted, 2 * Microframe);
        EXPECT_TRUE(request.onInterruptThread);
        EXPECT_EQ(request.irql, DISPATCH_LEVEL);
    }
}

TEST_F(UsbBusTest, AStalledControlRequestFails) {
    uint8_t buffer[64];
    // The fake device has no answer for string descriptor 1 and stalls. The NTSTATUS says no more
    // than that the request failed; the stall itself is told by the status in the URB header.
    auto urb = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 USB_STRING_DESCRIPTOR_TYPE, 1, 0x0409, buffer, sizeof(buffer));
    EXPECT_EQ(Run(urb.Urb()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
}

TEST_F(UsbBusTest, ControlRequestsRunOneAfterAnother) {
    uint8_t first[18], second[18];
    auto a = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, first, 18);
    auto b = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 1, 0, 0, second, 18);
    // Both are submitted before the clock moves, so the second has to queue behind the first on
    // the default pipe.
    auto& requestA = Submit(a.Urb());
    auto& requestB = Submit(b.Urb());
    // Waiting for the second is enough: if order is kept, the first is done by then, and the next
    // line checks that.
    RunUntilDone(requestB);
    ASSERT_TRUE(requestA.done && requestB.done);
    // A gap of exactly one microframe means one control transfer per microframe. Run side by side
    // they would finish together and the difference would be 0.
    EXPECT_EQ(requestB.completedAt - requestA.completedAt, Microframe);
}

TEST_F(UsbBusTest, SelectConfigurationReturnsHandlesAndPipes) {
    device.controls.clear();
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    EXPECT_NE(configurationHandle, nullptr);
    EXPECT_EQ(device.configuration, 1);
    ASSERT_EQ(device.controls.size(), 1u);
    EXPECT_TRUE(Same(device.controls[0].setup, {0x00, USB_REQUEST_SET_CONFIGURATION, 1, 0, 0}));

    ASSERT_EQ(interfaceHandles.size(), 4u);
    // A set drops duplicates, so its final size tells whether any two handles were equal: 1
    // configuration, 4 interfaces and 2 pipes make 7.
    std::set<PVOID> handles{configurationHandle};
    for (const auto& [number, handle] : interfaceHandles)
        handles.insert(handle);
    // Alternate setting 0 of the streaming interfaces has no endpoints.
    ASSERT_EQ(pipes.size(), 2u);
    for (UCHAR address : {BulkOutEndpoint, BulkInEndpoint}) {
        const auto& pipe = pipes.at(address);
        EXPECT_EQ(pipe.PipeType, UsbdPipeTypeBulk);
        EXPECT_EQ(pipe.MaximumPacketSize, BulkMaxPacket);
        EXPECT_EQ(pipe.MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
        handles.insert(pipe.PipeHandle);
    }
    EXPECT_EQ(handles.size(), 7u) << "handles are distinct";
    // Needed besides the count, because a single null handle would still be one distinct value and
    // the set would have its seven entries.
    EXPECT_EQ(handles.count(nullptr), 0u);
}

TEST_F(UsbBusTest, SelectConfigurationFillsTheInterfaceEntries) {
    auto* configuration =
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(device.configurations[0].data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list = InterfaceList(configuration);
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
    ASSERT_EQ(Run(urb), STATUS_SUCCESS);
    // A reference into the URB's own memory, reached through the pointer that building the request
    // left in the list. It is good until ExFreePool, so every check stands before that call.
    const auto& midi = *list[3].Interface;
    EXPECT_EQ(midi.Class, 0x01);
    EXPECT_EQ(midi.SubClass, 0x03);
    EXPECT_EQ(midi.NumberOfPipes, 2u);
    EXPECT_NE(midi.InterfaceHandle, nullptr);
    // Pipes is declared with one element but continues past it in memory, so the second pipe is
    // reached through a plain pointer. The order is that of the endpoint descriptors, out before
    // in.
    const USBD_PIPE_INFORMATION* pipe = midi.Pipes;
    EXPECT_EQ(pipe[0].EndpointAddress, BulkOutEndpoint);
    EXPECT_EQ(pipe[1].EndpointAddress, BulkInEndpoint);
    EXPECT_EQ(pipe[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(list[1].Interface->NumberOfPipes, 0u);
    EXPECT_EQ(list[1].Interface->SubClass, 0x02);
    ExFreePool(urb);
}

TEST_F(UsbBusTest, SelectConfigurationRefusesAListThatDoesNotFit) {
    struct Case {
        const char* what;
        // Receives the finished URB and the descriptor copy it points to, so a case can spoil
        // either one after a valid request has been built.
        std::function<void(PURB, std::vector<uint8_t>& descriptor)> spoil;
        USBD_STATUS usbdStatus;
    };
    // Interface entries follow one another with different sizes, as each holds its own pipes. The
    // way to entry 3 is therefore to add up the Length of entries 0, 1 and 2; array indexing would
    // land in the wrong place.
    auto entry = [](PURB urb, int index) {
        auto* p = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
        for (int i = 0; i < index; ++i)
            p += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p)->Length;
        return reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(p);
    };
    // Byte 5 is bConfigurationValue, so the first case asks for configuration 7 on a device that
    // has 1. In the last case entry 2 takes the number of entry 1, leaving interface 1 listed
    // twice and interface 2 not at all.
    const Case cases[] = {
        {"unknown configuration", [](PURB, std::vector<uint8_t>& d) { d[5] = 7; },
         USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR},
        {"header too short for every interface",
         [](PURB urb, std::vector<uint8_t>&) { urb->UrbHeader.Length -= 48; },
         USBD_STATUS_INVALID_PARAMETER},
        {"no such alternate setting",
         [&](PURB urb, std::vector<uint8_t>&) { entry(urb, 2)->AlternateSetting = 5; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no such interface",
         [&](PURB urb, std::vector<uint8_t>&) { entry(urb, 0)->InterfaceNumber = 9; },
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"entry too short for its pipes",
         [&](PURB urb, std::vector<uint8_t>&) { entry(urb, 3)->Length = 48; },
         USBD_STATUS_INVALID_PARAMETER},
        {"an interface twice",
         [&](PURB urb, std::vector<uint8_t>&) { entry(urb, 2)->InterfaceNumber = 1; },
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case: the damage stays out of the device's own descriptor and out
        // of the next case. It must outlive the submit, since the URB refers to it.
        auto descriptor = device.configurations[0];
        auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
        std::vector<USBD_INTERFACE_LIST_ENTRY> list = InterfaceList(configuration);
        PURB urb = USBD_CreateConfigurationRequestEx(configuration, list.data());
        c.spoil(urb, descriptor);
        device.controls.clear();
        // Submit and not Run: no simulated time passes before the checks, so done can be true only
        // if the request completed within the call.
        auto& request = Submit(urb);
        // Refused at once, without a word to the device.
        EXPECT_TRUE(request.done) << c.what;
        EXPECT_EQ(request.returned, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus) << c.what;
        EXPECT_TRUE(device.controls.empty()) << c.what;
        ExFreePool(urb);
    }
    // No case may have configured the device halfway; it is still in the state the plug left it
    // in.
    EXPECT_EQ(device.configuration, 0);
}

TEST_F(UsbBusTest, UnconfigureTakesTheShortRequestAndInvalidatesThePipes) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    // Fetched while the configuration is selected, so that the reset at the end has a handle that
    // was good once.
    const USBD_PIPE_HANDLE bulkIn = Pipe(BulkInEndpoint);
    // The block stops where the interface entries would begin. On a 64-bit build that is a 24-byte
    // header, the descriptor pointer and the configuration handle: 24 + 8 + 8 = 40.
    UrbBlock urb(offsetof(_URB_SELECT_CONFIGURATION, Interface));
    ASSERT_EQ(urb.Bytes(), 40u);
    urb->UrbHeader.Length = USHORT(urb.Bytes());
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    device.controls.clear();
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    ASSERT_EQ(device.controls.size(), 1u);
    EXPECT_TRUE(Same(device.controls[0].setup, {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0}));

    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, bulkIn);
    // Configuration 0 has no pipes, so the saved handle must be turned down with a status of its
    // own, not reset an endpoint that is gone.
    EXPECT_EQ(Run(reset.Urb()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(reset->UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
}

TEST_F(UsbBusTest, SelectInterfaceOpensTheSettingsPipes) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    device.controls.clear();
    ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
    ASSERT_EQ(device.controls.size(), 1u);
    // In SET_INTERFACE wValue is the alternate setting and wIndex the interface, and the recipient
    // bits 0x01 say interface.
    EXPECT_TRUE(Same(device.controls[0].setup, {0x01, USB_REQUEST_SET_INTERFACE, 1, 1, 0}));
    EXPECT_EQ(device.alternateSettings[1], 1);
    ASSERT_EQ(SelectAlternate(2, 1), STATUS_SUCCESS);

    const auto& out = pipes.at(IsoOutEndpoint);
    EXPECT_EQ(out.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(out.MaximumPacketSize, IsoOutMaxPacket);
    EXPECT_EQ(out.Interval, 1);
    const auto& in = pipes.at(IsoInEndpoint);
    EXPECT_EQ(in.MaximumPacketSize, IsoInMaxPacket);
    EXPECT_NE(in.PipeHandle, out.PipeHandle);
}

TEST_F(UsbBusTest, AnotherAlternateSettingMakesTheOldPipeHandlesStale) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
    const USBD_PIPE_HANDLE isoOut = Pipe(IsoOutEndpoint);
    // Going through setting 0 closes the pipe, and coming back opens the same endpoint again. The
    // new handle must differ from the saved one, or a late transfer on the old handle would pass
    // as a current one.
    ASSERT_EQ(SelectAlternate(1, 0), STATUS_SUCCESS);
    ASSERT_EQ(SelectAlternate(1, 1), STATUS_SUCCESS);
    EXPECT_NE(Pipe(IsoOutEndpoint), isoOut);

    IsoTransfer stale(isoOut, false, std::vector<ULONG>(8, 48));
    auto& request = Submit(stale.block.Urb());
    EXPECT_TRUE(request.done);
    EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.Iso().Hdr.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The pipes of the other interfaces are untouched.
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(BulkOutEndpoint));
    EXPECT_EQ(Run(reset.Urb()), STATUS_SUCCESS);
}

TEST_F(UsbBusTest, SelectInterfaceRefusesWhatTheConfigurationDoesNotHave) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    struct Case {
        const char* what;
        UCHAR interfaceNumber, alternateSetting;
        // Size of the URB. The macro's argument is the number of pipes it has room for; setting 1
        // of interface 1 has one endpoint, so a size for 0 pipes is too small.
        size_t bytes;
        bool staleConfiguration;
        USBD_STATUS usbdStatus;
    };
    const Case cases[] = {
        {"no such setting", 1, 2, GET_SELECT_INTERFACE_REQUEST_SIZE(1), false,
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no such interface", 7, 0, GET_SELECT_INTERFACE_REQUEST_SIZE(1), false,
         USBD_STATUS_INTERFACE_NOT_FOUND},
        {"no room for the pipe", 1, 1, GET_SELECT_INTERFACE_REQUEST_SIZE(0), false,
         USBD_STATUS_INVALID_PARAMETER},
        {"another configuration handle", 1, 1, GET_SELECT_INTERFACE_REQUEST_SIZE(1), true,
         USBD_STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        UrbBlock urb(c.bytes);
        UsbBuildSelectInterfaceRequest(urb.Urb(), USHORT(urb.Bytes()),
                                       c.staleConfiguration ? PVOID(0x1234) : configurationHandle,
                                       c.interfaceNumber, c.alternateSetting);
        auto& request = Submit(urb.Urb());
        EXPECT_TRUE(request.done) << c.what;
        EXPECT_EQ(request.status, STATUS_INVALID_PARAMETER) << c.what;
        EXPECT_EQ(urb->UrbHeader.Status, c.usbdStatus) << c.what;
    }
    // The device records a setting when SET_INTERFACE arrives, so an empty map shows that none of
    // the refused requests got that far.
    EXPECT_TRUE(device.alternateSettings.empty());
}

TEST_F(UsbBusTest, PipeResetClearsTheEndpointHalt) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    device.controls.clear();
    auto reset = PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, Pipe(BulkInEndpoint));
    ASSERT_EQ(Run(reset.Urb()), STATUS_SUCCESS);
    ASSERT_EQ(device.controls.size(), 1u);
    // For an endpoint request wIndex is the endpoint address with its direction bit: 0x84 is
    // endpoint 4, IN. Leaving out the 0x80 would clear the halt of the OUT endpoint 4.
    EXPECT_TRUE(Same(device.controls[0].setup,
                     {0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, 0x84, 0}));
}

TEST_F(UsbBusTest, ClassRequestInReturnsTheDevicesBytes) {
    // Replies are looked up by bRequest, wValue and wIndex, so the key must agree with the request
    // below. The bytes are little-endian: 0x80, 0xBB is 0xBB80, or 48000.
    device.classReplies[{0x01, 0x0100, 0x2900}] = {0x80, 0xBB, 0x00, 0x00};
    uint8_t rate[4] = {};
    auto urb = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x01, 0x0100,
                            0x2900, rate, sizeof(rate));
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 4u);
    EXPECT_EQ(rate[0], 0x80);
    EXPECT_EQ(rate[1], 0xBB);
    const auto wire = device.ControlsWithRequest(0xA1, 0x01);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_TRUE(Same(wire[0].setup, {0xA1, 0x01, 0x0100, 0x2900, 4}));
}

TEST_F(UsbBusTest, ClassRequestInMayComeBackShort) {
    device.classReplies[{0x02, 0x0100, 0x2900}] = std::vector<uint8_t>(14, 0x11);
    std::vector<uint8_t> range(256);
    auto urb = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x02, 0x0100,
                            0x2900, range.data(), ULONG(range.size()));
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    // 256 bytes were asked for and 14 came. That is a success, and the length written back to the
    // URB is how the caller learns where the valid data ends.
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 14u);
}

TEST_F(UsbBusTest, ClassRequestOutPutsTheBytesOnTheWire) {
    uint8_t volume[2] = {0x00, 0xEC};
    // Flags of 0 mean host to device, which gives 0x21 on the wire instead of the 0xA1 of the IN
    // requests.
    auto urb =
        ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, 0x0201, 0x0A00, volume, sizeof(volume));
    ASSERT_EQ(Run(urb.Urb()), STATUS_SUCCESS);
    EXPECT_EQ(urb->UrbControlVendorClassRequest.TransferBufferLength, 2u);
    const auto wire = device.ControlsWithRequest(0x21, 0x01);
    ASSERT_EQ(wire.size(), 1u);
    EXPECT_TRUE(Same(wire[0].setup, {0x21, 0x01, 0x0201, 0x0A00, 2}));
    EXPECT_EQ(wire[0].data, (std::vector<uint8_t>{0x00, 0xEC}));
}

TEST_F(UsbBusTest, RequestTypeComesFromTheFunctionAndDirection) {
    struct Case {
        USHORT function;
        ULONG flags;
        UCHAR bmRequestType;
    };
    // The byte is a sum: 0x80 for IN, 0x20 for class or 0x40 for vendor, and the recipient 0 to 3
    // for device, interface, endpoint and other. A vendor IN request to other is 0x80 + 0x40 + 3 =
    // 0xC3.
    const Case cases[] = {
        {URB_FUNCTION_CLASS_DEVICE, 0, 0x20},
        {URB_FUNCTION_CLASS_INTERFACE, 0, 0x21},
        {URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0xA1},
        {URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0xA2},
        {URB_FUNCTION_CLASS_OTHER, 0, 0x23},
        {URB_FUNCTION_VENDOR_DEVICE, USBD_TRANSFER_DIRECTION_IN, 0xC0},
        {URB_FUNCTION_VENDOR_INTERFACE, 0, 0x41},
        {URB_FUNCTION_VENDOR_ENDPOINT, 0, 0x42},
        {URB_FUNCTION_VENDOR_OTHER, USBD_TRANSFER_DIRECTION_IN, 0xC3},
    };
    for (const auto& c : cases) {
        device.controls.clear();
        // Put there for the IN cases, which need a byte to return. The key has no recipient or
        // request type in it, so one entry serves them all.
        device.classReplies[{0x05, 0, 0}] = {1};
        uint8_t byte = 0;
        auto urb = ClassRequest(c.function, c.flags, 0x05, 0, 0, &byte, 1);
        EXPECT_EQ(Run(urb.Urb()), STATUS_SUCCESS) << c.function;
        ASSERT_EQ(device.controls.size(), 1u);
        EXPECT_EQ(device.controls[0].setup.bmRequestType, c.bmRequestType) << c.function;
    }
}

TEST_F(UsbBusTest, AClassRequestTheDeviceStallsFails) {
    // Makes the device stall class requests, and the driver sees the same pair of statuses as for
    // a stalled descriptor request.
    device.stallClass = true;
    uint8_t data[2] = {};
    auto urb = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, 0, 0x01, 0x0201, 0x0A00, data, 2);
    EXPECT_EQ(Run(urb.Urb()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_STALL_PID);
}

} // namespace
} // namespace usbtest
