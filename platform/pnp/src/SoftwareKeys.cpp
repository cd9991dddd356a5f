/*
 * Records which numbered software key under the media class belongs to which device, keyed by PDO.
 * The caller sets the number through AssignSoftwareKey, or FindOrAssignSoftwareKey reuses the
 * device's number or picks a free one. Both create the registry key first and write the record
 * only on success, so a failed call leaves an earlier record as it was. Each record carries its
 * hive's serial, so after a change of hive the old ones read as absent.
 */
#include <sim/SoftwareKeys.h>

#include <map>
#include <mutex>

namespace sim {
namespace {

// The software-key numbers the registry has room for: "0000" to "9999".
constexpr ULONG kInstanceLimit = 10000;

struct Record {
    uint64_t hiveSerial; // records of an earlier hive do not count
    ULONG instance;
};

// Guards g_records. Lookup and IsHeld take no lock themselves, so their callers must hold it; it
// is not recursive.
std::mutex g_mutex;
std::map<PDEVICE_OBJECT, Record> g_records;

std::optional<ULONG> Lookup(const RegistryHive& hive, PDEVICE_OBJECT pdo) {
    const auto it = g_records.find(pdo);
    if (it == g_records.end() || it->second.hiveSerial != hive.Serial())
        return std::nullopt;
    return it->second.instance;
}

bool IsHeld(const RegistryHive& hive, ULONG instance) {
    for (const auto& [pdo, record] : g_records)
        if (record.hiveSerial == hive.Serial() && record.instance == instance)
            return true;
    return false;
}

} // namespace

std::u16string SoftwareKeyPath(ULONG instance) {
    std::u16string digits(4, u'0');
    // Fills from the last digit: 42 gives "0042". Higher digits would be dropped, 12345 giving
    // "2345", so callers keep instance below kInstanceLimit.
    for (int i = 3; i >= 0; --i, instance /= 10)
        digits[i] = char16_t(u'0' + instance % 10);
    return std::u16string(kMediaClassKey) + u"\\" + digits;
}

RegistryStatus AssignSoftwareKey(PDEVICE_OBJECT pdo, ULONG instance) {
    RegistryHive& hive = RegistryHive::Current("AssignSoftwareKey");
    if (instance >= kInstanceLimit)
        return RegistryStatus::InvalidName;
    std::lock_guard lock(g_mutex);
    const RegistryStatus status = hive.CreateKey(SoftwareKeyPath(instance));
    if (status == RegistryStatus::Ok)
        g_records[pdo] = {hive.Serial(), instance};
    return status;
}

std::optional<ULONG> SoftwareKeyOf(PDEVICE_OBJECT pdo) {
    RegistryHive& hive = RegistryHive::Current("SoftwareKeyOf");
    std::lock_guard lock(g_mutex);
    return Lookup(hive, pdo);
}

RegistryStatus FindOrAssignSoftwareKey(PDEVICE_OBJECT pdo, ULONG* instance, bool* created) {
    RegistryHive& hive = RegistryHive::Current("PcNewRegistryKey");
    std::lock_guard lock(g_mutex);
    std::optional<ULONG> assigned = Lookup(hive, pdo);
    if (!assigned) {
        ULONG free = 0;
        // A number held by a device stays taken even when its key has been deleted. With 0 held
        // and a key present at "0001", the search stops at 2.
        while (free < kInstanceLimit &&
               (IsHeld(hive, free) || hive.KeyExists(SoftwareKeyPath(free))))
            ++free;
        if (free == kInstanceLimit)
            return RegistryStatus::InvalidName;
        assigned = free;
    }
    // A key deleted through an earlier IRegistryKey is made again.
    const RegistryStatus status = hive.CreateKey(SoftwareKeyPath(*assigned), false, created);
    if (status != RegistryStatus::Ok)
        return status;
    g_records[pdo] = {hive.Serial(), *assigned};
    *instance = *assigned;
    return RegistryStatus::Ok;
}

} // namespace sim
