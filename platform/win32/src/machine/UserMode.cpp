// The machine's side of the user-mode system calls: the hive, the PnP
// manager's interfaces and device events, and the drives in the state folder.
#include <sim/UserMode.h>

#include <dbt.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>

namespace sim {

namespace {

// The switch has no default, so a status without a case of its own falls through to
// ERROR_GEN_FAILURE.
LONG ErrorOf(RegistryStatus status) {
    switch (status) {
    case RegistryStatus::Ok:
        return ERROR_SUCCESS;
    case RegistryStatus::KeyNotFound:
    case RegistryStatus::ValueNotFound:
        return ERROR_FILE_NOT_FOUND;
    case RegistryStatus::InvalidName:
        return ERROR_INVALID_PARAMETER;
    case RegistryStatus::HasSubKeys:
    case RegistryStatus::ChildMustBeVolatile:
        return ERROR_ACCESS_DENIED;
    case RegistryStatus::WriteFailed:
        return ERROR_REGISTRY_IO_FAILED;
    }
    return ERROR_GEN_FAILURE;
}

// A process object becomes signalled when the process ends. The zero time-out makes this a poll: a
// living process gives STATUS_TIMEOUT at once, and the caller is not held up.
bool ProcessClosed(PEPROCESS process) {
    LARGE_INTEGER now{};
    return KeWaitForSingleObject(process, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// The drive folder's name for a Windows path: c:\A\b.dll -> c/a/b.dll.
bool DrivePath(std::u16string_view windowsPath, std::filesystem::path* relative) {
    // The size test comes first because the others index up to the third character. "c:\" is the
    // shortest path that passes; "c:file" and "\\server\share" are refused.
    if (windowsPath.size() < 3 || windowsPath[1] != u':' ||
        (windowsPath[2] != u'\\' && windowsPath[2] != u'/') || !std::isalpha(windowsPath[0]))
        return false;
    // The colon is dropped and the rest begins at the separator, so "C:\A" becomes "c" followed by
    // "/a".
    std::string path(1, char(std::tolower(windowsPath[0])));
    for (char16_t c : windowsPath.substr(2)) {
        if (c > 0x7F || c == 0)
            return false;
        // Lower-casing happens here for both InstallFile and HostFile, so a file put in as
        // "VDA.DLL" is found as "vda.dll" even where the host's file names are case-sensitive.
        path.push_back(c == u'\\' ? '/' : char(std::tolower(char(c))));
    }
    *relative = std::filesystem::path(path).lexically_normal();
    // Normalising resolves dots by text alone. A path that climbs past the drives folder keeps a
    // leading "..": c:\..\..\x turns into ../x and is refused.
    return relative->begin() != relative->end() && *relative->begin() != "..";
}

} // namespace

// Registrations and the inbox are tied by the wake event. Deliver queues a record under the event
// and signals it; the owner then takes records out with ReceiveDeviceNotification. Each
// registration owns a reference to its event and its process, given back through Release just
// before the entry goes.
struct UserMode::Impl final : Win32Services {
    struct Registration {
        ULONG64 id;
        PEPROCESS process; // referenced
        PKEVENT wake;      // referenced
        // Chosen by the caller and handed back unchanged in each record.
        ULONG64 recipient;
        // Tells which of the following fields count: the interface class when true, the device and
        // handle when false.
        bool byClass;
        GUID interfaceClass;
        PDEVICE_OBJECT device; // the device a handle registration's file was opened on
        HANDLE handle;
    };

    explicit Impl(Machine& machine)
        : machine(machine), drives(machine.Registry().File().parent_path() / "drives") {
        // Registered in the body, when the registrations and the inbox are already constructed,
        // since Deliver uses both.
        listener = machine.Pnp().AddDeviceEventListener(
            [this](const DeviceEvent& event) { Deliver(event); });
    }

    ~Impl() override {
        // The listener goes first, so that no event reaches Deliver while the references are being
        // dropped.
        machine.Pnp().RemoveDeviceEventListener(listener);
        for (Registration& registration : registrations)
            Release(registration);
    }

    // Gives back what RegisterDeviceNotification took but leaves the entry in place. Call it once
    // per registration, and erase the entry afterwards.
    static void Release(Registration& registration) {
        ObDereferenceObject(registration.wake);
        ObDereferenceObject(registration.process);
    }

    // Events left for a wake event that no registration uses any more go.
    void PruneInbox() {
        // Registrations may share a wake event, so a queue stays while one of them still names it.
        // After the last has gone nothing here holds the event, and its address could come to
        // belong to another one.
        std::erase_if(inbox, [this](const auto& entry) {
            return std::none_of(registrations.begin(), registrations.end(),
                                [&](const Registration& r) { return r.wake == entry.first; });
        });
    }

    void Deliver(const DeviceEvent& event) {
        // A killed process never unregisters, so its entries are cleared when the next event
        // arrives. The predicate also releases; that works because it runs exactly once per
        // element.
        std::erase_if(registrations, [](Registration& r) {
            if (!ProcessClosed(r.process))
                return false;
            Release(r);
            return true;
        });
        PruneInbox();
        for (Registration& r : registrations) {
            DeviceNotificationRecord record{r.recipient, r.id, 0, 0, {}, {}, nullptr};
            // Class registrations hear of interfaces coming and going, handle registrations only
            // of the device's removal. Each test excludes the other's event kind.
            if (r.byClass && event.kind != DeviceEvent::Kind::DeviceRemoved &&
                IsEqualGUID(r.interfaceClass, event.interfaceClass)) {
                record.event = event.kind == DeviceEvent::Kind::InterfaceArrival
                                   ? DBT_DEVICEARRIVAL
                                   : DBT_DEVICEREMOVECOMPLETE;
                record.deviceType = DBT_DEVTYP_DEVICEINTERFACE;
                record.interfaceClass = event.interfaceClass;
                record.name = event.devicePath;
            } else if (!r.byClass && event.kind == DeviceEvent::Kind::DeviceRemoved &&
                       InStack(event.pdo, r.device)) {
                // The event names the bottom of the stack, while the file may have been opened on
                // a device attached above it, hence the search through InStack.
                record.event = DBT_DEVICEREMOVECOMPLETE;
                record.deviceType = DBT_DEVTYP_HANDLE;
                record.handle = r.handle;
            } else {
                continue;
            }
            // The record is queued before the event is set, so a woken waiter finds it. Setting an
            // event that is already signalled adds no second wake-up; a reader should therefore
            // keep receiving until it gets false.
            inbox[r.wake].push_back(std::move(record));
            KeSetEvent(r.wake, IO_NO_INCREMENT, FALSE);
        }
    }

    // Climbs from the pdo, itself included, through the attached devices. The registered device is
    // only compared by address.
    static bool InStack(PDEVICE_OBJECT pdo, PDEVICE_OBJECT device) {
        for (PDEVICE_OBJECT d = pdo; d; d = d->AttachedDevice)
            if (d == device)
                return true;
        return false;
    }

    // Win32Services
    LONG RegCreateKey(std::u16string_view path, bool isVolatile, bool* created) override {
        return ErrorOf(machine.Registry().CreateKey(path, isVolatile, created));
    }
    bool RegKeyExists(std::u16string_view path) override {
        return machine.Registry().KeyExists(path);
    }
    LONG RegDeleteKey(std::u16string_view path) override {
        return ErrorOf(machine.Registry().DeleteKey(path));
    }
    LONG RegSetValue(std::u16string_view path, std::u16string_view name, DWORD type,
                     const std::vector<uint8_t>& data) override {
        // A missing key is refused before SetValue is called, so this path cannot be what creates
        // it.
        if (!machine.Registry().KeyExists(path))
            return ERROR_FILE_NOT_FOUND;
        return ErrorOf(machine.Registry().SetValue(path, name, {type, data}));
    }
    LONG RegQueryValue(std::u16string_view path, std::u16string_view name, DWORD* type,
                       std::vector<uint8_t>* data) override {
        RegistryValue value;
        // On any status but Ok the caller's type and data keep what they held.
        const RegistryStatus status = machine.Registry().QueryValue(path, name, &value);
        if (status == RegistryStatus::Ok) {
            *type = value.type;
            *data = std::move(value.data);
        }
        return ErrorOf(status);
    }
    LONG RegDeleteValue(std::u16string_view path, std::u16string_view name) override {
        return ErrorOf(machine.Registry().DeleteValue(path, name));
    }
    LONG RegSubKeys(std::u16string_view path, std::vector<std::u16string>* names) override {
        auto keys = machine.Registry().SubKeys(path);
        if (!keys)
            return ERROR_FILE_NOT_FOUND;
        *names = std::move(*keys);
        return ERROR_SUCCESS;
    }

    bool HostFile(std::u16string_view windowsPath, std::string* hostPath) override {
        std::filesystem::path relative;
        if (!DrivePath(windowsPath, &relative))
            return false;
        const std::filesystem::path file = drives / relative;
        std::error_code error;
        // With the error_code overload a missing file or a folder simply answers false instead of
        // throwing.
        if (!std::filesystem::is_regular_file(file, error))
            return false;
        *hostPath = file.string();
        return true;
    }

    std::vector<InterfaceRecord> Interfaces(const GUID& interfaceClass,
                                            std::u16string_view instanceId) override {
        std::vector<InterfaceRecord> records;
        for (const DeviceInterface& found : machine.Pnp().Interfaces(interfaceClass)) {
            // An empty instance id selects the interfaces of every device in the class.
            if (!instanceId.empty() && !EqualsIgnoringCase(found.instanceId, instanceId))
                continue;
            records.push_back({found.instanceId, found.service, found.devicePath});
        }
        return records;
    }

    static bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
        // Passing both ends makes strings of different length unequal, so a prefix does not match.
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char16_t x, char16_t y) {
            return std::towupper(x) == std::towupper(y);
        });
    }

