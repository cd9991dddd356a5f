// The wave-cyclic miniport: the device's PCM render and capture endpoint.
#pragma once

#include <wdm.h>
#include <portcls.h>

// The creation function of the start-up code: a zeroed miniport from pool
// with one reference, returned as its non-delegating unknown.
NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType);
