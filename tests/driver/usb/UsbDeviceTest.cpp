// The driver's USB device against the virtual device on the machine's bus:
// descriptors, configuration, pipes, alternate settings and class requests.
#include "driver/usb/UsbDeviceFixture.h"
#include "device/DeviceWire.h"
#include "platform/usb/DescriptorBuilder.h"

#include <usbioctl.h>
#include <vdev/DeviceLayout.h>

#include <algorithm>
#include <optional>
#include <string>

#include <vector>

namespace {

using usbtest::ConfigurationBuilder;

constexpr UCHAR kBulk = 0x02;
constexpr UCHAR kInterrupt = 0x03;
// Bits 0 and 1 hold the transfer type and bits 2 and 3 the synchronisation type: 0x05 is
// isochronous (1) plus asynchronous (1 << 2).
constexpr UCHAR kIsochronousAsync = 0x05;

// Control requests by their setup fields; an empty field matches anything.
sim::UsbRequestMatch SetupMatch(std::optional<UCHAR> type, std::optional<UCHAR> request,
                                std::optional<USHORT> value = {},
                                std::optional<USHORT> index = {}) {
    sim::UsbRequestMatch match;
    match.bmRequestType = type;
    match.bRequest = request;
    match.wValue = value;
    match.wIndex = index;
    return match;
}

// The descriptor type travels in the high byte of wValue and the index in the low byte, so
// configuration 0 is 0x0200. This matches both the read of the header and the read of the whole
// configuration.
const sim::UsbRequestMatch kConfigurationReads =
    SetupMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8);
const sim::UsbRequestMatch kDeviceDescriptorReads =
    SetupMatch(0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8);

// A valid device descriptor for the raw-descriptor device.
std::vector<uint8_t> DeviceDescriptorBytes() {
    // Two-byte fields are little-endian: 0x23, 0x31 is vendor 0x3123 and 0x01, 0x0A is product
    // 0x0A01. The first byte is the descriptor's own length, 18.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x23, 0x31, 0x01, 0x0A, 0x00, 0x01, 0, 0, 0, 1};
}

vdev::DeviceConfig RawDevice(std::vector<uint8_t> configuration) {
    vdev::DeviceConfig config;
    config.rawDeviceDescriptor = DeviceDescriptorBytes();
    config.rawConfigurationDescriptor = std::move(configuration);
    return config;
}

// The first three flags shape the virtual device; the last three fields are what the driver must
// report after Init.
struct LayoutCase {
    const char* name;
    bool midi;
    bool firmware;
    bool updateMode;
    ULONG pipeCount;
    bool hasMidi;
    ULONG firmwareInterface;
};

// The two pipes are the MIDI bulk pair, so layouts without MIDI expect none. The firmware
// interface follows the others: 4 with MIDI, 3 without. A device without that interface still
// reports 3, so the number alone does not prove that the interface exists.
const LayoutCase kLayouts[] = {
    {"full", true, true, false, 2, true, 4},
    {"no MIDI", false, true, false, 0, false, 3},
    {"no firmware update", true, false, false, 2, true, 3},
    {"audio only", false, false, false, 0, false, 3},
    {"update mode", true, true, true, 0, false, 0},
};

class UsbDeviceLayoutTest : public UsbDeviceTest,
                            public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(UsbDeviceLayoutTest, InitReadsTheDeviceAndSelectsItsConfiguration) {
    const LayoutCase& c = GetParam();
    vdev::DeviceConfig config;
    config.withMidi = c.midi;
    config.withFirmwareUpdate = c.firmware;
    config.startInUpdateMode = c.updateMode;
    config.bcdDevice = 0x0213;
    Plug(config);

    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    EXPECT_NE(Inside().configHandle, nullptr);
    EXPECT_EQ(Inside().pipeCount, c.pipeCount);
    EXPECT_EQ(Usb().HasMidiPipes(), c.hasMidi);
    EXPECT_EQ(Usb().GetFirmwareInterface(), c.firmwareInterface);
    EXPECT_EQ(Usb().IsFirmwareUpdateMode(), c.updateMode);
    // In update mode no clock source is found; the other layouts must have one.
    EXPECT_EQ(Inside().clockSource != nullptr, !c.updateMode);
    if (c.hasMidi) {
        EXPECT_EQ(Inside().bulkOutMaxPacket, vdev::kBulkMaxPacketBytes);
        EXPECT_EQ(Inside().bulkInMaxPacket, vdev::kBulkMaxPacketBytes);
    }

    LONG vendor = 0, product = 0, release = 0;
    ASSERT_TRUE(Usb().GetDeviceIds(&vendor, &product, &release));
    EXPECT_EQ(vendor, 0x3123);
    EXPECT_EQ(product, 0x0A01);
    EXPECT_EQ(release, 0x0213);
    // One null output pointer is enough to make the whole call fail.
    EXPECT_FALSE(Usb().GetDeviceIds(&vendor, nullptr, &release));
}

