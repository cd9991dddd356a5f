// Builds configuration descriptors byte by byte for the USB tests.
#pragma once

#include <usb.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace usbtest {

// Descriptors are appended in the order of the calls, so each Endpoint call must follow the
// Interface it belongs to. The endpoint count passed to Interface is not checked against those
// calls.
class ConfigurationBuilder {
public:
    explicit ConfigurationBuilder(uint8_t configurationValue = 1) {
        // Bytes 2 and 3, the total length, stay zero until Build; byte 4 counts the interfaces as
        // they are added.
        bytes_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, configurationValue, 0, 0x80, 50};
    }

    ConfigurationBuilder& Interface(uint8_t number, uint8_t alternateSetting, uint8_t endpoints,
                                    uint8_t interfaceClass = 0xFF, uint8_t subClass = 0,
                                    uint8_t protocol = 0) {
        Append({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternateSetting, endpoints,
                interfaceClass, subClass, protocol, 0});
        // Alternate settings belong to an interface already counted, so settings 0 and 1 of one
        // interface add 1, not 2.
        if (alternateSetting == 0)
            ++bytes_[4];
        return *this;
    }

    ConfigurationBuilder& Endpoint(uint8_t address, uint8_t attributes, uint16_t maxPacket,
                                   uint8_t interval = 1) {
        // The packet size is stored low byte first: 0x0200 becomes 00 02.
        Append({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, attributes, uint8_t(maxPacket & 0xFF),
                uint8_t(maxPacket >> 8), interval});
        return *this;
    }

    // Any other descriptor (class-specific ones), bLength included.
    ConfigurationBuilder& Raw(std::initializer_list<uint8_t> descriptor) {
        Append(descriptor);
        return *this;
    }

    std::vector<uint8_t> Build() const {
        // Works on a copy, so the builder can be extended and built again.
        auto bytes = bytes_;
        bytes[2] = uint8_t(bytes.size() & 0xFF);
        bytes[3] = uint8_t(bytes.size() >> 8);
        return bytes;
    }

private:
    void Append(std::initializer_list<uint8_t> descriptor) {
        bytes_.insert(bytes_.end(), descriptor.begin(), descriptor.end());
    }

    std::vector<uint8_t> bytes_;
};

} // namespace usbtest
