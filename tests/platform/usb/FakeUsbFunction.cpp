/*
 * Plays a USB device for the tests: it answers control requests, takes in OUT data, produces IN
 * data and records the traffic for later checks. Control logs each request and then either hands
 * it to Standard or answers it from the replies a test has set up. Isochronous IN data is computed
 * from the microframe, while bulk IN data comes from queues that the test fills. A reset clears
 * the device state but keeps the records and the queues.
 */
#include "platform/usb/FakeUsbFunction.h"

#include <algorithm>
#include <cstring>

namespace usbtest {

// Four interfaces, of which 1 and 2 have a setting 0 without endpoints and a setting 1 with one
// isochronous endpoint. The total is 9 bytes of header, 6 interface descriptors of 9, the 8 raw
// bytes and 4 endpoints of 7, which makes 99.
std::vector<uint8_t> DefaultConfiguration(uint8_t configurationValue) {
    return ConfigurationBuilder(configurationValue)
        .Interface(0, 0, 0, 0x01, 0x01, 0x20)
        .Raw({8, 0x24, 0x0A, 0x29, 0x03, 0x07, 0x00, 0x00})
        .Interface(1, 0, 0, 0x01, 0x02, 0x20)
        .Interface(1, 1, 1, 0x01, 0x02, 0x20)
        .Endpoint(IsoOutEndpoint, 0x05, IsoOutMaxPacket)
        .Interface(2, 0, 0, 0x01, 0x02, 0x20)
        .Interface(2, 1, 1, 0x01, 0x02, 0x20)
        .Endpoint(IsoInEndpoint, 0x05, IsoInMaxPacket)
        .Interface(3, 0, 2, 0x01, 0x03, 0x00)
        .Endpoint(BulkOutEndpoint, 0x02, BulkMaxPacket)
        .Endpoint(BulkInEndpoint, 0x02, BulkMaxPacket)
        .Build();
}

FakeUsbFunction::FakeUsbFunction() {
    deviceDescriptor = {18,     USB_DEVICE_DESCRIPTOR_TYPE,
                        0x0200, 0xEF,
                        0x02,   0x01,
                        64,     0x1234,
                        0x5678, 0x0101,
                        1,      2,
                        3,      1};
    configurations.push_back(DefaultConfiguration());
}

void FakeUsbFunction::QueueBulkIn(uint8_t endpoint, std::vector<uint8_t> data) {
    // The data is queued before the port is told, so a read made in response finds it. Without a
    // port it simply waits in the queue.
    bulkIn_[endpoint].push_back(std::move(data));
    if (port)
        port->BulkInReady(endpoint, 0);
}

std::vector<ControlRecord> FakeUsbFunction::ControlsWithRequest(uint8_t bmRequestType,
                                                                uint8_t bRequest) const {
    std::vector<ControlRecord> result;
    for (const auto& c : controls)
        if (c.setup.bmRequestType == bmRequestType && c.setup.bRequest == bRequest)
            result.push_back(c);
    return result;
}

static std::vector<uint64_t> Microframes(const std::vector<IsoRecord>& records) {
    std::vector<uint64_t> result;
    for (const auto& r : records)
        result.push_back(r.microframe);
    return result;
}

std::vector<uint64_t> FakeUsbFunction::IsoOutMicroframes() const {
    return Microframes(isoOut);
}
std::vector<uint64_t> FakeUsbFunction::IsoInMicroframes() const {
    return Microframes(isoIn);
}

void FakeUsbFunction::Reset() {
    ++resets;
    address = 0;
    configuration = 0;
    alternateSettings.clear();
}

bool FakeUsbFunction::Standard(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    // Replies are cut to the length the host asked for. A host that first requests 9 bytes of the
    // 99-byte configuration gets just its header, with the total length in it.
    auto reply = [&](const void* bytes, size_t size) {
        *actual = uint32_t(std::min<size_t>(size, setup.wLength));
        std::memcpy(data, bytes, *actual);
        return true;
    };
    switch (setup.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        // The high byte is the descriptor type and the low byte the index, so 0x0200 asks for
        // configuration 0.
        const uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
        if (type == USB_DEVICE_DESCRIPTOR_TYPE)
            return reply(&deviceDescriptor, sizeof(deviceDescriptor));
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index < configurations.size())
            return reply(configurations[index].data(), configurations[index].size());
        return false;
    }
    case USB_REQUEST_SET_ADDRESS:
        address = uint8_t(setup.wValue);
        return true;
    case USB_REQUEST_SET_CONFIGURATION:
        configuration = uint8_t(setup.wValue);
        // A new configuration puts the interfaces back to their default settings, so earlier
        // choices are dropped.
        alternateSettings.clear();
        return true;
    case USB_REQUEST_SET_INTERFACE:
        alternateSettings[uint8_t(setup.wIndex)] = uint8_t(setup.wValue);
        return true;
    case USB_REQUEST_CLEAR_FEATURE:
        return true;
    default:
        return false;
    }
}

bool FakeUsbFunction::Control(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    ControlRecord record{setup, {}};
    const bool in = (setup.bmRequestType & 0x80) != 0;
    if (!in)
        record.data.assign(data, data + setup.wLength);
    // Logged before it is answered, so refused requests show up in the records too.
    controls.push_back(record);
    *actual = 0;
    // Bits 5 and 6 give the request type, and zero means standard: 0x80 goes to Standard, while
    // 0x21 is a class request and goes on below.
    if ((setup.bmRequestType & 0x60) == 0)
        return Standard(setup, data, actual);
    if (stallClass)
        return false;
    // OUT requests are accepted without a prepared reply; the test checks them through the
    // records.
    if (!in)
        return true;
    // The request, value and index must all match a prepared reply, otherwise the request is
    // refused.
    auto it = classReplies.find({setup.bRequest, setup.wValue, setup.wIndex});
    if (it == classReplies.end())
        return false;
    *actual = uint32_t(std::min<size_t>(it->second.size(), setup.wLength));
    std::memcpy(data, it->second.data(), *actual);
    return true;
}

void FakeUsbFunction::IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                             uint32_t length) {
    isoOut.push_back({endpointAddress, microframe, std::vector<uint8_t>(data, data + length)});
}

uint32_t FakeUsbFunction::IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                                uint32_t maxLength) {
    const uint32_t length = std::min(isoInPacketBytes, maxLength);
    // Each byte depends only on the microframe and its position, so a test can work out what the
    // host should have received.
    for (uint32_t i = 0; i < length; ++i)
        data[i] = IsoInByte(microframe, i);
    isoIn.push_back({endpointAddress, microframe, std::vector<uint8_t>(data, data + length)});
    return length;
}

void FakeUsbFunction::BulkOut(uint8_t endpointAddress, uint64_t, const uint8_t* data,
                              uint32_t length) {
    bulkOut.emplace_back(endpointAddress, std::vector<uint8_t>(data, data + length));
}

uint32_t FakeUsbFunction::BulkIn(uint8_t endpointAddress, uint64_t, uint8_t* data,
                                 uint32_t maxLength) {
    // Looking up an endpoint that has no queue yet creates an empty one, which reads as no data.
    auto& queue = bulkIn_[endpointAddress];
    if (queue.empty())
        return 0;
    auto& front = queue.front();
    const uint32_t length = uint32_t(std::min<size_t>(front.size(), maxLength));
    std::memcpy(data, front.data(), length);
    // One queued block is used up per call, even when only its first maxLength bytes were copied,
    // so tests should queue blocks that fit a single read.
    queue.pop_front();
    return length;
}

} // namespace usbtest
