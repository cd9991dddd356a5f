// Device interfaces: what drivers register for their PDO, enabled as the
// kernel's symbolic links and listed by class for user mode.
#include "PnpRecords.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// The tag marks the link buffers that IoRegisterDeviceInterface allocates and hands to drivers.
constexpr ULONG kTagInterface = 0x66497044; // 'DpIf'
constexpr std::u16string_view kLinkPrefix = u"\\??\\";

std::u16string ClassName(const GUID& guid) {
    char text[40];
    // The format yields 38 characters: 32 hex digits, four hyphens and two braces. With the
    // terminator that fits in 40.
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                  guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return std::u16string(text, text + 38);
}

std::u16string_view View(PCUNICODE_STRING text) {
    // A missing string reads as an empty one, which is how a driver registers an interface without
    // a reference string.
    if (!text || !text->Buffer)
        return {};
    // Length counts bytes and leaves out any terminator: a Length of 8 is four characters.
    return {text->Buffer, text->Length / sizeof(WCHAR)};
}

// Folds the 26 ASCII letters only; other characters must match exactly.
char16_t Upper(char16_t c) {
    return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c;
}

// Links name the same interface whatever their case (as UpperCase folds it).
bool SameLink(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](char16_t x, char16_t y) { return Upper(x) == Upper(y); });
}

} // namespace

NTSTATUS PnpManager::RegisterInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                                       std::u16string_view referenceString,
                                       std::u16string* symbolicLink) {
    // Find passes over removed devices, so a PDO cannot gain interfaces after its removal.
    PnpDevice* device = Find(pdo);
    if (!device)
        return STATUS_INVALID_DEVICE_REQUEST;
    // A backslash sets the reference string off from the rest of the link, so the string itself
    // may not hold one.
    if (referenceString.find(u'\\') != std::u16string_view::npos)
        return STATUS_INVALID_PARAMETER;
    std::u16string name = device->instanceId_;
    // The instance id becomes one path component: USB\VID_12AB&PID_0003\1 turns into
    // USB#VID_12AB&PID_0003#1, and the class follows after another #.
    std::replace(name.begin(), name.end(), u'\\', u'#');
    name += u"#" + ClassName(interfaceClass);
    // The kernel link is the name without the prefix and without the reference string; the
    // symbolic link has both. An interface starts disabled.
    Interface entry{
        pdo,  interfaceClass, std::u16string(referenceString), std::u16string(kLinkPrefix) + name,
        name, false};
    if (!referenceString.empty())
        entry.symbolicLink += u"\\" + entry.referenceString;
    *symbolicLink = entry.symbolicLink;
    const bool known = std::any_of(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
        return SameLink(i.symbolicLink, entry.symbolicLink);
    });
    // Registering the same link again succeeds and leaves the existing entry, with its enabled
    // state, as it is.
    if (!known)
        interfaces_.push_back(std::move(entry));
    return STATUS_SUCCESS;
}

NTSTATUS PnpManager::SetInterfaceState(std::u16string_view symbolicLink, bool enable) {
    auto entry = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const Interface& i) {
        return SameLink(i.symbolicLink, symbolicLink);
    });
    if (entry == interfaces_.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // A repeated request succeeds without a notification, so listeners hear of changes only.
    if (entry->enabled == enable)
        return STATUS_SUCCESS;
    if (enable) {
        // The flag and the event wait for the kernel link. If it cannot be made, the interface
        // stays disabled and no listener is told.
        const NTSTATUS status = kernel_.CreateSymbolicLink(entry->kernelLink, entry->pdo);
        if (!NT_SUCCESS(status))
            return status;
    } else {
        kernel_.DeleteSymbolicLink(entry->kernelLink);
    }
    entry->enabled = enable;
    NotifyInterface(
        enable ? DeviceEvent::Kind::InterfaceArrival : DeviceEvent::Kind::InterfaceRemoval, *entry);
    return STATUS_SUCCESS;
}