INSTANTIATE_TEST_SUITE_P(Layouts, UsbDeviceLayoutTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "no MIDI" becomes "no_MIDI".
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST_F(UsbDeviceTest, AlternateSettingsLeaveOnePipePerInterface) {
    Plug();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    // Capture is selected before playback, which shows that the table follows the interface order
    // and not the order of the calls.
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kCaptureInterface, 1), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kPlaybackInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(Device().AlternateSetting(vdev::kPlaybackInterface), 1);
    EXPECT_EQ(Device().AlternateSetting(vdev::kCaptureInterface), 1);

    // Interfaces in order: playback, capture, then the first MIDI pipe.
    ASSERT_EQ(Inside().pipeCount, 3u);
    EXPECT_EQ(Inside().pipeTable[0]->EndpointAddress, vdev::kPlaybackEndpoint);
    EXPECT_EQ(Inside().pipeTable[0]->PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(Inside().pipeTable[1]->EndpointAddress, vdev::kCaptureEndpoint);
    EXPECT_EQ(Inside().pipeTable[2]->PipeType, UsbdPipeTypeBulk);
    // The MIDI pipes found at configuration stay.
    EXPECT_TRUE(Usb().HasMidiPipes());

    // Setting 0 has no pipe, so the playback entry disappears and capture moves up from index 1 to
    // 0. An index into the table holds only until the next selection.
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kPlaybackInterface, 0), STATUS_SUCCESS);
    ASSERT_EQ(Inside().pipeCount, 2u);
    EXPECT_EQ(Inside().pipeTable[0]->EndpointAddress, vdev::kCaptureEndpoint);

    // The interface has no setting 7.
    EXPECT_EQ(Usb().SelectAlternateSetting(vdev::kPlaybackInterface, 7), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbDeviceTest, AFailedAlternateSettingLeavesTheInterfaceWithoutPipes) {
    Plug();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kCaptureInterface, 1), STATUS_SUCCESS);
    // The fault is set up after one selection has succeeded, so a capture pipe is in the table and
    // the failure has something to remove.
    Port().FailRequests(SetupMatch({}, USB_REQUEST_SET_INTERFACE, {}, vdev::kCaptureInterface),
                        USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(NT_SUCCESS(Usb().SelectAlternateSetting(vdev::kCaptureInterface, 1)));
    // The other interfaces may keep their pipes, so the check looks for the capture address and
    // does not expect an empty table.
    for (ULONG i = 0; i < Inside().pipeCount; ++i)
        EXPECT_NE(Inside().pipeTable[i]->EndpointAddress, vdev::kCaptureEndpoint);
}

TEST_F(UsbDeviceTest, OnlyTheFirstThirtyPipesAreRecorded) {
    // Thirty interrupt endpoints, then an interface with the bulk pair.
    ConfigurationBuilder builder;
    builder.Interface(0, 0, 30);
    // Endpoint number 0 belongs to the control pipe, which leaves 15 numbers in two directions: 30
    // endpoints, exactly enough to fill the table.
    for (UCHAR n = 1; n <= 15; ++n)
        builder.Endpoint(n, kInterrupt, 8).Endpoint(0x80 | n, kInterrupt, 8);
    // The bulk pair would be pipes 31 and 32, so it is not recorded and the driver finds no MIDI.
    builder.Interface(1, 0, 2).Endpoint(0x01, kBulk, 512).Endpoint(0x81, kBulk, 512);
    Plug(RawDevice(builder.Build()));

    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    EXPECT_EQ(Inside().pipeCount, 30u);
    EXPECT_FALSE(Usb().HasMidiPipes());
}

TEST_F(UsbDeviceTest, BulkEndpointAddress0x80IsNotTheMidiInPipe) {
    ConfigurationBuilder builder;
    // Address 0x80 has the IN bit set but endpoint number 0. It is still counted as a pipe, but
    // not taken as the bulk IN pipe.
    builder.Interface(0, 0, 1).Endpoint(0x80, kBulk, 512);
    Plug(RawDevice(builder.Build()));

    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    EXPECT_EQ(Inside().pipeCount, 1u);
    EXPECT_EQ(Inside().bulkInPipe, nullptr);
    EXPECT_EQ(Inside().bulkOutPipe, nullptr);
    EXPECT_FALSE(Usb().HasMidiPipes());
}

TEST_F(UsbDeviceTest, ALaterBulkPipeOfTheSameKindReplacesAnEarlierOne) {
    ConfigurationBuilder builder;
    // The packet sizes tell the pairs apart: 64 would mean the first pair was kept, while 512 and
    // 256 belong to the second.
    builder.Interface(0, 0, 2).Endpoint(0x01, kBulk, 64).Endpoint(0x81, kBulk, 64);
    builder.Interface(1, 0, 2).Endpoint(0x02, kBulk, 512).Endpoint(0x82, kBulk, 256);
    Plug(RawDevice(builder.Build()));

    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    EXPECT_EQ(Inside().bulkOutMaxPacket, 512u);
    EXPECT_EQ(Inside().bulkInMaxPacket, 256u);
}

// The match picks the read that is disturbed, and faults says how many of its replies are spoiled
// before good ones return.
struct RetryCase {
    const char* name;
    sim::UsbRequestMatch match;
    uint32_t faults;
    bool truncate; // else the type byte is corrupted
    NTSTATUS expected;
};

class UsbDeviceRetryTest : public UsbDeviceTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(UsbDeviceRetryTest, DescriptorReadsAreTriedThreeTimes) {
    const RetryCase& c = GetParam();
    Plug();
    // Five bytes are too few for the 18-byte device descriptor and for the 9-byte configuration
    // header. The other kind of fault hits byte 1, which holds the descriptor type.
    if (c.truncate)
        Port().TruncateReplies(c.match, 5, c.faults);
    else
        Port().CorruptReplies(c.match, 1, 0x05, c.faults);
    // The count is taken as a difference, so descriptor requests made before Init do not matter.
    const uint64_t before = Port().UrbsSeen(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);

