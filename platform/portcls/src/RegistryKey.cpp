/*
 * Serves IRegistryKey calls against the hive that Hive() returns; a key object holds a path into
 * that hive, not a handle or a pointer. Calls that reach the hive test their arguments first, then
 * run Check(), and only then read or change anything. Hive results go back through ToNtStatus,
 * while query answers are assembled as a Record and copied out under one rule for short buffers.
 * NewSubKey yields a further RegistryKey over the longer path, with its own access mask and
 * reference count.
 */
#include "RegistryKey.h"

#include <sim/RegistryHive.h>

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

namespace {

using sim::RegistryHive;
using sim::RegistryStatus;

// Asked for on each call and not kept in the key object, so a RegistryKey has no hive pointer that
// could go stale.
RegistryHive& Hive() {
    return RegistryHive::Current("IRegistryKey");
}

// Grants() compares specific key rights bit by bit, so generic bits must be replaced here or they
// would grant nothing. Other bits pass through: GENERIC_READ | DELETE becomes KEY_READ | DELETE.
ACCESS_MASK MapGenericAccess(ACCESS_MASK desired) {
    ACCESS_MASK access = desired & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (desired & (GENERIC_READ | GENERIC_EXECUTE))
        access |= KEY_READ;
    if (desired & GENERIC_WRITE)
        access |= KEY_WRITE;
    if (desired & GENERIC_ALL)
        access |= KEY_ALL_ACCESS;
    return access;
}

// Length counts bytes and no terminator is needed: a Length of 10 gives 5 characters. With Length
// 0 the Buffer is not looked at, so it may be null. The view borrows the caller's buffer.
std::u16string_view NameOf(PCUNICODE_STRING name) {
    return name->Length ? std::u16string_view(name->Buffer, name->Length / sizeof(WCHAR))
                        : std::u16string_view();
}

NTSTATUS ToNtStatus(RegistryStatus status) {
    switch (status) {
    case RegistryStatus::Ok:
        return STATUS_SUCCESS;
    // Callers have just passed Check(), so a key missing at this point went away in between and is
    // reported as deleted, not as a bad name.
    case RegistryStatus::KeyNotFound:
        return STATUS_KEY_DELETED;
    case RegistryStatus::ValueNotFound:
        return STATUS_OBJECT_NAME_NOT_FOUND;
    case RegistryStatus::InvalidName:
        return STATUS_OBJECT_NAME_INVALID;
    case RegistryStatus::HasSubKeys:
        return STATUS_CANNOT_DELETE;
    case RegistryStatus::ChildMustBeVolatile:
        return STATUS_CHILD_MUST_BE_VOLATILE;
    case RegistryStatus::WriteFailed:
        return STATUS_REGISTRY_IO_FAILED;
    }
    // Reached by a status outside the cases above; the switch has no default.
    return STATUS_UNSUCCESSFUL;
}

// One information record as the caller receives it: the fixed part, then the
// variable part (names, data).
class Record {
public:
    // `fixedSize` is the offset of the trailing array, not sizeof(Header), which also counts the
    // array's first element and padding. For KEY_VALUE_PARTIAL_INFORMATION that is 12 bytes and
    // not 16.
    template <class Header>
    Record(const Header& header, ULONG fixedSize) : bytes_(fixedSize), fixedSize_(fixedSize) {
        std::memcpy(bytes_.data(), &header, fixedSize);
    }
    ULONG Size() const { return ULONG(bytes_.size()); }
    void Append(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes_.insert(bytes_.end(), p, p + size);
    }
    // Bytes added by the resize are zero, so the gap carries no stray memory to the caller. A size
    // below Size() would cut the record.
    void PadTo(ULONG size) { bytes_.resize(size); }
    // Overwrites a ULONG already in the record; offset + 4 must not pass Size().
    void Patch(ULONG offset, ULONG value) { std::memcpy(bytes_.data() + offset, &value, 4); }

