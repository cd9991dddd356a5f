/*
 * Answers a property request on a filter or stream from the automation tables in the miniport's
 * description. DispatchProperty holds a reference on the miniport while Dispatch checks the
 * request, picks the filter's or a node's table and looks up the item for the property. The item's
 * handler then gets a PCPROPERTY_REQUEST whose pointers lead straight into the request's buffers.
 * The data intersection of pins bypasses the tables: the client's ranges are paired with the pin's
 * own and put to the miniport. Results travel back as the status and, where there is a size to
 * report, in IoStatus.Information.
 */
#include "PropertyDispatch.h"

#include <algorithm>

namespace {

constexpr ULONG kVerbs = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The first item with the same set and id wins. Null means the table is absent or has no such
// item.
const PCPROPERTY_ITEM* FindItem(const PCAUTOMATION_TABLE* table, const KSPROPERTY& property) {
    if (!table)
        return nullptr;
    // Items may be larger than PCPROPERTY_ITEM; the table says by how much.
    const auto* bytes = reinterpret_cast<const UCHAR*>(table->Properties);
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        const auto* item =
            reinterpret_cast<const PCPROPERTY_ITEM*>(bytes + SIZE_T(i) * table->PropertyItemSize);
        if (item->Id == property.Id && item->Set && IsEqualGUID(*item->Set, property.Set))
            return item;
    }
    return nullptr;
}

// Basic support of an item whose handler does not answer it: its access flags.
NTSTATUS AnswerBasicSupport(const PCPROPERTY_ITEM* item, PCPROPERTY_REQUEST& request) {
    if (request.ValueSize < sizeof(ULONG)) {
        // An empty value buffer asks for the size.
        const bool sizeQuery = request.ValueSize == 0;
        // The needed size is stored even on failure, but Dispatch passes it on only for the
        // overflow status. A value size of 0 thus reports 4 bytes needed, while a size of 2 fails
        // with Information left at 0.
        request.ValueSize = sizeof(ULONG);
        return sizeQuery ? STATUS_BUFFER_OVERFLOW : STATUS_BUFFER_TOO_SMALL;
    }
    *static_cast<PULONG>(request.Value) = item->Flags & kVerbs;
    request.ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// One client range against each of the pin's ranges of a matching major
// format; STATUS_NO_MATCH when none of them gives an answer.
NTSTATUS IntersectRange(PMINIPORT miniport, ULONG pinId, const PCPIN_DESCRIPTOR& pin,
                        PKSDATARANGE clientRange, PIRP irp) {
    const ULONG outputLength =
        IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength;
    // Carries the search position from one call to the next, so that after a STATUS_NO_MATCH the
    // loop goes on with the pin's next range.
    ULONG index = 0;
    while (PKSDATARANGE ours = NextMatchingRange(pin, clientRange->MajorFormat, &index)) {
        ULONG length = 0;
        const NTSTATUS status =
            miniport->DataRangeIntersection(pinId, clientRange, ours, outputLength,
                                            outputLength ? irp->UserBuffer : nullptr, &length);
        if (status == STATUS_NO_MATCH)
            continue;
        // The two buffer statuses are not successes to NT_SUCCESS, so they are named here to let
        // the client learn the length it needs. Any status other than STATUS_NO_MATCH ends the
        // search, errors included.
        if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW ||
            status == STATUS_BUFFER_TOO_SMALL)
            irp->IoStatus.Information = length;
        return status;
    }
    return STATUS_NO_MATCH;
}

// KSPROPERTY_PIN_DATAINTERSECTION: a KSP_PIN, then a KSMULTIPLE_ITEM of the
// client's ranges, each starting on an 8-byte boundary. The first range the
// miniport answers gives the format.
NTSTATUS IntersectDataRanges(PUNKNOWN unknown, const PCFILTER_DESCRIPTOR* descriptor, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* input = static_cast<PUCHAR>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    KSP_PIN request;
    KSMULTIPLE_ITEM ranges;
    if (inputLength < sizeof(request) + sizeof(ranges))
        return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&request, input, sizeof(request));
    RtlCopyMemory(&ranges, input + sizeof(request), sizeof(ranges));
    const PCPIN_DESCRIPTOR* pin = PinDescriptorOf(descriptor, request.PinId);
    // ranges.Size counts its own KSMULTIPLE_ITEM header as well as the ranges, so it must be at
    // least the header and at most what follows the KSP_PIN. This also keeps the subtraction for
    // the bytes left from wrapping.
    if (!pin || ranges.Size < sizeof(ranges) || ranges.Size > inputLength - sizeof(request))
        return STATUS_INVALID_PARAMETER;
    // This query adds a reference of its own, so the loop leaves by break and not by return to
    // reach the Release below.
    PMINIPORT miniport = nullptr;
    if (!NT_SUCCESS(unknown->QueryInterface(IID_IMiniport, reinterpret_cast<PVOID*>(&miniport))))
        return STATUS_INVALID_DEVICE_REQUEST;
    PUCHAR range = input + sizeof(request) + sizeof(ranges);
    ULONG left = ranges.Size - sizeof(ranges);
    NTSTATUS status = STATUS_NO_MATCH;
    // Count is only an upper bound: if it promises more ranges than the bytes hold, the header
    // check below ends the walk with STATUS_INVALID_PARAMETER. A count of 0 gives STATUS_NO_MATCH.
    for (ULONG i = 0; i < ranges.Count && status == STATUS_NO_MATCH; ++i) {
        KSDATARANGE header;
        if (left < sizeof(header)) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        RtlCopyMemory(&header, range, sizeof(header));
        if (header.FormatSize < sizeof(header) || header.FormatSize > left) {
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = IntersectRange(miniport, request.PinId, *pin,
                                reinterpret_cast<PKSDATARANGE>(range), irp);
        // Rounds up to the next 8-byte boundary, but not past the end, as the last range may come
        // without padding. A FormatSize of 70 advances 72 bytes; with just 70 left it advances 70
        // and leaves 0.
        const ULONG advance = std::min((header.FormatSize + 7) & ~7u, left);
        range += advance;
        left -= advance;
    }
    miniport->Release();
    return status;
}

