// Descriptor parsing of the USB driver library.
#include <usbdlib.h>

// Walks from `StartPosition` by each descriptor's `bLength` and returns the first of the wanted
// type, which may be the one at the start itself. From a 9-byte configuration descriptor, a search
// for an interface steps to offset 9 and tests there.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength,
                                             PVOID StartPosition, LONG DescriptorType) {
    auto* begin = static_cast<PUCHAR>(DescriptorBuffer);
    auto* end = begin + TotalLength;
    auto* p = static_cast<PUCHAR>(StartPosition);
    // Also catches a null start position.
    if (!begin || p < begin)
        return nullptr;
    // A descriptor shorter than its own header would never advance the walk.
    while (p + sizeof(USB_COMMON_DESCRIPTOR) <= end) {
        auto* descriptor = reinterpret_cast<PUSB_COMMON_DESCRIPTOR>(p);
        // A descriptor running past the buffer ends the search, even if its type matches.
        if (descriptor->bLength < sizeof(USB_COMMON_DESCRIPTOR) || p + descriptor->bLength > end)
            return nullptr;
        if (descriptor->bDescriptorType == DescriptorType)
            return descriptor;
        p += descriptor->bLength;
    }
    return nullptr;
}

// Returns the first interface descriptor that meets all five criteria, where -1 accepts any value.
// To find further matches, the caller must start beyond the previous one, or it is returned again.
PUSB_INTERFACE_DESCRIPTOR
USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                    PVOID StartPosition, LONG InterfaceNumber,
                                    LONG AlternateSetting, LONG InterfaceClass,
                                    LONG InterfaceSubClass, LONG InterfaceProtocol) {
    if (!ConfigurationDescriptor)
        return nullptr;
    auto matches = [](LONG wanted, UCHAR value) { return wanted == -1 || wanted == value; };
    PVOID position = StartPosition;
    for (;;) {
        auto* found =
            USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                  position, USB_INTERFACE_DESCRIPTOR_TYPE);
        if (!found)
            return nullptr;
        // Moved on before the checks, so both a short descriptor and a mismatch continue with the
        // next one.
        position = reinterpret_cast<PUCHAR>(found) + found->bLength;
        // Too short to hold the fields compared below, so it is skipped without ending the search.
        if (found->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
            continue;
        auto* candidate = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(found);
        if (matches(InterfaceNumber, candidate->bInterfaceNumber) &&
            matches(AlternateSetting, candidate->bAlternateSetting) &&
            matches(InterfaceClass, candidate->bInterfaceClass) &&
            matches(InterfaceSubClass, candidate->bInterfaceSubClass) &&
            matches(InterfaceProtocol, candidate->bInterfaceProtocol))
            return candidate;
    }
}
