// IOCTL_KS_PROPERTY on a filter: the request found in the filter's or a
// node's automation table and handed to the item's handler.
#pragma once

#include <portcls.h>

#include "Subdevice.h"

// Serves the property request `irp` (not completed here); IoStatus.Information
// is the value size the handler returned. `stream` is the request's
// MinorTarget: the stream of the pin it was sent to, null on a filter.
NTSTATUS DispatchProperty(ISubdevice* subdevice, PIRP irp, PUNKNOWN stream = nullptr);
