/*
 * Opens filters and pins from kernel mode and sends them property requests. A KernelFile holds
 * both the handle, which the requests go through, and a referenced file object, for callers that
 * need the object itself. OpenPin names the pin relative to an open filter, so the filter has to
 * be opened first.
 */
#include "KernelClient.h"

#include <algorithm>

namespace sim {

namespace {

constexpr char16_t kPinName[] = u"\\" KSSTRING_Pin;

} // namespace

KernelFile::~KernelFile() {
    if (file)
        ObDereferenceObject(file);
    if (handle)
        ZwClose(handle);
}

// The name's length is counted in bytes and no terminator is looked for, so it may carry binary
// data, as OpenPin's does.
NTSTATUS KernelFile::Open(HANDLE root, const void* name, size_t bytes) {
    UNICODE_STRING objectName{USHORT(bytes), USHORT(bytes),
                              static_cast<PWCH>(const_cast<void*>(name))};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &objectName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               root, nullptr);
    IO_STATUS_BLOCK io;
    NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &io, nullptr,
                                   0, 0, FILE_OPEN, 0, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        handle = nullptr;
        return status;
    }
    PVOID object;
    // If this fails the handle stays set, and the destructor closes it.
    status = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(status))
        file = static_cast<PFILE_OBJECT>(object);
    return status;
}

NTSTATUS Property(const KernelFile& file, PVOID request, ULONG requestLength, PVOID value,
                  ULONG valueLength, ULONG_PTR* information) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ZwDeviceIoControlFile(file.handle, nullptr, nullptr, nullptr, &io, IOCTL_KS_PROPERTY,
                              request, requestLength, value, valueLength);
    if (information)
        *information = io.Information;
    return status;
}

void Append(std::vector<UCHAR>& buffer, const void* data, size_t bytes) {
    const auto* first = static_cast<const UCHAR*>(data);
    buffer.insert(buffer.end(), first, first + bytes);
}

NTSTATUS OpenFilter(KernelFile& filter, std::u16string_view filterLink) {
    return filter.Open(nullptr, filterLink.data(), filterLink.size() * sizeof(char16_t));
}

NTSTATUS OpenPin(KernelFile& pin, const KernelFile& filter, ULONG pinId,
                 const KSDATAFORMAT& format) {
    // The name, the connection and the format, laid out as the framework reads them.
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    std::vector<UCHAR> name;
    // The terminator is left out so that the connection starts right after the last character.
    Append(name, kPinName, sizeof(kPinName) - sizeof(char16_t));
    Append(name, &connect, sizeof(connect));
    // FormatSize includes the header, so any further format data must lie directly behind it in
    // memory. With the 64-byte header, a FormatSize of 82 copies 18 bytes more, and one of 0 still
    // copies the whole header.
    Append(name, &format, std::max<size_t>(format.FormatSize, sizeof(KSDATAFORMAT)));
    return pin.Open(filter.handle, name.data(), name.size());
}

NTSTATUS SetPinState(const KernelFile& pin, KSSTATE state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Property(pin, &property, sizeof(property), &state, sizeof(state));
}

} // namespace sim