    // The fixed part must fit; the rest is returned when it fits too.
    NTSTATUS Deliver(PVOID buffer, ULONG length, PULONG resultLength) const {
        *resultLength = Size();
        // The full size is already stored and the length is tested before the pointer, so a probe
        // with a null buffer and length 0 gets STATUS_BUFFER_TOO_SMALL together with the size to
        // allocate.
        if (length < fixedSize_)
            return STATUS_BUFFER_TOO_SMALL;
        if (!buffer)
            return STATUS_INVALID_PARAMETER;
        // With a fixed part of 12 and 8 bytes of data, lengths 12 to 19 return just the 12 bytes
        // and STATUS_BUFFER_OVERFLOW, and 20 or more returns everything. The lengths in the fixed
        // part describe the whole value either way.
        const bool fits = length >= Size();
        std::memcpy(buffer, bytes_.data(), fits ? Size() : fixedSize_);
        return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    }

private:
    std::vector<uint8_t> bytes_;
    ULONG fixedSize_;
};

// Name lengths in the records are in bytes and count no terminator; none is appended either.
ULONG ByteLength(std::u16string_view name) {
    return ULONG(name.size() * sizeof(WCHAR));
}

NTSTATUS DeliverValue(std::u16string_view name, const sim::RegistryValue& value,
                      KEY_VALUE_INFORMATION_CLASS informationClass, PVOID buffer, ULONG length,
                      PULONG resultLength) {
    const auto dataLength = ULONG(value.data.size());
    switch (informationClass) {
    case KeyValueBasicInformation: {
        const KEY_VALUE_BASIC_INFORMATION header{0, value.type, ByteLength(name), {}};
        Record record(header, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name));
        record.Append(name.data(), ByteLength(name));
        return record.Deliver(buffer, length, resultLength);
    }
    case KeyValueFullInformation: {
        // DataOffset stays 0 until the name has been appended, since its value depends on the
        // name's length.
        KEY_VALUE_FULL_INFORMATION header{0, value.type, 0, dataLength, ByteLength(name), {}};
        Record record(header, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name));
        record.Append(name.data(), ByteLength(name));
        // The data start on a ULONG boundary after the name.
        const ULONG dataOffset = (record.Size() + 3) & ~3u;
        // A name of 5 characters ends at 20 + 10 = 30, so the data start at 32. Padding has to
        // come before the data are appended, or they would land at 30 while DataOffset says 32.
        record.PadTo(dataOffset);
        record.Patch(FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, DataOffset), dataOffset);
        record.Append(value.data.data(), dataLength);
        return record.Deliver(buffer, length, resultLength);
    }
    case KeyValuePartialInformation: {
        const KEY_VALUE_PARTIAL_INFORMATION header{0, value.type, dataLength, {}};
        Record record(header, FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data));
        record.Append(value.data.data(), dataLength);
        return record.Deliver(buffer, length, resultLength);
    }
    }
    // An information class not handled above leaves *resultLength unwritten.
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS DeliverKey(std::u16string_view name, ULONG informationClass, PVOID buffer, ULONG length,
                    PULONG resultLength) {
    // Refused before a record is built, so *resultLength is not written here.
    if (informationClass != KeyBasicInformation)
        return STATUS_NOT_IMPLEMENTED;
    // The hive keeps no write times.
    const KEY_BASIC_INFORMATION header{{.QuadPart = 0}, 0, ByteLength(name), {}};
    Record record(header, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name));
    record.Append(name.data(), ByteLength(name));
    return record.Deliver(buffer, length, resultLength);
}

} // namespace

RegistryKey::RegistryKey(std::u16string path, ACCESS_MASK access)
    : path_(std::move(path)), access_(MapGenericAccess(access)) {}

STDMETHODIMP RegistryKey::QueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRegistryKey)) {
        *object = static_cast<IRegistryKey*>(this);
        // The caller owns this reference and must release it; a failed query nulls *object and
        // adds none.
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) RegistryKey::AddRef() {
    return ++references_;
}

STDMETHODIMP_(ULONG) RegistryKey::Release() {
    // The count is copied out because references_ no longer exists after the delete. The decrement
    // is atomic, so just one caller sees zero.
    const ULONG left = --references_;
    if (left == 0)
        delete this;
    return left;
}

NTSTATUS RegistryKey::Check(ACCESS_MASK needed) const {
    // deleted_ is needed besides the lookup: if another key is later created at the same path,
    // this object must go on reporting its own key as deleted. A `needed` of 0 tests existence
    // alone.
    if (deleted_ || !Hive().KeyExists(path_))
        return STATUS_KEY_DELETED;
    return Grants(needed) ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

STDMETHODIMP RegistryKey::QueryKey(ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length,
                                   PULONG ResultLength) {
    PAGED_CODE();
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS status = Check(KEY_QUERY_VALUE); !NT_SUCCESS(status))
        return status;
    // A path without a backslash works too: rfind gives npos, adding 1 wraps to 0, and the name is
    // the whole path.
    const std::size_t slash = path_.rfind(u'\\');
    const std::u16string_view name = std::u16string_view(path_).substr(slash + 1);
    return DeliverKey(name, KeyInformationClass, KeyInformation, Length, ResultLength);
}

STDMETHODIMP RegistryKey::EnumerateKey(ULONG Index, ULONG KeyInformationClass, PVOID KeyInformation,
                                       ULONG Length, PULONG ResultLength) {
    PAGED_CODE();
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS status = Check(KEY_ENUMERATE_SUB_KEYS); !NT_SUCCESS(status))
        return status;
    // The list is fetched anew for each Index, so creating or deleting subkeys between calls can
    // change which key an index means. A null list means the key went away after Check().
    const auto names = Hive().SubKeys(path_);
    if (!names)
        return STATUS_KEY_DELETED;
    if (Index >= names->size())
        return STATUS_NO_MORE_ENTRIES;
    return DeliverKey((*names)[Index], KeyInformationClass, KeyInformation, Length, ResultLength);
}