    LONG RegisterDeviceNotification(HANDLE wakeEvent, ULONG64 recipient, const GUID* interfaceClass,
                                    HANDLE deviceHandle, ULONG64* registration) override {
        // Exactly one of class and handle must be given: with both or neither the two null tests
        // agree, and the call is refused.
        if ((interfaceClass == nullptr) == (deviceHandle == nullptr) || !registration)
            return ERROR_INVALID_PARAMETER;
        PVOID wake;
        // Modify access is asked for because Deliver will set the event. On success this reference
        // passes to the registration.
        if (!NT_SUCCESS(ObReferenceObjectByHandle(wakeEvent, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                  ::UserMode, &wake, nullptr)))
            return ERROR_INVALID_HANDLE;
        PDEVICE_OBJECT device = nullptr;
        if (deviceHandle) {
            PVOID file;
            if (!NT_SUCCESS(ObReferenceObjectByHandle(deviceHandle, 0, *IoFileObjectType,
                                                      ::UserMode, &file, nullptr))) {
                // No registration exists yet to own the event's reference, so it is returned here.
                ObDereferenceObject(wake);
                return ERROR_INVALID_HANDLE;
            }
            device = static_cast<PFILE_OBJECT>(file)->DeviceObject;
            // The file is needed only to read its device; the registration does not keep it open.
            ObDereferenceObject(file);
        }
        PEPROCESS process = PsGetCurrentProcess();
        // The reference keeps the process object valid after the process has ended, when
        // ProcessClosed still has to wait on it.
        ObReferenceObject(process);
        // Incrementing first makes the first id 1, so 0 is never handed out by a fresh counter.
        registrations.push_back({++nextRegistration, process, static_cast<PKEVENT>(wake), recipient,
                                 interfaceClass != nullptr,
                                 interfaceClass ? *interfaceClass : GUID{}, device, deviceHandle});
        *registration = nextRegistration;
        return ERROR_SUCCESS;
    }

