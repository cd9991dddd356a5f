/*
 * Exercises the USBD helper routines on a hand-built configuration descriptor, without any device
 * or bus. The parsing tests search its bytes by interface criteria, by start position and by
 * descriptor type, then damage a copy to see where the walk stops. The other tests build a
 * select-configuration URB from interfaces found the same way and check its layout, its pool tag
 * and the empty list. Descriptors are found as pointers into the byte vector, so that vector has
 * to stay alive and unchanged while they are used.
 */
#include "platform/usb/DescriptorBuilder.h"

#include <usbdlib.h>

#include <sim/Kernel.h>

#include <gtest/gtest.h>

namespace {

// Audio-interface shaped: control interface with a class-specific descriptor,
// two streaming interfaces with an empty alternate setting 0, a MIDI interface.
std::vector<uint8_t> SampleConfiguration() {
    // Order matters to the tests. The configuration and first interface descriptors take 9 bytes
    // each, which puts the class-specific one at offset 18, and the MIDI interface's last endpoint
    // has to end the block.
    return usbtest::ConfigurationBuilder()
        .Interface(0, 0, 0, 0x01, 0x01, 0x20)
        .Raw({8, 0x24, 0x0A, 0x29, 0x03, 0x07, 0x00, 0x00})
        .Interface(1, 0, 0, 0x01, 0x02, 0x20)
        .Interface(1, 1, 1, 0x01, 0x02, 0x20)
        .Endpoint(0x01, 0x05, 392)
        .Interface(2, 0, 0, 0x01, 0x02, 0x20)
        .Interface(2, 1, 1, 0x01, 0x02, 0x20)
        .Endpoint(0x82, 0x05, 1024)
        .Interface(3, 0, 2, 0x01, 0x03, 0x00)
        .Endpoint(0x03, 0x02, 512)
        .Endpoint(0x84, 0x02, 512)
        .Build();
}

// Gives a view of the vector's own bytes, not a copy. The pointer is good only until the vector is
// resized or destroyed.
PUSB_CONFIGURATION_DESCRIPTOR AsConfiguration(std::vector<uint8_t>& bytes) {
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
}

TEST(UsbdParse, FindsInterfacesByEveryCriterion) {
    auto bytes = SampleConfiguration();
    auto* configuration = AsConfiguration(bytes);
    struct Case {
        // Here -1 means that the criterion is not looked at, whereas in the expected values it
        // means that nothing is found.
        LONG number, alternate, cls, subClass, protocol;
        int expectedNumber, expectedAlternate; // -1: not found
    };
    // When several descriptors fit, the first in the block wins. Interface 1 with any alternate
    // gives setting 0, and alternate 1 with any interface gives interface 1 before interface 2.
    // Class 0x01 with subclass 0x03 skips the audio interfaces and gives number 3.
    const Case cases[] = {
        {0, 0, -1, -1, -1, 0, 0},    {2, 1, -1, -1, -1, 2, 1},
        {1, -1, -1, -1, -1, 1, 0},   {-1, -1, 0x01, 0x03, -1, 3, 0},
        {-1, 1, -1, -1, -1, 1, 1},   {2, 2, -1, -1, -1, -1, -1},
        {4, -1, -1, -1, -1, -1, -1}, {-1, -1, 0xFE, 0x01, -1, -1, -1},
    };
    for (const auto& c : cases) {
        auto* found = USBD_ParseConfigurationDescriptorEx(
            configuration, configuration, c.number, c.alternate, c.cls, c.subClass, c.protocol);
        if (c.expectedNumber < 0) {
            EXPECT_EQ(found, nullptr) << c.number << "/" << c.alternate;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.number << "/" << c.alternate;
        EXPECT_EQ(found->bInterfaceNumber, c.expectedNumber);
        EXPECT_EQ(found->bAlternateSetting, c.expectedAlternate);
    }
}

TEST(UsbdParse, SearchStartsAtTheStartPosition) {
    auto bytes = SampleConfiguration();
    auto* configuration = AsConfiguration(bytes);
    auto* first =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, 1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    // Starting at `first` itself would find it again, so the search resumes bLength bytes further
    // on.
    auto* second = USBD_ParseConfigurationDescriptorEx(
        configuration, reinterpret_cast<PUCHAR>(first) + first->bLength, -1, 1, -1, -1, -1);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bInterfaceNumber, 2);
    // Only interface 3 with alternate setting 0 comes after the second match, so a third search
    // for alternate 1 runs to the end.
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(
            configuration, reinterpret_cast<PUCHAR>(second) + second->bLength, -1, 1, -1, -1, -1),
        nullptr);
}

TEST(UsbdParse, ParseDescriptorsFindsClassSpecificDescriptors) {
    auto bytes = SampleConfiguration();
    auto* found = USBD_ParseDescriptors(bytes.data(), ULONG(bytes.size()), bytes.data(), 0x24);
    ASSERT_NE(found, nullptr);
    // Byte 2 follows the length and the type. It must be the 0x0A given to Raw, which shows that
    // the pointer is at the start of that descriptor.
    EXPECT_EQ(reinterpret_cast<PUCHAR>(found)[2], 0x0A);
    EXPECT_EQ(reinterpret_cast<PUCHAR>(found) - bytes.data(), 18);
}

