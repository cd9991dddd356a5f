// Select-configuration requests of the USB driver library.
#include <usbdlib.h>
#include <wdm.h>

#include <cstddef>

namespace {

// "Usbd" in a pool dump.
constexpr ULONG UsbdPoolTag = ULONG('U') | ULONG('s') << 8 | ULONG('b') << 16 | ULONG('d') << 24;

} // namespace

// Builds the URB and its interface entries as one pool block, which the caller must free. The list
// ends at the first entry with a null `InterfaceDescriptor`; an empty list gives null.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
    if (!ConfigurationDescriptor || !InterfaceList || !InterfaceList[0].InterfaceDescriptor)
        return nullptr;
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry)
        size += GET_USBD_INTERFACE_SIZE(entry->InterfaceDescriptor->bNumEndpoints);
    // The header's `Length` is a USHORT, and a larger size would be truncated there.
    if (size > 0xFFFF)
        return nullptr;

    auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, size, UsbdPoolTag));
    if (!urb)
        return nullptr;
    RtlZeroMemory(urb, size);
    urb->UrbHeader.Length = USHORT(size);
    urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    // Only the pointer is stored, so the descriptor must stay valid while the URB is in use.
    urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;

    // Entries vary in size with their endpoint count, so the walk goes by bytes: after an
    // interface with three endpoints, the next starts `GET_USBD_INTERFACE_SIZE(3)` further on.
    auto* position = reinterpret_cast<PUCHAR>(&urb->UrbSelectConfiguration.Interface);
    for (auto* entry = InterfaceList; entry->InterfaceDescriptor; ++entry) {
        const auto* descriptor = entry->InterfaceDescriptor;
        auto* information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
        information->Length = USHORT(GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints));
        information->InterfaceNumber = descriptor->bInterfaceNumber;
        information->AlternateSetting = descriptor->bAlternateSetting;
        information->NumberOfPipes = descriptor->bNumEndpoints;
        PUSBD_PIPE_INFORMATION pipes = information->Pipes; // NumberOfPipes of them
        for (ULONG i = 0; i < descriptor->bNumEndpoints; ++i)
            pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // Points into the URB, so it is valid only until the URB is freed.
        entry->Interface = information;
        position += information->Length;
    }
    return urb;
}