// The entries stay registered. Disabled ones are skipped, so when ReleaseFromDriver calls this
// after SurpriseRemove already has, no removal is announced twice.
void PnpManager::DisableInterfaces(PDEVICE_OBJECT pdo) {
    for (Interface& entry : interfaces_)
        if (entry.pdo == pdo && entry.enabled) {
            kernel_.DeleteSymbolicLink(entry.kernelLink);
            entry.enabled = false;
            NotifyInterface(DeviceEvent::Kind::InterfaceRemoval, entry);
        }
}

ULONG PnpManager::AddDeviceEventListener(DeviceEventListener listener) {
    // The id comes from a counter, so erasing a listener does not free its id for the next one.
    listeners_.emplace(++nextListener_, std::move(listener));
    return nextListener_;
}

void PnpManager::RemoveDeviceEventListener(ULONG id) {
    listeners_.erase(id);
}

void PnpManager::Notify(const DeviceEvent& event) {
    // A listener may add or remove listeners while it hears the event.
    std::vector<DeviceEventListener> listeners;
    for (auto& [id, listener] : listeners_)
        listeners.push_back(listener);
    // The copy decides who hears the event: a listener removed meanwhile still does, one added
    // meanwhile does not.
    for (auto& listener : listeners)
        listener(event);
}

void PnpManager::NotifyInterface(DeviceEvent::Kind kind, const Interface& entry) {
    Notify({kind, entry.interfaceClass, u"\\\\?\\" + entry.symbolicLink.substr(kLinkPrefix.size()),
            entry.pdo});
}

std::vector<DeviceInterface> PnpManager::Interfaces(const GUID& interfaceClass) const {
    std::vector<DeviceInterface> found;
    for (const Interface& entry : interfaces_) {
        if (!entry.enabled || !IsEqualGUID(entry.interfaceClass, interfaceClass))
            continue;
        // ReleaseFromDriver marks the device Removed before it disables the interfaces one by one.
        // A listener asking in between can meet an enabled entry with no device, whose service and
        // instance id are then left empty.
        const PnpDevice* device = Find(entry.pdo);
        found.push_back({entry.interfaceClass, entry.referenceString, entry.symbolicLink,
                         u"\\\\?\\" + entry.symbolicLink.substr(kLinkPrefix.size()), entry.pdo,
                         device ? device->service_ : std::string(),
                         device ? device->instanceId_ : std::u16string()});
    }
    return found;
}

std::optional<DeviceInterface>
PnpManager::FindInterface(PDEVICE_OBJECT pdo, const GUID& interfaceClass,
                          std::u16string_view referenceString) const {
    // Built on Interfaces, so a disabled interface is not found. The reference string must match
    // in case too, unlike a whole link in SameLink.
    for (DeviceInterface& found : Interfaces(interfaceClass))
        if (found.pdo == pdo && found.referenceString == referenceString)
            return found;
    return std::nullopt;
}

} // namespace sim

using namespace sim;

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                   const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                   PUNICODE_STRING SymbolicLinkName) {
    PnpManager& pnp = PnpManager::Current("IoRegisterDeviceInterface");
    PAGED_CODE();
    if (!PhysicalDeviceObject || !InterfaceClassGuid || !SymbolicLinkName)
        return STATUS_INVALID_PARAMETER;
    std::u16string link;
    NTSTATUS status = pnp.RegisterInterface(PhysicalDeviceObject, *InterfaceClassGuid,
                                            View(ReferenceString), &link);
    if (!NT_SUCCESS(status))
        return status;
    const SIZE_T bytes = (link.size() + 1) * sizeof(WCHAR);
    // The buffer passes to the caller, who frees it. When the allocation fails the interface stays
    // registered, and another call finds the entry and tries again.
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, bytes, kTagInterface));
    if (!buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::copy(link.begin(), link.end(), buffer);
    buffer[link.size()] = 0;
    SymbolicLinkName->Buffer = buffer;
    // Length leaves out the terminator and MaximumLength counts it: 60 characters give 120 and
    // 122.
    SymbolicLinkName->Length = USHORT(link.size() * sizeof(WCHAR));
    SymbolicLinkName->MaximumLength = USHORT(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable) {
    PnpManager& pnp = PnpManager::Current("IoSetDeviceInterfaceState");
    PAGED_CODE();
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    return pnp.SetInterfaceState(View(SymbolicLinkName), Enable != FALSE);
}
