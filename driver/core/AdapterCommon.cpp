// AdapterCommon: the adapter object, its unknowns and the family defaults.
#include "AdapterCommon.h"

// Gives a device adapter a working base: it answers interface queries, holds the device objects,
// and supplies harmless answers for operations a derived adapter does not override. Init comes
// first, because it fills the device objects, marks the adapter enabled and sets the power state;
// the registry calls depend on the device object it stores. Period clients and client events live
// in small tables indexed by direction or kind, and each access checks the index first. Registry
// reads and writes both pass through OpenSettingsKey, and power changes are only recorded here,
// with no device I/O.
AdapterCommon::AdapterCommon(PUNKNOWN outer) : CUnknown(outer) {}

AdapterCommon::~AdapterCommon() {
    // Null when Init never ran or failed before it obtained the lower device, so an adapter that
    // was only constructed can be destroyed too.
    if (lowerDeviceObject)
        ObDereferenceObject(lowerDeviceObject);
}

// ---- Unknowns ---------------------------------------------------------------

NTSTATUS AdapterCommon::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    // Both interfaces derive from IUnknown, so each cast names the base whose vtable the caller
    // will use. A plain cast to IUnknown would be ambiguous, which is why the IUnknown request
    // goes through IAdapterCommon.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterCommon))
        *object = static_cast<IAdapterCommon*>(this);
    else if (IsEqualGUID(iid, IID_IAdapterPowerManagement))
        *object = static_cast<IAdapterPowerManagement*>(this);
    else {
        *object = nullptr;
        // The out pointer is already null here and no reference has been taken, so the caller has
        // nothing to release.
        return STATUS_INVALID_PARAMETER;
    }
    // One reference for the pointer just handed out, whichever interface it is; the caller must
    // release it.
    static_cast<IAdapterCommon*>(this)->AddRef();
    return STATUS_SUCCESS;
}

// ---- Initialisation ---------------------------------------------------------

STDMETHODIMP AdapterCommon::Init(PUNKNOWN, PDEVICE_OBJECT device) {
    deviceObject = device;
    NTSTATUS status = PcGetPhysicalDeviceObject(device, &physicalDeviceObject);
    if (!NT_SUCCESS(status))
        return status;
    // Every URB goes to the device the framework attached ours to; the
    // reference keeps it valid for as long as the adapter lives.
    lowerDeviceObject = IoGetLowerDeviceObject(device);
    // The lookup returns null when no device lies below ours. Init then fails with the adapter
    // still not enabled.
    if (!lowerDeviceObject)
        return STATUS_INVALID_PARAMETER;

    RtlZeroMemory(periodClients, sizeof(periodClients));
    RtlZeroMemory(spareTable, sizeof(spareTable));
    RtlZeroMemory(clientEvents, sizeof(clientEvents));
    RtlZeroMemory(clientContexts, sizeof(clientContexts));
    enabled = 1;
    auxValue = 0;
    // The fields start at zero, which is PowerDeviceUnspecified and not a valid running state, so
    // D0 has to be set explicitly for PowerChangeState to compare against.
    powerState = PowerDeviceD0;
    poweredDown = 0;
    return STATUS_SUCCESS;
}

