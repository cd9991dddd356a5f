// What the port-class framework has recorded for an adapter's device, for
// the machine's tools and tests.
#pragma once

#include <portcls.h>

#include <string>
#include <vector>

namespace sim {

struct PhysicalConnection {
    PUNKNOWN from; // the ports, as registered
    ULONG fromPin;
    PUNKNOWN to;
    ULONG toPin;
};

struct RegisteredSubdevice {
    std::u16string name;
    PUNKNOWN port; // its IUnknown
    std::vector<GUID> categories;
};

// The device's subdevices in registration order and its physical connections;
// both empty again once the device has been stopped.
std::vector<RegisteredSubdevice> RegisteredSubdevices(PDEVICE_OBJECT deviceObject);
std::vector<PhysicalConnection> PhysicalConnections(PDEVICE_OBJECT deviceObject);

} // namespace sim
