// The resource list handed to StartDevice.
#pragma once

#include <portcls.h>

// An empty list: the device is a USB function, which has no hardware
// resources of its own.
NTSTATUS NewResourceList(PRESOURCELIST* OutResourceList);