NTSTATUS Dispatch(PUNKNOWN miniport, PUNKNOWN stream, const PCFILTER_DESCRIPTOR* descriptor,
                  PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    auto* input = static_cast<PUCHAR>(stack->Parameters.DeviceIoControl.Type3InputBuffer);
    irp->IoStatus.Information = 0;
    if (!input || inputLength < sizeof(KSPROPERTY))
        return STATUS_INVALID_PARAMETER;
    const KSPROPERTY& property = *reinterpret_cast<const KSPROPERTY*>(input);

    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport;
    request.MinorTarget = stream;
    // Stands for the filter or stream itself; a topology request replaces it with its node below.
    request.Node = ULONG(-1);
    request.Verb = property.Flags & ~KSPROPERTY_TYPE_TOPOLOGY;
    request.Irp = irp;
    ULONG headerSize = sizeof(KSPROPERTY);
    const PCAUTOMATION_TABLE* table = descriptor->AutomationTable;
    if (property.Flags & KSPROPERTY_TYPE_TOPOLOGY) {
        if (inputLength < sizeof(KSNODEPROPERTY))
            return STATUS_INVALID_PARAMETER;
        const ULONG node = reinterpret_cast<const KSNODEPROPERTY*>(input)->NodeId;
        // NodeId comes from the client and is used as an index, so it is checked before the node's
        // address is computed. Nodes are stepped by NodeSize, as the description sets their
        // spacing.
        if (node >= descriptor->NodeCount)
            return STATUS_INVALID_PARAMETER;
        const auto* nodes = reinterpret_cast<const UCHAR*>(descriptor->Nodes);
        table =
            reinterpret_cast<const PCNODE_DESCRIPTOR*>(nodes + SIZE_T(node) * descriptor->NodeSize)
                ->AutomationTable;
        request.Node = node;
        headerSize = sizeof(KSNODEPROPERTY);
    }

    // The framework answers the pin intersection of every filter itself.
    if (!(property.Flags & KSPROPERTY_TYPE_TOPOLOGY) && request.Verb == KSPROPERTY_TYPE_GET &&
        IsEqualGUID(property.Set, KSPROPSETID_Pin) &&
        property.Id == KSPROPERTY_PIN_DATAINTERSECTION)
        return IntersectDataRanges(miniport, descriptor, irp);

    const PCPROPERTY_ITEM* item = FindItem(table, property);
    const ULONG verb = request.Verb & kVerbs;
    // Comparing the verb with its masked form refuses requests that carry any flag beyond get, set
    // and basic support; the topology flag was already removed.
    if (!item || !item->Handler || verb == 0 || request.Verb != verb)
        return STATUS_NOT_FOUND;
    request.PropertyItem = item;
    // What follows the header is the handler's instance data. The length was checked against the
    // same header size above, so this cannot wrap; with nothing left, Instance is null.
    request.InstanceSize = inputLength - headerSize;
    request.Instance = request.InstanceSize ? input + headerSize : nullptr;
    request.ValueSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    request.Value = request.ValueSize ? irp->UserBuffer : nullptr;
    // A value size without a buffer cannot be answered; no handler sees it.
    if (request.ValueSize && !request.Value)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status;
    // The item must allow every verb bit asked for. Basic support is the one verb answered without
    // the handler, from the item's flags.
    if ((verb & item->Flags) != verb) {
        if (verb != KSPROPERTY_TYPE_BASICSUPPORT)
            return STATUS_NOT_FOUND;
        status = AnswerBasicSupport(item, request);
    } else {
        status = item->Handler(&request);
    }
    // ValueSize goes in as the buffer's size and comes back as the size to report. On overflow
    // that is the size needed; for other failures Information stays 0.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW)
        irp->IoStatus.Information = request.ValueSize;
    return status;
}

} // namespace

// The reference is held across the whole dispatch, so a port that lets go of its miniport
// meanwhile cannot destroy it under a running handler. The stream is only handed on, as the
// request's MinorTarget.
NTSTATUS DispatchProperty(ISubdevice* subdevice, PIRP irp, PUNKNOWN stream) {
    const PCFILTER_DESCRIPTOR* descriptor = nullptr;
    PUNKNOWN miniport = subdevice->ReferenceMiniport(&descriptor);
    if (!miniport) {
        irp->IoStatus.Information = 0;
        return STATUS_INVALID_DEVICE_REQUEST; // the device was stopped
    }
    const NTSTATUS status = Dispatch(miniport, stream, descriptor, irp);
    miniport->Release();
    return status;
}