TEST(UsbdParse, StopsAtMalformedOrTruncatedDescriptors) {
    auto bytes = SampleConfiguration();
    // A zero-length descriptor ends the walk before the MIDI interface.
    auto broken = bytes;
    // Offset 18 is the length byte of the class-specific descriptor. With a length of 0 the walk
    // cannot move on, so it has to give up rather than loop for ever.
    broken[18] = 0;
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(AsConfiguration(broken), broken.data(), 3, -1, -1,
                                                  -1, -1),
              nullptr);
    // Nothing past wTotalLength is read, and a descriptor cut by it is not returned.
    auto cut = bytes;
    // An endpoint descriptor is 7 bytes long and the block ends with one, so this is the offset
    // where it begins.
    const size_t lastEndpoint = cut.size() - 7;
    // wTotalLength is stored low byte first in bytes 2 and 3. The new total keeps only 3 of the
    // last endpoint's 7 bytes.
    cut[2] = uint8_t(lastEndpoint + 3);
    cut[3] = 0;
    EXPECT_EQ(USBD_ParseDescriptors(cut.data(), ULONG(lastEndpoint + 3), cut.data() + lastEndpoint,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
    // The same bytes are found once the length passed in covers all 7, so the nullptr above came
    // from the cut and not from the contents. The shortened wTotalLength does not matter here,
    // because this routine goes by its argument.
    EXPECT_NE(USBD_ParseDescriptors(cut.data(), ULONG(lastEndpoint + 7), cut.data() + lastEndpoint,
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
}

// Supplies a simulated kernel for the pool allocations and gathers what its verifier reports, so a
// test can look for leaks or for their absence.
class UsbdConfigurationRequest : public ::testing::Test {
protected:
    void SetUp() override {
        kernel.Verifier().SetHandler([this](const sim::Violation& v) { violations.push_back(v); });
        bytes = SampleConfiguration();
        // Points into `bytes`, so it is set after the assignment above and `bytes` must not change
        // afterwards.
        configuration = AsConfiguration(bytes);
    }
    // Gives nullptr when nothing fits. In an interface list that would act as the terminator and
    // silently shorten the request.
    PUSB_INTERFACE_DESCRIPTOR Find(LONG number, LONG alternateSetting) {
        return USBD_ParseConfigurationDescriptorEx(configuration, configuration, number,
                                                   alternateSetting, -1, -1, -1);
    }

    // Declared before the kernel, which is constructed from it and is destroyed first.
    sim::Scheduler scheduler;
    sim::Kernel kernel{scheduler};
    std::vector<sim::Violation> violations;
    std::vector<uint8_t> bytes;
    PUSB_CONFIGURATION_DESCRIPTOR configuration = nullptr;
};

TEST_F(UsbdConfigurationRequest, LaysOutOneEntryPerInterfaceWithItsPipes) {
    // The list ends at the entry without a descriptor. The second member of the others starts as
    // nullptr and is filled in by the call.
    USBD_INTERFACE_LIST_ENTRY list[] = {
        {Find(0, 0), nullptr}, {Find(1, 1), nullptr}, {Find(3, 0), nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // The URB's fixed part takes 40 bytes, and each interface adds 24 plus 24 per pipe. That gives
    // 24, 48 and 72 for 0, 1 and 2 pipes, 184 in all. The numbers hold for 8-byte pointers.
    EXPECT_EQ(urb->UrbHeader.Length, 40 + 24 + 48 + 72);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, configuration);
    auto* start = reinterpret_cast<PUCHAR>(urb);
    // Entries follow each other without gaps: 40 + 24 = 64, 64 + 48 = 112, and 112 + 72 = 184 is
    // the end of the URB.
    const struct {
        ptrdiff_t offset;
        USHORT length;
        UCHAR number, alternateSetting;
        ULONG pipes;
    } expected[] = {{40, 24, 0, 0, 0}, {64, 48, 1, 1, 1}, {112, 72, 3, 0, 2}};
    for (size_t i = 0; i < 3; ++i) {
        // The call stores here the address of the entry inside the URB, so these pointers die with
        // ExFreePool below.
        const auto* entry = list[i].Interface;
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(reinterpret_cast<const UCHAR*>(entry) - start, expected[i].offset);
        EXPECT_EQ(entry->Length, expected[i].length);
        EXPECT_EQ(entry->InterfaceNumber, expected[i].number);
        EXPECT_EQ(entry->AlternateSetting, expected[i].alternateSetting);
        EXPECT_EQ(entry->NumberOfPipes, expected[i].pipes);
        const USBD_PIPE_INFORMATION* pipes = entry->Pipes;
        for (ULONG j = 0; j < entry->NumberOfPipes; ++j)
            EXPECT_EQ(pipes[j].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    }
    // The caller owns the URB. It is freed before the leak check, which must then find nothing.
    ExFreePool(urb);
    kernel.Verifier().CheckPoolLeaks();
    EXPECT_TRUE(violations.empty());
}

TEST_F(UsbdConfigurationRequest, ComesFromPoolUnderATagOfItsOwn) {
    USBD_INTERFACE_LIST_ENTRY list[] = {{Find(0, 0), nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
    ASSERT_NE(urb, nullptr);
    // Run on purpose while the URB is still allocated: the leak report is how the test gets to see
    // the pool tag.
    kernel.Verifier().CheckPoolLeaks();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].kind, sim::ViolationKind::PoolLeak);
    EXPECT_NE(violations[0].message.find("Usbd"), std::string::npos) << violations[0].message;
    ExFreePool(urb);
}

TEST_F(UsbdConfigurationRequest, AnEmptyListGivesNoRequest) {
    USBD_INTERFACE_LIST_ENTRY list[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(configuration, list), nullptr);
}

} // namespace