STDMETHODIMP RegistryKey::QueryValueKey(PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length,
                                        PULONG ResultLength) {
    PAGED_CODE();
    if (!ValueName || !ResultLength)
        return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS status = Check(KEY_QUERY_VALUE); !NT_SUCCESS(status))
        return status;
    sim::RegistryValue value;
    const RegistryStatus found = Hive().QueryValue(path_, NameOf(ValueName), &value);
    if (found != RegistryStatus::Ok)
        return ToNtStatus(found);
    // The name in the answer is the caller's own spelling, not one read back from the hive.
    return DeliverValue(NameOf(ValueName), value, KeyValueInformationClass, KeyValueInformation,
                        Length, ResultLength);
}

STDMETHODIMP RegistryKey::EnumerateValueKey(ULONG Index,
                                            KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length,
                                            PULONG ResultLength) {
    PAGED_CODE();
    if (!ResultLength)
        return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS status = Check(KEY_QUERY_VALUE); !NT_SUCCESS(status))
        return status;
    const auto values = Hive().Values(path_);
    if (!values)
        return STATUS_KEY_DELETED;
    if (Index >= values->size())
        return STATUS_NO_MORE_ENTRIES;
    const RegistryHive::NamedValue& nv = (*values)[Index];
    return DeliverValue(nv.name, nv.value, KeyValueInformationClass, KeyValueInformation, Length,
                        ResultLength);
}

STDMETHODIMP RegistryKey::SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data,
                                      ULONG DataSize) {
    PAGED_CODE();
    // Null Data is accepted with a DataSize of 0 and stores an empty value.
    if (!ValueName || (!Data && DataSize > 0))
        return STATUS_INVALID_PARAMETER;
    if (const NTSTATUS status = Check(KEY_SET_VALUE); !NT_SUCCESS(status))
        return status;
    const auto* bytes = static_cast<const uint8_t*>(Data);
    sim::RegistryValue value{Type, std::vector<uint8_t>(bytes, bytes + DataSize)};
    return ToNtStatus(Hive().SetValue(path_, NameOf(ValueName), std::move(value)));
}

STDMETHODIMP RegistryKey::QueryRegistryValues(PVOID, PVOID) {
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP RegistryKey::NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                                    ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                                    ULONG CreateOptions, PULONG Disposition) {
    PAGED_CODE();
    if (!RegistrySubKey || !SubKeyName || (CreateOptions & ~ULONG(REG_OPTION_VOLATILE)) != 0)
        return STATUS_INVALID_PARAMETER;
    *RegistrySubKey = nullptr;
    if (OuterUnknown)
        return STATUS_NOT_IMPLEMENTED; // keys are not aggregated
    // No right is asked for yet: opening an existing subkey needs none on this key, and
    // KEY_CREATE_SUB_KEY is tested below once the subkey proves to be missing.
    if (const NTSTATUS status = Check(0); !NT_SUCCESS(status))
        return status;
    const std::u16string_view name = NameOf(SubKeyName);
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string path = path_ + u"\\" + std::u16string(name);
    // Only the last component may be new, as when creating a key relative to an open one.
    const std::size_t slash = path.rfind(u'\\');
    // For the name a\b under key K, K\a must exist already. For a plain a, the part tested is this
    // key's own path.
    if (!Hive().KeyExists(std::u16string_view(path).substr(0, slash)))
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Stays false when the subkey is found, which makes the disposition REG_OPENED_EXISTING_KEY;
    // REG_OPTION_VOLATILE then has no effect.
    bool created = false;
    if (!Hive().KeyExists(path)) {
        if (!Grants(KEY_CREATE_SUB_KEY))
            return STATUS_ACCESS_DENIED;
        const RegistryStatus status =
            Hive().CreateKey(path, (CreateOptions & REG_OPTION_VOLATILE) != 0, &created);
        if (status != RegistryStatus::Ok)
            return ToNtStatus(status);
    }
    // The new object starts with one reference, which passes to the caller.
    auto* key = new (std::nothrow) RegistryKey(path, DesiredAccess);
    if (!key)
        return STATUS_INSUFFICIENT_RESOURCES;
    *RegistrySubKey = key;
    if (Disposition)
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return STATUS_SUCCESS;
}

STDMETHODIMP RegistryKey::DeleteKey() {
    PAGED_CODE();
    if (const NTSTATUS status = Check(DELETE); !NT_SUCCESS(status))
        return status;
    const NTSTATUS status = ToNtStatus(Hive().DeleteKey(path_));
    // Set only on success: a key refused because it has subkeys stays usable through this object.
    // The object itself lives on until its last Release.
    deleted_ = NT_SUCCESS(status);
    return status;
}
