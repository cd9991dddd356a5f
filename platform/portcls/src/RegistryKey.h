// An open registry key as port class hands it to a driver: IRegistryKey over
// one key of the machine's hive.
#pragma once

#include <portcls.h>

#include <atomic>
#include <string>

// Allocated with new rather than from pool: the driver's leak check at unload
// must see the driver's own blocks only.
class RegistryKey final : public IRegistryKey {
public:
    // `path` names an existing key of the hive; `access` as the caller asked.
    RegistryKey(std::u16string path, ACCESS_MASK access);

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP QueryKey(ULONG KeyInformationClass, PVOID KeyInformation, ULONG Length,
                          PULONG ResultLength) override;
    STDMETHODIMP EnumerateKey(ULONG Index, ULONG KeyInformationClass, PVOID KeyInformation,
                              ULONG Length, PULONG ResultLength) override;
    STDMETHODIMP QueryValueKey(PUNICODE_STRING ValueName,
                               KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                               PVOID KeyValueInformation, ULONG Length,
                               PULONG ResultLength) override;
    STDMETHODIMP EnumerateValueKey(ULONG Index,
                                   KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                   PVOID KeyValueInformation, ULONG Length,
                                   PULONG ResultLength) override;
    STDMETHODIMP SetValueKey(PUNICODE_STRING ValueName, ULONG Type, PVOID Data,
                             ULONG DataSize) override;
    STDMETHODIMP QueryRegistryValues(PVOID QueryTable, PVOID Context) override;
    STDMETHODIMP NewSubKey(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                           ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName,
                           ULONG CreateOptions, PULONG Disposition) override;
    STDMETHODIMP DeleteKey() override;

private:
    ~RegistryKey() = default;

    bool Grants(ACCESS_MASK needed) const { return (access_ & needed) == needed; }
    // STATUS_SUCCESS when the key is still there and the access was granted.
    NTSTATUS Check(ACCESS_MASK needed) const;

    std::atomic<ULONG> references_{1};
    const std::u16string path_;
    const ACCESS_MASK access_; // generic rights mapped to key rights
    bool deleted_ = false;
};
