// What the hub keeps of a device it enumerated: its descriptors, and each
// configuration broken down into interfaces, alternate settings and endpoints,
// which select-configuration and select-interface are checked against.
#pragma once

#include <usb.h>

#include <vdev/UsbFunction.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace sim::usb {

struct Endpoint {
    UCHAR address = 0;
    UCHAR attributes = 0;
    USHORT wMaxPacketSize = 0;
    UCHAR interval = 0;

    bool IsIn() const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
    USBD_PIPE_TYPE PipeType() const {
        return static_cast<USBD_PIPE_TYPE>(attributes & USB_ENDPOINT_TYPE_MASK);
    }
    // Bytes per microframe: packet size times the high-bandwidth transactions.
    uint32_t MaxPacketBytes() const {
        return (wMaxPacketSize & 0x7FFu) * (1u + ((wMaxPacketSize >> 11) & 3u));
    }
};

struct AlternateSetting {
    UCHAR interfaceNumber = 0;
    UCHAR alternateSetting = 0;
    UCHAR interfaceClass = 0;
    UCHAR interfaceSubClass = 0;
    UCHAR interfaceProtocol = 0;
    std::vector<Endpoint> endpoints;
};

struct Interface {
    UCHAR number = 0;
    std::vector<AlternateSetting> settings;

    const AlternateSetting* Find(UCHAR alternateSetting) const;
};

struct Configuration {
    std::vector<uint8_t> bytes; // the whole configuration descriptor
    UCHAR value = 0;            // bConfigurationValue
    std::vector<Interface> interfaces;

    const Interface* Find(UCHAR interfaceNumber) const;
    // Null when the descriptor's interfaces or endpoints do not add up.
    static std::optional<Configuration> Parse(std::vector<uint8_t> bytes);
};

struct EnumeratedDevice {
    USB_DEVICE_DESCRIPTOR device{};
    std::vector<Configuration> configurations;

    const Configuration* FindByValue(UCHAR configurationValue) const;
};

// What a hub does when a device appears: bus reset, SET_ADDRESS, the device
// descriptor and every configuration descriptor. Null when the device fails
// the address or its device descriptor; configurations that cannot be read or
// parsed are left out.
std::optional<EnumeratedDevice> Enumerate(vdev::UsbFunction& function, UCHAR address);

} // namespace sim::usb
