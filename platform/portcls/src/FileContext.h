// What the framework keeps in the FsContext of the file objects it opens: a
// filter of a subdevice, or a pin created on such a filter.
#pragma once

#include <portcls.h>

#include "Subdevice.h"

constexpr ULONG kFilterContext = PoolTag('P', 'c', 'F', 'i');
constexpr ULONG kPinContext = PoolTag('P', 'c', 'P', 'i');

struct FilterInstance {
    ULONG kind;       // kFilterContext
    ISubdevice* port; // one reference
    ULONG pinCount;
    LONG pinInstances[1]; // pinCount entries: the pins open on this filter
};

struct PinInstance {
    ULONG kind;             // kPinContext
    FilterInstance* filter; // the I/O manager closes the filter after its pins
    ULONG pinId;
    IPortPin* pin; // one reference
};

inline FilterInstance* FilterOfFile(PFILE_OBJECT file) {
    auto* filter = file ? static_cast<FilterInstance*>(file->FsContext) : nullptr;
    return filter && filter->kind == kFilterContext ? filter : nullptr;
}

inline PinInstance* PinOfFile(PFILE_OBJECT file) {
    auto* pin = file ? static_cast<PinInstance*>(file->FsContext) : nullptr;
    return pin && pin->kind == kPinContext ? pin : nullptr;
}

// A pin's create request on a filter (the file object's RelatedFileObject):
// the pin becomes the file object's FsContext. Returns the request's status.
NTSTATUS CreatePin(PFILE_OBJECT file, FilterInstance* filter);
void ClosePin(PFILE_OBJECT file, PinInstance* pin);
