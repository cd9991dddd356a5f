// Talking to a device the way a host controller does, for the device tests.
#pragma once

#include "vdev/VirtualUac2Device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace vdevtest {

// Values of bmRequestType: bit 7 is the direction, set for device to host, bits 5 and 6 are the
// type and the low bits the recipient. kClassOut, 0x21, is thus a class request to an interface,
// host to device.
inline constexpr uint8_t kStandardOut = 0x00;
inline constexpr uint8_t kStandardIn = 0x80;
inline constexpr uint8_t kInterfaceOut = 0x01;
inline constexpr uint8_t kInterfaceIn = 0x81;
inline constexpr uint8_t kEndpointOut = 0x02;
inline constexpr uint8_t kClassOut = 0x21;
inline constexpr uint8_t kClassIn = 0xA1;

inline bool ControlOut(vdev::UsbFunction& device, uint8_t requestType, uint8_t request,
                       uint16_t value, uint16_t index, std::vector<uint8_t> data = {}) {
    const vdev::SetupPacket setup{requestType, request, value, index,
                                  static_cast<uint16_t>(data.size())};
    uint32_t actual = 0;
    return device.Control(setup, data.data(), &actual);
}

// The bytes returned, or nothing when the request stalled.
inline std::optional<std::vector<uint8_t>> ControlIn(vdev::UsbFunction& device, uint8_t requestType,
                                                     uint8_t request, uint16_t value,
                                                     uint16_t index, uint16_t length) {
    const vdev::SetupPacket setup{requestType, request, value, index, length};
    // The 16 spare bytes absorb a small overrun, and `actual` starts at a huge value, so a
    // successful request that leaves it unset fails the length check below.
    std::vector<uint8_t> data(length + 16u, 0xCD);
    uint32_t actual = 0xFFFFFFFF;
    if (!device.Control(setup, data.data(), &actual))
        return std::nullopt;
    EXPECT_LE(actual, length);
    data.resize(std::min<uint32_t>(actual, length));
    return data;
}

inline std::vector<uint8_t> Descriptor(vdev::UsbFunction& device, uint8_t type, uint8_t index,
                                       uint16_t length) {
    auto bytes =
        ControlIn(device, kStandardIn, 6, static_cast<uint16_t>(type << 8 | index), 0, length);
    EXPECT_TRUE(bytes.has_value()) << "descriptor type " << int{type};
    return bytes.value_or(std::vector<uint8_t>{});
}

// The whole configuration descriptor, read as a host does: 9 bytes first.
inline std::vector<uint8_t> ConfigurationDescriptor(vdev::UsbFunction& device) {
    const auto head = Descriptor(device, 2, 0, 9);
    // wTotalLength is in bytes 2 and 3; a shorter head does not contain it and is returned as it
    // came.
    if (head.size() < 4)
        return head;
    return Descriptor(device, 2, 0, static_cast<uint16_t>(head[2] | head[3] << 8));
}

inline bool SetConfiguration(vdev::UsbFunction& device, uint8_t value) {
    return ControlOut(device, kStandardOut, 9, value, 0);
}

inline bool SetInterface(vdev::UsbFunction& device, uint8_t interfaceNumber, uint8_t alternate) {
    return ControlOut(device, kInterfaceOut, 11, alternate, interfaceNumber);
}

// Configured with both streams at alternate setting 1.
inline void StartStreams(vdev::UsbFunction& device) {
    // The order counts: SET_INTERFACE is defined only once a configuration is set. A failed
    // assertion ends this function, not the calling test.
    ASSERT_TRUE(SetConfiguration(device, 1));
    ASSERT_TRUE(SetInterface(device, 1, 1));
    ASSERT_TRUE(SetInterface(device, 2, 1));
}

// Does no bounds check: at + 1 must lie inside the vector.
inline uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

inline uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened first, because a byte of 0x80 or more shifted by 24 as an int would
    // run into the sign bit.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}

inline std::vector<uint8_t> Le32Bytes(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Interleaved stereo samples as wire bytes.
inline std::vector<uint8_t> ToBytes(const std::vector<int32_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 4);
    // Copies in host byte order, which equals the little-endian wire order only on a little-endian
    // host. An empty vector may have a null data(), which memcpy must not be given.
    if (!bytes.empty())
        std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

inline std::vector<int32_t> ToSamples(const uint8_t* bytes, size_t length) {
    // Rounds down, so up to 3 trailing bytes are dropped. The memcpy below lets `bytes` sit at any
    // address, odd ones included.
    std::vector<int32_t> samples(length / 4);
    if (!samples.empty())
        std::memcpy(samples.data(), bytes, samples.size() * 4);
    return samples;
}

// The samples of one capture packet.
inline std::vector<int32_t> Capture(vdev::UsbFunction& device, uint64_t microframe,
                                    uint32_t room = 1024) {
    std::vector<uint8_t> packet(room);
    const uint32_t n = device.IsoIn(0x82, microframe, packet.data(), room);
    EXPECT_LE(n, room);
    return ToSamples(packet.data(), n);
}

} // namespace vdevtest