    LONG UnregisterDeviceNotification(ULONG64 registration) override {
        PEPROCESS process = PsGetCurrentProcess();
        // The process has to match as well as the id: one process cannot remove another's
        // registration, and gets ERROR_INVALID_HANDLE for trying.
        auto it = std::find_if(registrations.begin(), registrations.end(), [&](Registration& r) {
            return r.id == registration && r.process == process;
        });
        if (it == registrations.end())
            return ERROR_INVALID_HANDLE;
        Release(*it);
        registrations.erase(it);
        PruneInbox();
        return ERROR_SUCCESS;
    }

    bool ReceiveDeviceNotification(HANDLE wakeEvent, DeviceNotificationRecord* record) override {
        // The handle is resolved to the event object, the inbox's key, so a duplicated handle
        // reaches the same queue. The reference lasts only for this call.
        PVOID wake;
        if (!NT_SUCCESS(ObReferenceObjectByHandle(wakeEvent, 0, *ExEventObjectType, ::UserMode,
                                                  &wake, nullptr)))
            return false;
        bool found = false;
        auto it = inbox.find(static_cast<PKEVENT>(wake));
        if (it != inbox.end() && !it->second.empty()) {
            *record = std::move(it->second.front());
            it->second.pop_front();
            found = true;
        }
        if (it != inbox.end() && it->second.empty())
            inbox.erase(it);
        ObDereferenceObject(wake);
        return found;
    }

    Machine& machine;
    std::filesystem::path drives;
    ULONG listener = 0;
    std::vector<Registration> registrations;
    ULONG64 nextRegistration = 0;
    // The keys hold no reference of their own; a registration with the same wake event keeps each
    // alive, and PruneInbox drops the others.
    std::map<PKEVENT, std::deque<DeviceNotificationRecord>> inbox;
};

UserMode::UserMode(Machine& machine) : impl_(std::make_unique<Impl>(machine)) {
    // The keys every Windows installation has, which programs open but never create.
    machine.Registry().CreateKey(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID");
    InstallServices(impl_.get());
}

UserMode::~UserMode() {
    // Members are destroyed after this body, so the services are withdrawn while the Impl behind
    // them still exists.
    InstallServices(nullptr);
}

bool UserMode::InstallFile(const std::filesystem::path& hostFile, std::string_view windowsPath) {
    std::filesystem::path relative;
    // Characters are widened one by one. DrivePath then refuses whatever is not ASCII, so the
    // plain conversion is enough.
    if (!DrivePath(std::u16string(windowsPath.begin(), windowsPath.end()), &relative))
        return false;
    const std::filesystem::path target = impl_->drives / relative;
    std::error_code error;
    // An error here is overwritten by the copy, which fails by itself if the folder is missing;
    // the result rests on the copy alone.
    std::filesystem::create_directories(target.parent_path(), error);
    std::filesystem::copy_file(hostFile, target, std::filesystem::copy_options::overwrite_existing,
                               error);
    return !error;
}

} // namespace sim
