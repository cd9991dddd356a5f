// A pin of a DirectMusic filter: one stream of the miniport with its event
// allocator and the port's master clock, run through its states by the
// pin's connection-state property. A render pin hands its client's timed
// writes to the stream as events; a capture pin is the stream's output and
// pulls its events whenever the stream's service group is serviced.
#pragma once

#include <dmusicks.h>

#include "Subdevice.h"

NTSTATUS NewMidiPin(ISubdevice* port, PMINIPORTDMUS miniport, PMASTERCLOCK clock, ULONG pinId,
                    BOOLEAN capture, const VOID* format, ULONG formatSize, IPortPin** pin);
