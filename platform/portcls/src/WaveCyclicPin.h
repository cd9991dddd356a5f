// A pin of a wave-cyclic filter: one stream of the miniport, run through its
// states by the pin's connection-state property and served by the stream's
// service group.
#pragma once

#include <portcls.h>

#include "Subdevice.h"

// Creates the miniport's stream for pin `pinId` with a copy of `format`
// (formatSize bytes) that lives as long as the stream.
NTSTATUS NewWaveCyclicPin(PMINIPORTWAVECYCLIC miniport, ULONG pinId, BOOLEAN capture,
                          const VOID* format, ULONG formatSize, IPortPin** pin);
