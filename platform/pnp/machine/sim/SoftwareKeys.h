// The machine's record of which software key belongs to which device: the
// NNNN key under the media class key that PcNewRegistryKey opens as the
// driver's registry key.
#pragma once

#include <wdm.h>

#include <sim/RegistryHive.h>

#include <optional>
#include <string>
#include <string_view>

namespace sim {

inline constexpr std::u16string_view kMediaClassKey =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\"
    u"{4d36e96c-e325-11ce-bfc1-08002be10318}";

// The PnP manager gives the device whose PDO is `pdo` the software key
// `instance` (0 is "0000"), creating the key when missing. The record is kept
// for the current hive only and does not outlive the process.
RegistryStatus AssignSoftwareKey(PDEVICE_OBJECT pdo, ULONG instance);

// The software key of the device, when it has one. A device without one gets
// the lowest instance whose key does not exist and no other device holds, the
// first time PcNewRegistryKey opens its driver key, and keeps it.
std::optional<ULONG> SoftwareKeyOf(PDEVICE_OBJECT pdo);

// The device's software key, assigning the next free one when the device has
// none yet (PcNewRegistryKey's driver key). The key is made when missing;
// `created` says whether it was.
RegistryStatus FindOrAssignSoftwareKey(PDEVICE_OBJECT pdo, ULONG* instance, bool* created);

// "<media class key>\NNNN".
std::u16string SoftwareKeyPath(ULONG instance);

} // namespace sim
