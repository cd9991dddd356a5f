// The port-class side of the software-key record.
#pragma once

#include <sim/SoftwareKeys.h>

namespace sim {

// The device's software key, assigning the next free one when the device has
// none yet. The key is made when missing; `created` says whether it was.
RegistryStatus FindOrAssignSoftwareKey(PDEVICE_OBJECT pdo, ULONG* instance, bool* created);

} // namespace sim