// Reads 0 until Init has run to its end and 1 from then on, as nothing else in this class changes
// the field.
STDMETHODIMP_(ULONG) AdapterCommon::IsEnabled() {
    return enabled;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::HasMidi() {
    return FALSE;
}
// Returns the value just stored, not the previous one.
STDMETHODIMP_(ULONG) AdapterCommon::SetAuxValue(ULONG value) {
    auxValue = value;
    return value;
}
STDMETHODIMP_(ULONG) AdapterCommon::GetAuxValue() {
    return auxValue;
}
STDMETHODIMP_(ULONG) AdapterCommon::Spare6() {
    return 0;
}

// ---- Period -----------------------------------------------------------------

STDMETHODIMP_(ULONG) AdapterCommon::ProcessPeriod(ULONG) {
    return 0;
}
STDMETHODIMP_(void) AdapterCommon::Spare8() {}
STDMETHODIMP AdapterCommon::PushAsioOutput(PFILE_OBJECT, ULONG) {
    return STATUS_SUCCESS;
}
STDMETHODIMP_(void) AdapterCommon::ResetMixCounts(ULONG, ULONG) {}
// The default lock pair does nothing and gives no exclusion. Code that brackets shared period
// state with it, as AdapterVda::SetAsioClientHalf does, depends on an override.
STDMETHODIMP_(void) AdapterCommon::AcquirePeriodLock() {}
STDMETHODIMP_(void) AdapterCommon::ReleasePeriodLock() {}
STDMETHODIMP_(ULONG) AdapterCommon::GetInputChannelCount() {
    return 2;
}
STDMETHODIMP_(ULONG) AdapterCommon::GetOutputChannelCount() {
    return 2;
}
// Engine samples are 32-bit integers by default, so this yields 4.
STDMETHODIMP_(ULONG) AdapterCommon::GetEngineSampleBytes() {
    return sizeof(LONG);
}
STDMETHODIMP_(ULONG) AdapterCommon::GetPeriodFrames() {
    return 0;
}
STDMETHODIMP_(ULONG) AdapterCommon::GetLatencySetting() {
    return 0;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::ChangeLatency(ULONG, ULONG) {
    return FALSE;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::IsInUse() {
    return FALSE;
}
STDMETHODIMP_(ULONG) AdapterCommon::GetSampleRate() {
    return 0;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::RequestSampleRate(ULONG, ULONG) {
    return FALSE;
}
STDMETHODIMP_(ULONG) AdapterCommon::CheckSampleRate(ULONG) {
    return 0;
}
STDMETHODIMP_(void) AdapterCommon::SetUnit10Override(ULONG) {}

STDMETHODIMP AdapterCommon::RegisterPeriodClient(ULONG direction, IPeriodClient* client) {
    // The pointer is stored without taking a reference, and a null client empties the slot. A
    // direction of 3 or more is ignored yet still reported as success, so the status does not
    // prove that a client was registered.
    if (direction < PERIOD_CLIENTS)
        periodClients[direction] = client;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) AdapterCommon::CallPeriodClient(ULONG direction, ULONG half) {
    if (direction >= PERIOD_CLIENTS)
        return;
    // Read once: the stream may leave at any moment from another processor.
    IPeriodClient* client = *static_cast<IPeriodClient* volatile*>(&periodClients[direction]);
    if (client)
        client->OnPeriod(half);
}

STDMETHODIMP AdapterCommon::Spare26(ULONG index, PVOID pointer) {
    // Like the period clients, an index past the table is dropped and success is returned all the
    // same.
    if (index < SPARE_TABLE_ENTRIES)
        spareTable[index] = pointer;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) AdapterCommon::DispatchMidiIn(ULONG, ULONG) {}
STDMETHODIMP AdapterCommon::Spare28() {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(PVOID) AdapterCommon::Spare29() {
    return nullptr;
}
STDMETHODIMP_(PVOID) AdapterCommon::GetPeriodBuffer(ULONG, ULONG) {
    return nullptr;
}
STDMETHODIMP_(HalfBuffer*) AdapterCommon::GetClientHalf(ULONG, ULONG) {
    return nullptr;
}
STDMETHODIMP AdapterCommon::Spare32() {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::SetClientChannels(ULONG, ULONG, ULONG, ULONG, ULONG) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(void) AdapterCommon::Spare34() {}
STDMETHODIMP_(void) AdapterCommon::ClearCaptureBus(ULONG, ULONG) {}
STDMETHODIMP_(void) AdapterCommon::ClearBuffers() {}
STDMETHODIMP_(void) AdapterCommon::ClearDeviceBuffer() {}

// ---- Client events ----------------------------------------------------------

STDMETHODIMP_(BOOLEAN)
AdapterCommon::SetClientEvent(ULONG value, ULONG kind, HANDLE event, PVOID context) {
    // Value 1 registers an event for this kind and any other value removes it. The kind is checked
    // first because it indexes both tables.
    if (kind >= CLIENT_KINDS)
        return FALSE;
    if (value == 1) {
        PVOID object = nullptr;
        // The handle comes from user mode, so it is resolved with UserMode access checks and must
        // be an event that grants EVENT_MODIFY_STATE. The reference keeps the event object alive
        // even after the client closes its handle.
        if (!NT_SUCCESS(ObReferenceObjectByHandle(event, EVENT_MODIFY_STATE, *ExEventObjectType,
                                                  UserMode, &object, nullptr)))
            return FALSE;
        // The old event is released only after the new one has been referenced. A bad handle
        // therefore leaves the earlier registration in place, and registering the same event twice
        // still ends with one reference held.
        if (clientEvents[kind])
            ObDereferenceObject(clientEvents[kind]);
        clientEvents[kind] = static_cast<PKEVENT>(object);
        clientContexts[kind] = context;
        return TRUE;
    }
    // Removing a kind that has no event is harmless and returns FALSE, so a second removal can be
    // told from the first.
    if (!clientEvents[kind])
        return FALSE;
    ObDereferenceObject(clientEvents[kind]);
    clientEvents[kind] = nullptr;
    clientContexts[kind] = nullptr;
    return TRUE;
}

// The caller gets the stored pointer without an extra reference, so it stays valid only while the
// slot holds it.
STDMETHODIMP_(PKEVENT) AdapterCommon::GetClientEvent(ULONG kind) {
    return kind < CLIENT_KINDS ? clientEvents[kind] : nullptr;
}

STDMETHODIMP_(void) AdapterCommon::SignalClientEvent(ULONG kind) {
    // No priority boost is given, and Wait is FALSE because no wait call follows directly.
    if (kind < CLIENT_KINDS && clientEvents[kind])
        KeSetEvent(clientEvents[kind], 0, FALSE);
}

STDMETHODIMP AdapterCommon::CloseFileObject(PFILE_OBJECT) {
    return STATUS_NOT_IMPLEMENTED;
}

// ---- Mixer and status -------------------------------------------------------

STDMETHODIMP AdapterCommon::CopyMixer(MixerSettings*) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::ApplyMixer(const MixerSettings*) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::ReadStatus(DeviceStatus*) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::SaveMixer() {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::Spare46(ULONG, PVOID) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(ULONG) AdapterCommon::Spare47() {
    return 0;
}

// ---- ASIO clients -----------------------------------------------------------

STDMETHODIMP AdapterCommon::MapAsioSharedRegion(ULONG, ControlValue*, PFILE_OBJECT) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::SetAsioClientChannel(PFILE_OBJECT, ULONG, ULONG, ULONG, ULONG,
                                                 ULONGLONG) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::RunAsioClient(PFILE_OBJECT, ULONG, ULONG, ULONG) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(void) AdapterCommon::SetAsioClientHalf(PFILE_OBJECT, ULONG) {}

// ---- MIDI -------------------------------------------------------------------

STDMETHODIMP AdapterCommon::RegisterMidiPort(PUNKNOWN, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP AdapterCommon::UnregisterMidiPort() {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::QueueMidiOut(ULONG) {
    return FALSE;
}
STDMETHODIMP_(LONG) AdapterCommon::AddMidiInClient() {
    return 0;
}
STDMETHODIMP_(LONG) AdapterCommon::RemoveMidiInClient() {
    return 0;
}
STDMETHODIMP_(LONG) AdapterCommon::AddMidiOutClient() {
    return 0;
}
STDMETHODIMP_(LONG) AdapterCommon::RemoveMidiOutClient() {
    return 0;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::IsMidiOutIdle() {
    return FALSE;
}

// ---- Device -----------------------------------------------------------------

STDMETHODIMP_(BOOLEAN) AdapterCommon::GetUsbIds(PLONG, PLONG, PLONG) {
    return FALSE;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::IsFirmwareUpdateMode() {
    return FALSE;
}
STDMETHODIMP AdapterCommon::SendFirmwareRequest(FirmwareRequest*) {
    return STATUS_SUCCESS;
}
STDMETHODIMP AdapterCommon::SurpriseRemoved() {
    return STATUS_NOT_IMPLEMENTED;
}
STDMETHODIMP_(BOOLEAN) AdapterCommon::IsDeviceConnected() {
    return TRUE;
}

// ---- Registry ---------------------------------------------------------------

NTSTATUS AdapterCommon::OpenSettingsKey(ACCESS_MASK access, PREGISTRYKEY* settingsKey) {
    // The caller owns the returned key and must release it, but only when the status is a success.
    PREGISTRYKEY driverKey = nullptr;
    NTSTATUS status = PcNewRegistryKey(&driverKey, nullptr, DriverRegistryKey, access, deviceObject,
                                       nullptr, nullptr, 0, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Settings");
    ULONG disposition = 0;
    // NewSubKey opens the key if it exists and otherwise tries to create it. Non-volatile keys
    // persist across restarts. Which of the two happened is not passed on.
    status = driverKey->NewSubKey(settingsKey, nullptr, access, &name, REG_OPTION_NON_VOLATILE,
                                  &disposition);
    // The parent key is only needed to reach the subkey, so it is released whether or not that
    // worked.
    driverKey->Release();
    return status;
}

// `length` receives the stored data length, also when the data were longer
// than `size` and so not copied: the caller tells a value of another layout
// from its own by it.
STDMETHODIMP AdapterCommon::ReadRegistryValue(PCWSTR name, PVOID buffer, ULONG size,
                                              PULONG length) {
    PREGISTRYKEY settings = nullptr;
    NTSTATUS status = OpenSettingsKey(KEY_READ, &settings);
    if (!NT_SUCCESS(status))
        return status;

    // Room for the partial-information header and a value slightly larger
    // than the caller expects, so its true length can be reported.
    const ULONG infoSize = size + 16;
    auto* info = static_cast<PKEY_VALUE_PARTIAL_INFORMATION>(
        ExAllocatePoolWithTag(PagedPool, infoSize, POOL_TAG_DRIVER));
    if (!info) {
        settings->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ULONG resultLength = 0;
    status = settings->QueryValueKey(&valueName, KeyValuePartialInformation, info, infoSize,
                                     &resultLength);
    // With size 8, infoSize is 24: 12 bytes of header leave room for 12 bytes of data. A stored
    // value of 10 bytes is then read successfully but not copied, and *length becomes 10. A
    // shorter value, say 4 bytes, is copied and leaves the rest of the buffer untouched. When the
    // query fails, neither buffer nor *length is written.
    if (NT_SUCCESS(status)) {
        if (info->DataLength <= size)
            RtlCopyMemory(buffer, info->Data, info->DataLength);
        // The length is optional, but a caller that passes null cannot tell a skipped copy from a
        // completed one, since both return success.
        if (length)
            *length = info->DataLength;
    }
    ExFreePool(info);
    settings->Release();
    return status;
}

STDMETHODIMP AdapterCommon::WriteRegistryValue(PCWSTR name, ULONG type, PVOID data, ULONG size) {
    PREGISTRYKEY settings = nullptr;
    NTSTATUS status = OpenSettingsKey(KEY_WRITE, &settings);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    // Type and size are stored as given; ReadRegistryValue later reports only the size, not the
    // type.
    status = settings->SetValueKey(&valueName, type, data, size);
    settings->Release();
    return status;
}

// ---- Power ------------------------------------------------------------------

STDMETHODIMP_(void) AdapterCommon::PowerChangeState(POWER_STATE newState) {
    const ULONG state = newState.DeviceState;
    // A repeated state or one outside D0 to D3 changes nothing.
    if (state == powerState || state < PowerDeviceD0 || state > PowerDeviceD3)
        return;
    // This flag is sticky: going from D0 to D3 sets it, and the return to D0 updates powerState
    // but leaves the flag at 1. Within this class only Init clears it, so a derived adapter can
    // still see after a resume that power was lowered.
    if (state != PowerDeviceD0)
        poweredDown = 1;
    powerState = state;
}

STDMETHODIMP AdapterCommon::QueryPowerChangeState(POWER_STATE newStateQuery) {
    const ULONG state = newStateQuery.DeviceState;
    // Only the range is checked, not the current state, so asking for the state already in force
    // succeeds.
    return state >= PowerDeviceD0 && state <= PowerDeviceD3 ? STATUS_SUCCESS
                                                            : STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP AdapterCommon::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) {
    // The device runs at full power only while the system is working, and S1 to S3 all map to D3.
    // The entries for hibernation and shutdown keep what the caller put there.
    capabilities->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities->DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    capabilities->DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    capabilities->DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    return STATUS_SUCCESS;
}