    EXPECT_EQ(Usb().Init(), c.expected);
    // Two faults give 3 + 2 = 5 reads. Three faults on the device descriptor end Init after 3
    // reads; on the configuration header they end it after 1 + 3 = 4.
    const uint64_t reads = Port().UrbsSeen(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) - before;
    // Device descriptor, configuration header, whole configuration, plus the retries.
    if (c.expected == STATUS_SUCCESS)
        EXPECT_EQ(reads, 3 + c.faults);
    else
        EXPECT_EQ(reads, c.match.wValue == kDeviceDescriptorReads.wValue ? 3u : 4u);
}

// Two spoiled replies are overcome by the third try, and three use up the tries. The configuration
// faults all fall on the header read, which comes before the whole read and matches the same
// request.
const RetryCase kRetries[] = {
    {"ShortDeviceDescriptorTwice", kDeviceDescriptorReads, 2, true, STATUS_SUCCESS},
    {"ShortDeviceDescriptorThrice", kDeviceDescriptorReads, 3, true, STATUS_DEVICE_DATA_ERROR},
    {"WrongTypeDeviceDescriptorThrice", kDeviceDescriptorReads, 3, false, STATUS_DEVICE_DATA_ERROR},
    {"WrongTypeConfigurationTwice", kConfigurationReads, 2, false, STATUS_SUCCESS},
    {"ShortConfigurationHeaderThrice", kConfigurationReads, 3, true, STATUS_DEVICE_DATA_ERROR},
};

INSTANTIATE_TEST_SUITE_P(Faults, UsbDeviceRetryTest, ::testing::ValuesIn(kRetries),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDeviceTest, AFailingDescriptorRequestReturnsItsStatus) {
    Plug();
    // Three failures cover all the tries. The status of the request itself comes back, unlike a
    // short or mistyped answer, which gives STATUS_DEVICE_DATA_ERROR.
    Port().FailRequests(kDeviceDescriptorReads, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 3);
    EXPECT_EQ(Usb().Init(), STATUS_UNSUCCESSFUL);
}

struct HostileCase {
    const char* name;
    std::vector<uint8_t> configuration;
    NTSTATUS expected;
};

// Bytes 2 and 3 are wTotalLength, low byte first. Only the claim changes; the vector keeps its
// real size, so the two can disagree.
std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> bytes, uint16_t total) {
    bytes[2] = uint8_t(total);
    bytes[3] = uint8_t(total >> 8);
    return bytes;
}

std::vector<HostileCase> HostileCases() {
    // The offsets below rest on this layout: header at 0, interface 0 at 9, clock source at 18,
    // interface 1 at 26, endpoint at 35, 42 bytes in all.
    const auto good = ConfigurationBuilder()
                          .Interface(0, 0, 0, 0x01, 0x01)
                          .Raw({8, 0x24, 0x0A, 0x09, 0x03, 0x07, 0x00, 0x00})
                          .Interface(1, 0, 1)
                          .Endpoint(0x81, kBulk, 512)
                          .Build();
    // A walk that steps by each descriptor's length would stand still on a length of zero.
    auto zeroLength = good;
    zeroLength[9 + 9] = 0; // the clock source descriptor
    // Interface 1 starts at 26, so its claimed end is 66 in a configuration of 42 bytes.
    auto interfacePastTheEnd = good;
    interfacePastTheEnd[9 + 9 + 8] = 40; // interface 1 claims 40 bytes
    // The endpoint is the last 7 bytes. From 35 its claimed end is 75, but the interface before it
    // is intact, so the walk over interfaces still succeeds.
    auto endpointPastTheEnd = good;
    endpointPastTheEnd[good.size() - 7] = 40;
    // Byte 4 is bNumInterfaces. The interface descriptors themselves are still there.
    auto noInterfaces = good;
    noInterfaces[4] = 0;
    // Of the changed totals, 8 is less than the header itself, 42 + 16 = 58 is more than the
    // device sends, and 9 + 9 + 8 = 26 ends just before interface 1, so that interface is missing
    // from the copy.
    return {
        {"ZeroLengthDescriptor", zeroLength, STATUS_INSUFFICIENT_RESOURCES},
        {"InterfaceRunningPastTheEnd", interfacePastTheEnd, STATUS_INSUFFICIENT_RESOURCES},
        // Both interfaces are found; the bus refuses the configuration.
        {"EndpointRunningPastTheEnd", endpointPastTheEnd, STATUS_INVALID_PARAMETER},
        {"TotalLengthBelowNine", WithTotalLength(good, 8), STATUS_DEVICE_DATA_ERROR},
        {"TotalLengthLongerThanTheAnswer", WithTotalLength(good, uint16_t(good.size() + 16)),
         STATUS_DEVICE_DATA_ERROR},
        {"TotalLengthCuttingAnInterface", WithTotalLength(good, 9 + 9 + 8),
         STATUS_INSUFFICIENT_RESOURCES},
        {"NoInterfaces", noInterfaces, STATUS_INSUFFICIENT_RESOURCES},
    };
}

class UsbDeviceHostileTest : public UsbDeviceTest,
                             public ::testing::WithParamInterface<HostileCase> {};

