/*
 * Enumerates a function over control transfers and turns its descriptors into a device with
 * configurations, interfaces, alternate settings and endpoints. Enumerate resets and addresses the
 * function, then reads the device descriptor and each configuration through GetDescriptor;
 * Configuration::Parse checks the raw bytes and builds the tree. Failure up to the device
 * descriptor ends enumeration, while a bad configuration is merely skipped. The Find methods look
 * up the results and return null when nothing matches.
 */
#include "EnumeratedDevice.h"

#include <cstring>

namespace sim::usb {

const AlternateSetting* Interface::Find(UCHAR alternateSetting) const {
    for (const auto& setting : settings)
        if (setting.alternateSetting == alternateSetting)
            return &setting;
    return nullptr;
}

const Interface* Configuration::Find(UCHAR interfaceNumber) const {
    for (const auto& candidate : interfaces)
        if (candidate.number == interfaceNumber)
            return &candidate;
    return nullptr;
}

std::optional<Configuration> Configuration::Parse(std::vector<uint8_t> bytes) {
    if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return std::nullopt;
    auto* header = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
    // The exact match with the buffer size lets the walk below use wTotalLength as its bound.
    if (header->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE ||
        header->wTotalLength != bytes.size())
        return std::nullopt;

    Configuration result;
    result.value = header->bConfigurationValue;
    const ULONG total = header->wTotalLength;
    AlternateSetting* current = nullptr;
    UCHAR endpointsExpected = 0;
    auto finish = [&]() { return !current || current->endpoints.size() == endpointsExpected; };

    // Endpoint descriptors belong to the interface descriptor before them;
    // class-specific descriptors in between are skipped.
    for (auto* p = bytes.data() + header->bLength; p + 2 <= bytes.data() + total;) {
        auto* common = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // A length below 2 cannot cover the descriptor's own length and type bytes, and 0 would
        // keep the walk on the same spot forever. A descriptor running past the end is refused
        // too.
        if (common->bLength < 2 || p + common->bLength > bytes.data() + total)
            return std::nullopt;
        if (common->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE &&
            common->bLength >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            // The previous setting must be complete before a new one starts: one that declares 2
            // endpoints but is followed by only 1 rejects the whole configuration.
            if (!finish())
                return std::nullopt;
            auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(p);
            Interface* owner = nullptr;
            // Alternate settings of one interface share its number, so settings 0 and 1 of
            // interface 1 become one Interface with two settings, and bNumInterfaces counts them
            // once.
            for (auto& candidate : result.interfaces)
                if (candidate.number == d->bInterfaceNumber)
                    owner = &candidate;
            if (!owner) {
                result.interfaces.push_back(Interface{d->bInterfaceNumber, {}});
                owner = &result.interfaces.back();
            }
            owner->settings.push_back(AlternateSetting{d->bInterfaceNumber,
                                                       d->bAlternateSetting,
                                                       d->bInterfaceClass,
                                                       d->bInterfaceSubClass,
                                                       d->bInterfaceProtocol,
                                                       {}});
            // Taken afresh after each push_back, which may move the settings and leave an older
            // pointer dangling.
            current = &owner->settings.back();
            endpointsExpected = d->bNumEndpoints;
        } else if (common->bDescriptorType == USB_ENDPOINT_DESCRIPTOR_TYPE &&
                   common->bLength >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            // Refuses an endpoint that comes before any interface, or one more than its interface
            // declared.
            if (!current || current->endpoints.size() >= endpointsExpected)
                return std::nullopt;
            auto* d = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(p);
            current->endpoints.push_back(
                Endpoint{d->bEndpointAddress, d->bmAttributes, d->wMaxPacketSize, d->bInterval});
        }
        p += common->bLength;
    }
    // The last setting has no interface descriptor after it to trigger the endpoint check, so it
    // is checked here.
    if (!finish() || result.interfaces.size() != header->bNumInterfaces)
        return std::nullopt;
    // The header points into these bytes, so they are moved only after its last use.
    result.bytes = std::move(bytes);
    return result;
}

// Looks up bConfigurationValue, not the descriptor index; positions in the list can differ from
// indexes because bad configurations are left out.
const Configuration* EnumeratedDevice::FindByValue(UCHAR configurationValue) const {
    for (const auto& configuration : configurations)
        if (configuration.value == configurationValue)
            return &configuration;
    return nullptr;
}

// Succeeds only if the function returns exactly `length` bytes of the requested type. The type is
// read from the second byte, so `length` must be at least 2. The setup value holds type and index:
// configuration type 2, index 1 is 0x0201.
static bool GetDescriptor(vdev::UsbFunction& function, UCHAR type, UCHAR index, USHORT length,
                          std::vector<uint8_t>& bytes) {
    bytes.assign(length, 0);
    uint32_t actual = 0;
    const vdev::SetupPacket setup{0x80, USB_REQUEST_GET_DESCRIPTOR, USHORT(type << 8 | index), 0,
                                  length};
    if (!function.Control(setup, bytes.data(), &actual) || actual != length || bytes[1] != type)
        return false;
    return true;
}

std::optional<EnumeratedDevice> Enumerate(vdev::UsbFunction& function, UCHAR address) {
    function.Reset();
    uint32_t actual = 0;
    if (!function.Control({0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0}, nullptr, &actual))
        return std::nullopt;
    EnumeratedDevice result;
    std::vector<uint8_t> bytes;
    if (!GetDescriptor(function, USB_DEVICE_DESCRIPTOR_TYPE, 0, sizeof(USB_DEVICE_DESCRIPTOR),
                       bytes))
        return std::nullopt;
    std::memcpy(&result.device, bytes.data(), sizeof(result.device));
    if (result.device.bNumConfigurations == 0)
        return std::nullopt;
    // A configuration that cannot be read or does not add up is left out: the
    // device still gets its PDO, so the function driver sees the bad bytes
    // itself, and selecting that configuration is refused.
    for (UCHAR index = 0; index < result.device.bNumConfigurations; ++index) {
        // The full size is known only from the header, so each configuration is read twice: first
        // the fixed header, then, if that says 32 bytes, all 32.
        if (!GetDescriptor(function, USB_CONFIGURATION_DESCRIPTOR_TYPE, index,
                           sizeof(USB_CONFIGURATION_DESCRIPTOR), bytes))
            continue;
        const USHORT total =
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data())->wTotalLength;
        if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
            !GetDescriptor(function, USB_CONFIGURATION_DESCRIPTOR_TYPE, index, total, bytes))
            continue;
        // Moving the buffer away is fine here, as GetDescriptor refills it with assign on the next
        // round.
        if (auto configuration = Configuration::Parse(std::move(bytes)))
            result.configurations.push_back(std::move(*configuration));
    }
    return result;
}

} // namespace sim::usb
