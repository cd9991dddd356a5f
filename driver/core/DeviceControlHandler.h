// The private property set's handler: every request of the device-control
// set, checked and turned into one adapter operation.
#pragma once

#include <wdm.h>
#include <portcls.h>

#include "IAdapterCommon.h"

// Serves one request of PROPSETID_DeviceControl for `adapter`. A GET verb bit
// wins over SET; an id without a row for the verb, a value shorter than the
// row's minimum or a null value is STATUS_INVALID_PARAMETER with nothing done.
// The requests report success whatever the operation did, except the rate
// (id 12) and the firmware requests (ids 40 to 52), which return its status.
NTSTATUS HandleDeviceControl(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request);

// The handler that the topology filter names for every item of the set: the
// request's major target is the topology miniport, whose adapter serves it.
NTSTATUS DeviceControlHandler(PPCPROPERTY_REQUEST request);
