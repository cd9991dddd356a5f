// Pins on a subdevice's filters: the create request's name and connection,
// the checks every port's pins share, the instance counts and the close.
#include "FileContext.h"

#include <ks.h>

#include "WaveQueue.h"

#include <iterator>
#include <new>

namespace {

// The create request's name before the connection.
constexpr WCHAR kPinName[] = KSSTRING_Pin;
// Length in bytes without the terminating null, since the connection follows the last character of
// the name directly.
constexpr ULONG kPinNameBytes = (std::size(kPinName) - 1) * sizeof(WCHAR);

// The pin's instance on the filter and across the port's filters, then the
// port's pin.
NTSTATUS NewPinInstance(FilterInstance* filter, const PCPIN_DESCRIPTOR& descriptor, ULONG pinId,
                        const UCHAR* format, ULONG formatSize, PinInstance** out) {
    const ULONG filterLimit = descriptor.MaxFilterInstanceCount;
    // The place is taken first and checked afterwards, so two creates racing for the last one
    // cannot both get it. With a limit of 1 the first caller sees 1 and stays, while the second
    // sees 2, takes its increment back and fails.
    if (ULONG(InterlockedIncrement(&filter->pinInstances[pinId])) > filterLimit) {
        InterlockedDecrement(&filter->pinInstances[pinId]);
        return STATUS_UNSUCCESSFUL;
    }
    // The second count spans all filters of the port and is kept under the port's lock. When it is
    // full, the filter's count taken above has to be returned, or that place would stay lost.
    if (!filter->port->AddPinInstance(pinId, descriptor.MaxGlobalInstanceCount)) {
        InterlockedDecrement(&filter->pinInstances[pinId]);
        return STATUS_UNSUCCESSFUL;
    }
    // Allocated before the port's pin is made, so nothing can fail once NewPin has succeeded and
    // no finished pin ever has to be closed again here.
    auto* instance = static_cast<PinInstance*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(PinInstance), kPinTag));
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    IPortPin* pin = nullptr;
    if (instance) {
        const bool capture = descriptor.KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT;
        status = filter->port->NewPin(pinId, capture, format, formatSize, &pin);
    }
    // Reached with both counts taken, whether the pool or the port refused; everything is undone
    // in the reverse order.
    if (!NT_SUCCESS(status)) {
        if (instance)
            ExFreePoolWithTag(instance, kPinTag);
        filter->port->RemovePinInstance(pinId);
        InterlockedDecrement(&filter->pinInstances[pinId]);
        return status;
    }
    *instance = PinInstance{kPinContext, filter, pinId, pin};
    *out = instance;
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CreatePin(PFILE_OBJECT file, FilterInstance* filter) {
    // The name, then a KSPIN_CONNECT and the data format, in one buffer.
    const auto* bytes = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
    ULONG length = file->FileName.Length;
    // The leading backslash is optional: it is skipped if present, and the name is compared either
    // way.
    if (length >= sizeof(WCHAR) && file->FileName.Buffer[0] == u'\\') {
        bytes += sizeof(WCHAR);
        length -= sizeof(WCHAR);
    }
    if (length < kPinNameBytes || !RtlEqualMemory(bytes, kPinName, kPinNameBytes))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    bytes += kPinNameBytes;
    length -= kPinNameBytes;
    // The connection and the format need not be aligned: copies are read.
    KSPIN_CONNECT connect;
    KSDATAFORMAT format;
    if (length < sizeof(connect) + sizeof(format))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&connect, bytes, sizeof(connect));
    RtlCopyMemory(&format, bytes + sizeof(connect), sizeof(format));
    // The format states its own size, which must cover at least its fixed part and end within the
    // request. The subtraction cannot wrap, because the length was checked against both structures
    // above.
    if (format.FormatSize < sizeof(format) || format.FormatSize > length - sizeof(connect))
        return STATUS_INVALID_PARAMETER;

    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    // The reference keeps the miniport alive while its descriptor is read, so every path below
    // runs on to the Release at the end.
    PUNKNOWN miniport = filter->port->ReferenceMiniport(&descriptor);
    if (!miniport)
        return STATUS_INVALID_DEVICE_REQUEST; // the device was stopped
    const PCPIN_DESCRIPTOR* pin =
        connect.PinId < filter->pinCount ? PinDescriptorOf(descriptor, connect.PinId) : nullptr;
    NTSTATUS status;
    if (!pin) {
        status = STATUS_INVALID_PARAMETER;
    } else if (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_SINK &&
               pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BOTH) {
        status = STATUS_INVALID_DEVICE_REQUEST; // bridges and sources take no client
    } else if (ULONG range = 0; !NextMatchingRange(*pin, format.MajorFormat, &range)) {
        status = STATUS_NO_MATCH;
    } else {
        PinInstance* instance = nullptr;
        // The pin gets the format in place in the request, with whatever follows the fixed
        // KSDATAFORMAT, and not the local copy, which holds only the fixed part.
        status = NewPinInstance(filter, *pin, connect.PinId, bytes + sizeof(connect),
                                format.FormatSize, &instance);
        if (NT_SUCCESS(status))
            file->FsContext = instance;
    }
    miniport->Release();
    return status;
}

// Undoes CreatePin. The counts drop only after the pin is closed and released, so a create that
// takes the freed place does not overlap the old pin. The instance is freed last because the
// filter and pin id are read from it until then.
void ClosePin(PFILE_OBJECT file, PinInstance* instance) {
    file->FsContext = nullptr;
    instance->pin->Close();
    instance->pin->Release();
    instance->filter->port->RemovePinInstance(instance->pinId);
    InterlockedDecrement(&instance->filter->pinInstances[instance->pinId]);
    ExFreePoolWithTag(instance, kPinTag);
}

// Null when the file has no pin instance; otherwise the port's pin decides what to return.
WaveQueue* WaveQueueOfPin(PFILE_OBJECT pinFile) {
    PinInstance* instance = PinOfFile(pinFile);
    return instance ? instance->pin->Queue() : nullptr;
}