TEST_P(UsbDeviceHostileTest, IsRefusedWithoutReadingPastTheCopy) {
    Plug(RawDevice(GetParam().configuration));
    EXPECT_EQ(Usb().Init(), GetParam().expected);
    // The table must stay empty even in the case where the interfaces were found and the bus then
    // refused the configuration.
    EXPECT_EQ(Inside().pipeCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, UsbDeviceHostileTest, ::testing::ValuesIn(HostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The header read and the whole read get different wTotalLength answers: the
// copy is refused, so no walk runs past the bytes read.
TEST_F(UsbDeviceTest, AnAnswerThatChangesBetweenTheTwoReadsIsRefused) {
    Plug();
    const size_t length = vdevtest::ConfigurationDescriptor(Device()).size();
    // The totals are the largest possible value, one beyond the real end, one byte short of it,
    // and a bare header.
    for (size_t total : {size_t(0xFFFF), length + 64, length - 1, size_t(9)}) {
        SCOPED_TRACE(total);
        PlugAgain();
        // The second argument is the first read to be changed, counted over all reads so far.
        // Adding 1 lets the header read through untouched, so the driver sizes its copy from the
        // true length.
        Hostile().MutateConfiguration(vdev::mutate::TotalLength(uint16_t(total)),
                                      Hostile().ConfigurationReads() + 1);
        EXPECT_EQ(Usb().Init(), STATUS_DEVICE_DATA_ERROR);
        // The refused copy must not stay behind in the driver object, where later code could walk
        // it.
        EXPECT_EQ(Inside().configDescriptor, nullptr);
        EXPECT_EQ(Inside().pipeCount, 0u);
    }
}

// Every mutation of the hostile-device library, on every read the driver
// makes and on the second read only: a status, never a read past the copy
// (the special pool and the sanitizers would catch one), nothing left behind.
TEST_F(UsbDeviceTest, EveryDescriptorMutationIsSurvived) {
    Plug();
    const size_t length = vdevtest::ConfigurationDescriptor(Device()).size();
    // The mutations are built for the real descriptor length, so that length is measured on the
    // plugged device first.
    for (const vdev::DescriptorMutation& mutation : vdev::mutate::All(length))
        for (unsigned laterRead : {0u, 1u}) {
            SCOPED_TRACE(mutation.name + (laterRead ? ", second read" : ""));
            PlugAgain();
            // With 0 the header read is already changed; with 1 the header is good and the whole
            // read is not.
            Hostile().MutateConfiguration(mutation, Hostile().ConfigurationReads() + laterRead);
            const NTSTATUS status = Usb().Init();
            // Success is accepted too, since some changes may still leave a usable configuration.
            // What must hold is that a failed Init records no pipes.
            if (!NT_SUCCESS(status)) {
                EXPECT_EQ(Inside().pipeCount, 0u);
            }
        }
}

TEST_F(UsbDeviceTest, ConfigurationWithoutClockSourceSendsNoClockRequest) {
    ConfigurationBuilder builder;
    // Interface 0 is an audio control interface with no class descriptors after it, so there is no
    // clock source to find. The rest forms a valid streaming interface, and Init succeeds.
    builder.Interface(0, 0, 0, 0x01, 0x01)
        .Interface(1, 0, 0)
        .Interface(1, 1, 1)
        .Endpoint(0x01, kIsochronousAsync, 200);
    Plug(RawDevice(builder.Build()));
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    EXPECT_EQ(Inside().clockSource, nullptr);

    // Clearing the log drops the traffic of Init, so that an empty log proves the three calls sent
    // nothing.
    Wire().Clear();
    ULONG rate = 0;
    EXPECT_EQ(Usb().GetSampleRateCur(&rate), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Usb().SetSampleRateCur(48000), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Usb().GetSampleRateRange(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(Wire().Log().empty());
    EXPECT_EQ(rate, 0u);
}

// The class requests the device received, in order.
std::vector<WireTap::ControlTransfer> ClassRequests(const WireTap& wire) {
    std::vector<WireTap::ControlTransfer> requests;
    // Bits 5 and 6 of bmRequestType give the kind of request: 0x21 and 0xA1 masked with 0x60 give
    // 0x20, class, while a standard 0x80 gives 0 and is skipped.
    for (const auto& t : wire.Log())
        if ((t.setup.bmRequestType & 0x60) == 0x20)
            requests.push_back(t);
    return requests;
}

void ExpectRequest(const WireTap::ControlTransfer& t, vdev::SetupPacket setup,
                   std::vector<uint8_t> data) {
    // The fields are compared one by one, so a failure names the field that differs.
    EXPECT_EQ(t.setup.bmRequestType, setup.bmRequestType);
    EXPECT_EQ(t.setup.bRequest, setup.bRequest);
    EXPECT_EQ(t.setup.wValue, setup.wValue);
    EXPECT_EQ(t.setup.wIndex, setup.wIndex);
    EXPECT_EQ(t.setup.wLength, setup.wLength);
    EXPECT_EQ(t.data, data);
}

TEST_F(UsbDeviceTest, SampleRateRequestsReachTheClockSource) {
    Plug();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    Wire().Clear();
    // A class request puts the entity's ID in the high byte of wIndex and the interface number,
    // here 0, in the low byte.
    const USHORT clock = vdev::kClockSourceId << 8;

    ASSERT_EQ(Usb().SetSampleRateCur(192000), STATUS_SUCCESS);
    EXPECT_EQ(Device().SampleRate(), 192000u);
    ULONG rate = 0;
    ASSERT_EQ(Usb().GetSampleRateCur(&rate), STATUS_SUCCESS);
    EXPECT_EQ(rate, 192000u);
    EXPECT_EQ(Usb().GetSampleRateRange(), STATUS_SUCCESS);

    const auto requests = ClassRequests(Wire());
    ASSERT_EQ(requests.size(), 3u);
    // 192000 is 0x0002EE00 and goes out low byte first as 00 EE 02 00. Setting and reading the
    // rate differ only in the direction bit, 0x21 against 0xA1.
    ExpectRequest(requests[0], {0x21, 1, 0x0100, clock, 4}, {0x00, 0xEE, 0x02, 0x00});
    ExpectRequest(requests[1], {0xA1, 1, 0x0100, clock, 4}, {0x00, 0xEE, 0x02, 0x00});
    EXPECT_EQ(requests[2].setup.bRequest, 2);
    // The driver asks for up to 256 bytes of ranges. The data is not compared here, just the
    // request and its size.
    EXPECT_EQ(requests[2].setup.wLength, 256);

    // A rate the clock refuses is a device data error; the rate stays.
    EXPECT_EQ(Usb().SetSampleRateCur(32000), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Device().SampleRate(), 192000u);
    // This fails reads of the current rate. The caller must get a device data error and not the
    // STATUS_UNSUCCESSFUL set here.
    Port().FailRequests(SetupMatch(0xA1, 1), USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    // The variable still holds 192000 from before; zeroing it lets the last check show that a
    // failed read writes nothing.
    rate = 0;
    EXPECT_EQ(Usb().GetSampleRateCur(&rate), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(rate, 0u);
}

// Selector and value are the driver's arguments; the other fields are the state expected in the
// device afterwards, with channel as an index from 0.
struct FeatureCase {
    ULONG selector;
    LONG value;
    UCHAR unit;
    int channel;
    int16_t volume; // 1/256 dB
    bool muted;
};

TEST_F(UsbDeviceTest, FeatureControlsSetVolumeAndMute) {
    Plug();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    // Selectors 1 to 4 address unit 0x0A and 5 to 8 unit 0x0B; in each group two volumes come
    // first, then two mutes. A volume value is an attenuation in whole dB: 20 becomes -20 * 256 =
    // -5120, which is 0xEC00. The mute rows expect the volume set by earlier rows, so the order of
    // the table matters.
    const FeatureCase cases[] = {
        {1, 20, 0x0A, 0, int16_t(0xEC00), false}, {2, 3, 0x0A, 1, int16_t(0xFD00), false},
        {3, 1, 0x0A, 0, int16_t(0xEC00), true},   {4, 1, 0x0A, 1, int16_t(0xFD00), true},
        {5, 64, 0x0B, 0, int16_t(0xC000), false}, {6, 0, 0x0B, 1, 0, false},
        {7, 1, 0x0B, 0, int16_t(0xC000), true},   {8, 0, 0x0B, 1, 0, false},
    };
    Wire().Clear();
    ASSERT_EQ(Usb().SetFeatureControl(1, 20), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SetFeatureControl(8, 0), STATUS_SUCCESS);
    const auto requests = ClassRequests(Wire());
    ASSERT_EQ(requests.size(), 2u);
    // The high byte of wValue is the control, 2 for volume and 1 for mute, and the low byte is the
    // channel counted from 1. So 0x0201 is the volume of the channel that the device state holds
    // at index 0. Volume takes two bytes, low byte first, and mute takes one.
    ExpectRequest(requests[0], {0x21, 1, 0x0201, 0x0A00, 2}, {0x00, 0xEC});
    ExpectRequest(requests[1], {0x21, 1, 0x0102, 0x0B00, 1}, {0x00});

    for (const FeatureCase& c : cases) {
        EXPECT_EQ(Usb().SetFeatureControl(c.selector, c.value), STATUS_SUCCESS);
        const vdev::FeatureUnitState state = Device().FeatureUnitSettings(c.unit);
        EXPECT_EQ(state.volume[c.channel], c.volume) << "selector " << c.selector;
        EXPECT_EQ(state.muted[c.channel], c.muted) << "selector " << c.selector;
    }
    Wire().Clear();
    // Selectors outside 1 to 8 are ignored with a success status, so success alone does not mean
    // that a request was sent.
    EXPECT_EQ(Usb().SetFeatureControl(0, 5), STATUS_SUCCESS);
    EXPECT_EQ(Usb().SetFeatureControl(9, 5), STATUS_SUCCESS);
    EXPECT_TRUE(Wire().Log().empty());
}

TEST_F(UsbDeviceTest, ResetPipeClearsTheEndpoint) {
    Plug();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kCaptureInterface, 1), STATUS_SUCCESS);
    EXPECT_EQ(Usb().ResetPipe(nullptr), STATUS_INVALID_PARAMETER);
    // Playback is still at setting 0, so the capture pipe is the first entry of the table.
    EXPECT_EQ(Usb().ResetPipe(Inside().pipeTable[0]->PipeHandle), STATUS_SUCCESS);
    // A count of one also shows that the call with a null handle sent no request.
    EXPECT_EQ(Port().UrbsSeen(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL), 1u);
}

TEST_F(UsbDeviceTest, AllocationFailuresAreReportedAndLeaveNothingBehind) {
    Plug();
    // Each allocation of Init failing in turn, until Init needs no more.
    bool succeeded = false;
    // The bound of 40 keeps the loop finite if Init kept failing; the check after the loop tells
    // that case from a real success.
    for (ULONG n = 1; n <= 40 && !succeeded; ++n) {
        Verifier().FailNthAllocation(n);
        const NTSTATUS status = Usb().Init();
        // An injected failure that Init did not reach would still be pending, so it is cleared
        // before PlugAgain makes allocations of its own.
        Verifier().ClearAllocationFailures();
        succeeded = NT_SUCCESS(status);
        if (!succeeded) {
            EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES) << "allocation " << n;
            // A failed Init is not tried again on the same object. Replugging deletes it, so
            // memory it lost would be left for the leak check at teardown.
            PlugAgain();
        }
    }
    EXPECT_TRUE(succeeded);
}

// DFU requests of the firmware-update interface.
constexpr UCHAR kDfuDetach = 0, kDfuDnload = 1, kDfuUpload = 2, kDfuGetStatus = 3;
constexpr UCHAR kClassOut = 0x21, kClassIn = 0xA1;

TEST_F(UsbDeviceTest, AFirmwareImageDownloadedIsUploadedBack) {
    std::vector<uint8_t> image(200);
    // The bytes vary with their position, so blocks that were swapped or repeated would not
    // compare equal.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + 3);
    const USHORT blockBytes = vdev::FirmwareUpdate::kTransferSize;

    vdev::DeviceConfig config;
    config.startInUpdateMode = true;
    Plug(config);
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_TRUE(Usb().IsFirmwareUpdateMode());
    const USHORT fw = USHORT(Usb().GetFirmwareInterface());

    // The lambdas return nothing because the ASSERT macros need a void function. In the six-byte
    // DFU answer, byte 0 is the status and byte 4 the state.
    auto getStatus = [&](UCHAR(&status)[6]) {
        USHORT got = 0;
        ASSERT_EQ(Usb().SendClassRequest(kClassIn, kDfuGetStatus, 0, fw, status, 6, &got),
                  STATUS_SUCCESS);
        ASSERT_EQ(got, 6);
        // The six bytes are what the device's state machine holds.
        EXPECT_EQ(status[0], UCHAR(Device().Firmware().Status()));
        EXPECT_EQ(status[4], UCHAR(Device().Firmware().State()));
    };
    // The device moves on through its states as its status is asked for, so each poll is also what
    // drives it. Four polls are the limit, after which the assertion fails instead of waiting
    // forever.
    auto pollUntil = [&](vdev::DfuState wanted) {
        UCHAR status[6] = {};
        for (int poll = 0; poll < 4 && Device().Firmware().State() != wanted; ++poll)
            getStatus(status);
        ASSERT_EQ(Device().Firmware().State(), wanted);
    };

    // The block number is declared outside the loop because the closing request needs the number
    // after the last data block.
    USHORT block = 0;
    for (size_t offset = 0; offset < image.size(); offset += blockBytes, ++block) {
        // The last block is shortened to what remains of the image.
        const USHORT length = USHORT(std::min<size_t>(blockBytes, image.size() - offset));
        ASSERT_EQ(Usb().SendClassRequest(kClassOut, kDfuDnload, block, fw, &image[offset], length),
                  STATUS_SUCCESS);
        pollUntil(vdev::DfuState::DnloadIdle);
    }
    // A download of zero bytes tells the device that the image is complete, and the device then
    // goes on to manifest it.
    ASSERT_EQ(Usb().SendClassRequest(kClassOut, kDfuDnload, block, fw, nullptr, 0), STATUS_SUCCESS);
    pollUntil(vdev::DfuState::ManifestWaitReset);

    // The new firmware runs after the reset; a detach and another reset bring
    // the update mode back to read the flash.
    PlugAgain();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_FALSE(Usb().IsFirmwareUpdateMode());
    // For a detach, wValue is a timeout in milliseconds, not a block number.
    ASSERT_EQ(Usb().SendClassRequest(kClassOut, kDfuDetach, 1000,
                                     USHORT(Usb().GetFirmwareInterface()), nullptr, 0),
              STATUS_SUCCESS);
    PlugAgain();
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_TRUE(Usb().IsFirmwareUpdateMode());

    std::vector<uint8_t> uploaded;
    // Block numbers start at 0 again for the upload.
    for (block = 0;; ++block) {
        UCHAR data[vdev::FirmwareUpdate::kTransferSize] = {};
        USHORT got = 0;
        // In update mode the firmware interface is number 0, so wIndex is given directly.
        ASSERT_EQ(Usb().SendClassRequest(kClassIn, kDfuUpload, block, 0, data, blockBytes, &got),
                  STATUS_SUCCESS);
        uploaded.insert(uploaded.end(), data, data + got);
        // An answer shorter than a full block ends the upload. An image that fills its last block
        // exactly would end with an empty answer, which this check covers too.
        if (got < blockBytes)
            break;
    }
    EXPECT_EQ(uploaded, image);
}

// Two isochronous transfers kept in flight from their completion routine, as
// the streaming engine keeps them: capture records every packet length,
// playback sends the same packets of frames again and again.
class IsoStream {
public:
    // One packet goes out per microframe of 125 microseconds, so a transfer of 80 packets lasts 10
    // ms.
    static constexpr ULONG kPackets = 80;

    // Capture with 1024 bytes of room a packet, or playback of `frame` repeated.
    IsoStream(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, ULONG transfers)
        : IsoStream(lower, pipe, transfers, true, 1024, {}) {}
    IsoStream(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, ULONG transfers, ULONG packetBytes,
              std::vector<uint8_t> frame)
        : IsoStream(lower, pipe, transfers, false, packetBytes, std::move(frame)) {}

    // Destroy the stream only once Done() is true: until then the stack below still uses the IRPs,
    // URBs and buffers freed here.
    ~IsoStream() {
        for (Transfer& t : transfers_) {
            IoFreeIrp(t.irp);
            ExFreePool(t.urb);
            ExFreePool(t.buffer);
        }
    }
    // Each of the two transfers retires once, either on a failure or when no resubmissions are
    // left.
    bool Done() const { return retired_ == 2; }
    const std::vector<ULONG>& Lengths() const { return lengths_; }

private:
    // The completion routine gets the address of a Transfer and finds the stream through owner, so
    // the stream must stay where it was constructed.
    struct Transfer {
        IsoStream* owner;
        PIRP irp;
        PURB urb;
        PUCHAR buffer;
    };

    // The count covers resubmissions only. The first two submissions come on top, so a stream that
    // runs to its end completes transfers + 2.
    IsoStream(PDEVICE_OBJECT lower, USBD_PIPE_HANDLE pipe, ULONG transfers, bool in,
              ULONG packetBytes, std::vector<uint8_t> frame)
        : lower_(lower), pipe_(pipe), in_(in), packetBytes_(packetBytes), remaining_(transfers) {
        for (Transfer& t : transfers_) {
            t.owner = this;
            // One stack location more than the lower device needs leaves one to spare.
            t.irp = IoAllocateIrp(CCHAR(lower->StackSize + 1), FALSE);
            t.urb = static_cast<PURB>(
                ExAllocatePoolWithTag(NonPagedPool, GET_ISO_URB_SIZE(kPackets), POOL_TAG_DRIVER));
            t.buffer = static_cast<PUCHAR>(
                ExAllocatePoolWithTag(NonPagedPool, kPackets * packetBytes, POOL_TAG_DRIVER));
            // Playback repeats the frame through the whole buffer, so a packet size that is a
            // multiple of the frame size starts each packet on a frame boundary. Capture passes an
            // empty frame and gets zeros.
            for (ULONG i = 0; i < kPackets * packetBytes; ++i)
                t.buffer[i] = frame.empty() ? 0 : frame[i % frame.size()];
        }
        // Both transfers are fully set up before the first is sent, because a completion can come
        // as soon as one is out.
        for (Transfer& t : transfers_)
            Submit(t);
    }

    void Submit(Transfer& t) {
        // The bus writes status and packet lengths into the URB, so it is rebuilt from scratch for
        // each trip.
        RtlZeroMemory(t.urb, GET_ISO_URB_SIZE(kPackets));
        auto& iso = t.urb->UrbIsochronousTransfer;
        iso.Hdr.Length = USHORT(GET_ISO_URB_SIZE(kPackets));
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe_;
        // With the ASAP flag the bus driver picks the start frame, so a resubmitted transfer can
        // follow the one still in flight without any frame numbers here.
        iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP |
                            (in_ ? USBD_TRANSFER_DIRECTION_IN : USBD_SHORT_TRANSFER_OK);
        iso.TransferBuffer = t.buffer;
        iso.TransferBufferLength = kPackets * packetBytes_;
        iso.NumberOfPackets = kPackets;
        PUSBD_ISO_PACKET_DESCRIPTOR packets = iso.IsoPacket;
        // Packets sit at fixed distances, so with 48-byte packets the third starts at 96. On
        // capture the length is the room offered, and completion replaces it with the bytes
        // received.
        for (ULONG i = 0; i < kPackets; ++i) {
            packets[i].Offset = i * packetBytes_;
            packets[i].Length = packetBytes_;
        }
        // The stack location does not survive a completed trip, so it is filled in again for each
        // submission.
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(t.irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = t.urb;
        // The three TRUE values ask for the routine on success, on error and on cancellation, so a
        // failed transfer is retired as well.
        IoSetCompletionRoutine(t.irp, OnComplete, &t, TRUE, TRUE, TRUE);
        IoCallDriver(lower_, t.irp);
    }

    static NTSTATUS OnComplete(PDEVICE_OBJECT, PIRP irp, PVOID context) {
        auto& t = *static_cast<Transfer*>(context);
        IsoStream& stream = *t.owner;
        const auto& iso = t.urb->UrbIsochronousTransfer;
        const bool ok = NT_SUCCESS(irp->IoStatus.Status);
        // Lengths are appended in packet order, transfer after transfer. A failed transfer adds
        // none.
        if (ok && stream.in_) {
            const USBD_ISO_PACKET_DESCRIPTOR* packets = iso.IsoPacket;
            for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
                stream.lengths_.push_back(packets[i].Length);
        }
        // The count goes down before the transfer is sent again, since its next completion reads
        // the same counter.
        if (ok && stream.remaining_ > 0) {
            --stream.remaining_;
            stream.Submit(t);
        } else {
            ++stream.retired_;
        }
        // This status keeps the IRP with the stream. The I/O manager must not finish an IRP that
        // may already be on its way again and that the destructor frees.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    PDEVICE_OBJECT lower_;
    USBD_PIPE_HANDLE pipe_;
    bool in_;
    ULONG packetBytes_;
    ULONG remaining_;
    ULONG retired_ = 0;
    Transfer transfers_[2];
    std::vector<ULONG> lengths_;
};

// One frame of two 32-bit little-endian samples.
std::vector<uint8_t> Frame(int32_t left, int32_t right) {
    std::vector<uint8_t> bytes;
    // The low byte comes first, so 0x40000000 becomes 00 00 00 40. The cast to unsigned keeps the
    // shift well defined for negative samples.
    for (int32_t sample : {left, right})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(uint8_t(uint32_t(sample) >> shift));
    return bytes;
}

TEST_F(UsbDeviceTest, OutputAttenuationActsOnWhatTheDevicePlays) {
    Plug(); // 48 kHz: 6 frames a microframe
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kPlaybackInterface, 1), STATUS_SUCCESS);
    // Capture is still at setting 0, so the playback pipe comes first in the table.
    ASSERT_EQ(Inside().pipeTable[0]->EndpointAddress, vdev::kPlaybackEndpoint);
    ASSERT_EQ(Usb().SetFeatureControl(1, 20), STATUS_SUCCESS);

    constexpr int32_t kHalfScale = 0x40000000;
    {
        // Six frames of 8 bytes make the 48 bytes of a packet.
        IsoStream stream(Lower(), Inside().pipeTable[0]->PipeHandle, 20, 48,
                         Frame(kHalfScale, kHalfScale));
        // Simulated time passes while the clock runs, so the loop has to advance it for the
        // transfers to complete.
        while (!stream.Done())
            Clock().RunFor(10 * sim::kMillisecond);
    }
    ASSERT_GT(Device().Outputs().FramesPlayed(), 0u);
    // An attenuation of 20 dB is a factor of 10 in amplitude: 1073741824 becomes about 107374182,
    // with 2 allowed for rounding. Selector 1 acts on the first channel alone, so the second must
    // keep its full level.
    EXPECT_NEAR(double(Device().Outputs().Peak(0)), kHalfScale / 10.0, 2.0); // -20 dB
    EXPECT_EQ(Device().Outputs().Peak(1), uint32_t(kHalfScale));
}

// A frame is 8 bytes, so 48 bytes are 6 frames and 56 are 7. The share says what part of all
// packets has the second size.
struct ClockCase {
    uint32_t rate;
    double driftPpm;
    ULONG usualBytes;
    ULONG otherBytes;
    double otherShare; // of the packets
};

class UsbDeviceClockTest : public UsbDeviceTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(UsbDeviceClockTest, CapturePacketsCarryTheFramesOfTheDeviceClock) {
    const ClockCase& c = GetParam();
    vdev::DeviceConfig config;
    config.initialSampleRate = c.rate;
    config.clockDriftPpm = c.driftPpm;
    Plug(config);
    ASSERT_EQ(Usb().Init(), STATUS_SUCCESS);
    ASSERT_EQ(Usb().SelectAlternateSetting(vdev::kCaptureInterface, 1), STATUS_SUCCESS);
    ASSERT_EQ(Inside().pipeTable[0]->EndpointAddress, vdev::kCaptureEndpoint);

    // At 10 ms a transfer, 200 of them give enough packets for even the rare size to be counted.
    constexpr ULONG kTransfers = 200; // two seconds
    {
        IsoStream stream(Lower(), Inside().pipeTable[0]->PipeHandle, kTransfers);
        while (!stream.Done())
            Clock().RunFor(10 * sim::kMillisecond);
        size_t usual = 0, other = 0;
        for (ULONG length : stream.Lengths()) {
            // Each comparison adds 0 or 1. The 192 kHz case gives 0 as its second size, so an
            // empty packet would count as other and break the expected share of zero.
            usual += length == c.usualBytes;
            other += length == c.otherBytes;
        }
        const size_t packets = stream.Lengths().size();
        // 202 transfers of 80 packets make 16160. A lower number would mean that a transfer failed
        // and left its lengths out.
        ASSERT_EQ(packets, (kTransfers + 2) * IsoStream::kPackets);
        // No packet may have a third size.
        EXPECT_EQ(usual + other, packets);
        // At 48 kHz with drift this expects 0.0006 * 16160, about 9.7 long packets; at 44.1 kHz it
        // expects 0.5125 * 16160 = 8282. One packet of difference is allowed because the run can
        // start and end inside a cycle.
        EXPECT_NEAR(double(other), c.otherShare * double(packets), 1.0);
    }
    // Two transfers in flight must be enough to keep the pipe served: the device lost no frames
    // and no microframe passed without a request.
    EXPECT_EQ(Device().Counters().droppedFrames, 0u);
    EXPECT_EQ(Port().MissedMicroframes(vdev::kCaptureEndpoint), 0u);
}

// +100 ppm at 48 kHz: 6.0006 frames a microframe, one 7-frame packet in
// about 1667. 44.1 kHz: 5.5125 frames, 6-frame packets in that proportion.
const ClockCase kClocks[] = {
    {48000, 100.0, 48, 56, 0.0006},
    {44100, 0.0, 40, 48, 0.5125},
    {192000, 0.0, 192, 0, 0.0},
};

// The rate is the whole test name, and GoogleTest needs unique names, so a second case at the same
// rate would need a different naming scheme.
INSTANTIATE_TEST_SUITE_P(Rates, UsbDeviceClockTest, ::testing::ValuesIn(kClocks),
                         [](const auto& info) { return std::to_string(info.param.rate) + "Hz"; });

} // namespace
