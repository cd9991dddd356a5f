// What the PnP manager keeps per driver package and per device interface.
#pragma once

#include <sim/PnpManager.h>

namespace sim {

struct PnpManager::Package {
    std::u16string hardwareId;
    std::string service;
    PDRIVER_INITIALIZE driverEntry;
    std::u16string serviceName;  // UTF-16 service name behind ServiceKeyName
    std::u16string registryPath; // \REGISTRY\MACHINE\...\Services\<service>
    PDRIVER_OBJECT driver = nullptr;
    ULONG devices = 0; // added devices not yet removed
};

struct PnpManager::Interface {
    PDEVICE_OBJECT pdo;
    GUID interfaceClass;
    std::u16string referenceString;
    std::u16string symbolicLink; // \??\<device>#{class}[\<reference>]
    std::u16string kernelLink;   // <device>#{class}: the kernel's link to the PDO
    bool enabled = false;
};

} // namespace sim
