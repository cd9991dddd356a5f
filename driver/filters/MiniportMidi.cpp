// MiniportMidi: the unknowns, Init, stream creation, the incoming packets and
// the synth properties.
#include "MiniportMidi.h"

#include "MidiStream.h"

namespace {

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC_SUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;

constexpr ULONG CHANNEL_GROUPS = 1;
// Reported for voices and audio channels, where the miniport states no limit of its own.
constexpr ULONG UNLIMITED = 0xFFFFFFFF;

// The value-size check of the synth properties for `size` bytes.
NTSTATUS CheckValue(PPCPROPERTY_REQUEST request, ULONG size) {
    // A zero size is a question: the caller learns the size it needs through ValueSize and
    // STATUS_BUFFER_OVERFLOW, which is not a success code here, so handlers return it at once. A
    // buffer that is too small gets size 0 instead, and a sufficient size with no buffer is an
    // invalid parameter.
    if (request->ValueSize == 0) {
        request->ValueSize = size;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < size) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!request->Value)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// MinorTarget is the stream's IMXF pointer as NewStream gave it out. MidiStream has several bases,
// so the cast must go through IMXF for the compiler to adjust the address; a direct
// reinterpretation could point into the wrong part of the object. The result is null for a request
// made on the filter.
MidiStream* StreamOf(PPCPROPERTY_REQUEST request) {
    return request->MinorTarget ? static_cast<MidiStream*>(static_cast<IMXF*>(request->MinorTarget))
                                : nullptr;
}

// Answers with the verbs a property accepts. Ids not listed in the switch keep just the
// basic-support bit.
NTSTATUS BasicSupport(PPCPROPERTY_REQUEST request, MidiStream* stream) {
    NTSTATUS status = CheckValue(request, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    ULONG flags = BASIC_SUPPORT;
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_SYNTH_CAPS:
        flags |= GET;
        break;
    case KSPROPERTY_SYNTH_CHANNELGROUPS:
        flags |= GET | SET;
        break;
    case KSPROPERTY_SYNTH_PORTPARAMETERS:
        // Port parameters belong to an open stream, so without one the property is reported as
        // unsupported and no value is returned.
        if (!stream) {
            request->ValueSize = 0;
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        flags |= GET;
        break;
    default:
        break;
    }
    *static_cast<PULONG>(request->Value) = flags;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS Caps(PPCPROPERTY_REQUEST request) {
    if (request->Verb & SET)
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = CheckValue(request, sizeof(SYNTHCAPS));
    if (!NT_SUCCESS(status))
        return status;
    // The structure is built zeroed in a local and copied out whole, so fields not set below reach
    // the caller as 0.
    SYNTHCAPS caps{};
    caps.Guid = CLSID_MiniportDriverDMusUARTCapture;
    caps.Flags = SYNTH_PC_EXTERNAL;
    caps.MaxChannelGroups = CHANNEL_GROUPS;
    caps.MaxVoices = UNLIMITED;
    caps.MaxAudioChannels = UNLIMITED;
    // The description and the port number in brackets, three hex digits.
    static constexpr char16_t DESCRIPTION[] = u"DMusic MPU-401 In [000]";
    // The array size includes the terminating zero, so the check guarantees that the description
    // fits with its end mark.
    static_assert(sizeof(DESCRIPTION) <= sizeof(caps.Description));
    RtlCopyMemory(caps.Description, DESCRIPTION, sizeof(DESCRIPTION));
    RtlCopyMemory(request->Value, &caps, sizeof(caps));
    request->ValueSize = sizeof(caps);
    return STATUS_SUCCESS;
}

NTSTATUS PortParameters(PPCPROPERTY_REQUEST request, MidiStream* stream) {
    if (!stream || (request->Verb & SET))
        return STATUS_INVALID_DEVICE_REQUEST;
    NTSTATUS status = CheckValue(request, sizeof(SYNTH_PORTPARAMS));
    if (!NT_SUCCESS(status))
        return status;
    // The caller's parameters come in the instance: all 28 bytes of them.
    if (!request->Instance || request->InstanceSize < sizeof(SYNTH_PORTPARAMS))
        return STATUS_INVALID_PARAMETER;
    SYNTH_PORTPARAMS params;
    RtlCopyMemory(&params, request->Instance, sizeof(params));
    // Only the channel-group parameter is honoured. The other fields return as they came, but
    // their valid bits are cleared so the caller can tell they were not applied.
    params.ValidParams &= SYNTH_PORTPARAMS_CHANNELGROUPS;
    // Whatever was asked for, the result is one group: a request for 4 returns 1, and so does a
    // request that left the parameter unmarked.
    if (!(params.ValidParams & SYNTH_PORTPARAMS_CHANNELGROUPS) ||
        params.ChannelGroups != CHANNEL_GROUPS)
        params.ChannelGroups = CHANNEL_GROUPS;
    RtlCopyMemory(request->Value, &params, sizeof(params));
    request->ValueSize = sizeof(params);
    return STATUS_SUCCESS;
}

// The verb is not consulted: a set does not change the count, and the reply is 1 either way.
NTSTATUS ChannelGroups(PPCPROPERTY_REQUEST request) {
    NTSTATUS status = CheckValue(request, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        return status;
    *static_cast<PULONG>(request->Value) = CHANNEL_GROUPS;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

NTSTATUS LatencyClock(PPCPROPERTY_REQUEST request, MidiStream* stream) {
    if (request->Verb & SET)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The size check precedes the stream check, so a caller can ask for the size without an open
    // stream.
    NTSTATUS status = CheckValue(request, sizeof(ULONGLONG));
    if (!NT_SUCCESS(status))
        return status;
    if (!stream)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Read from the clock at this moment, not taken from snapshotTime, which is only as recent as
    // the last Service call.
    const REFERENCE_TIME now = stream->miniport->ClockTime();
    RtlCopyMemory(request->Value, &now, sizeof(now));
    request->ValueSize = sizeof(now);
    return STATUS_SUCCESS;
}

} // namespace

// ---- Unknowns ---------------------------------------------------------------

MiniportMidi::MiniportMidi(PUNKNOWN outer) : CUnknown(outer) {
    InitializeListHead(&captureStreams);
    KeInitializeSpinLock(&streamLock);
}

// Each pointer is tested because Init may have failed or not run; its failure path sets the ones
// it released back to null, so nothing is released twice here.
MiniportMidi::~MiniportMidi() {
    if (adapter) {
        // First: no packet is dispatched here once the transport has closed.
        if (initialized)
            adapter->UnregisterMidiPort();
        adapter->Release();
    }
    if (serviceGroup)
        serviceGroup->Release();
    if (masterClock)
        masterClock->Release();
    if (port)
        port->Release();
}

NTSTATUS MiniportMidi::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportDMus))
        *object = static_cast<IMiniportDMus*>(this);
    else if (IsEqualGUID(iid, IID_IMusicTechnology))
        *object = static_cast<IMusicTechnology*>(this);
    else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // One AddRef serves both branches, since every interface handed out shares the same object and
    // count.
    AddRef();
    return STATUS_SUCCESS;
}

// ---- IMiniport --------------------------------------------------------------

STDMETHODIMP MiniportMidi::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &MidiFilterDescriptor;
    return STATUS_SUCCESS;
}

STDMETHODIMP MiniportMidi::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                 PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP MiniportMidi::SetTechnology(const GUID* givenTechnology) {
    // Init copies the technology into the filter's data ranges, so a change after the port is set
    // would no longer reach them and is refused.
    if (port)
        return STATUS_UNSUCCESSFUL;
    if (givenTechnology)
        technology = *givenTechnology;
    return STATUS_SUCCESS;
}

// ---- IMiniportDMus ----------------------------------------------------------

STDMETHODIMP MiniportMidi::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTDMUS givenPort,
                                PSERVICEGROUP* outServiceGroup) {
    *outServiceGroup = nullptr;
    initialized = 0;
    port = givenPort;
    port->AddRef();
    // An all-zero GUID means SetTechnology supplied none, and the plain MIDI port technology is
    // used.
    if (IsEqualGUID(technology, GUID{}))
        technology = KSMUSIC_TECHNOLOGY_PORT;
    SetMidiRangeTechnology(technology);
    packetizer.Reset();
    snapshotTime = 0;
    renderCount = 0;
    captureCount = 0;
    cable = 0;
    // Two things can fail, the adapter query and the service group creation, and status carries
    // the first failure to the common clean-up below.
    NTSTATUS status =
        unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
    if (NT_SUCCESS(status)) {
        status = PcNewServiceGroup(&serviceGroup, nullptr);
        if (NT_SUCCESS(status) && !serviceGroup)
            status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        // The caller receives its own reference, apart from the one the miniport keeps until its
        // destructor.
        serviceGroup->AddRef();
        *outServiceGroup = serviceGroup;
        port->RegisterServiceGroup(serviceGroup);
        adapter->RegisterMidiPort(static_cast<IMiniportDMus*>(this), &cable);
        // Marks that the port is registered with the adapter: the destructor unregisters only
        // then, and a stream refuses to run without it.
        initialized = 1;
    } else {
        // Everything obtained so far is released and set to null, so the destructor skips it and
        // NewStream refuses on the missing adapter.
        if (serviceGroup)
            serviceGroup->Release();
        serviceGroup = nullptr;
        if (adapter)
            adapter->Release();
        adapter = nullptr;
        port->Release();
        port = nullptr;
    }
    InitializeListHead(&captureStreams);
    return status;
}

STDMETHODIMP_(void) MiniportMidi::Service() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&streamLock);
    // NewStream may swap the clock at any time, so a reference is taken under the lock. GetTime is
    // then called without the lock, and the clock cannot disappear during the call.
    PMASTERCLOCK clock = masterClock;
    if (clock)
        clock->AddRef();
    KeReleaseSpinLock(&streamLock, irql);
    if (!clock)
        return;
    REFERENCE_TIME now = 0;
    // If the clock fails, the previous snapshot stays in use for stamping captured events.
    if (NT_SUCCESS(clock->GetTime(&now)))
        snapshotTime = now;
    clock->Release();
}

// Uses the same reference-under-lock scheme as Service, but returns the time to the caller and
// leaves snapshotTime alone.
REFERENCE_TIME MiniportMidi::ClockTime() {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&streamLock);
    PMASTERCLOCK clock = masterClock;
    if (clock)
        clock->AddRef();
    KeReleaseSpinLock(&streamLock, irql);
    REFERENCE_TIME now = 0;
    if (clock) {
        clock->GetTime(&now);
        clock->Release();
    }
    return now;
}

STDMETHODIMP MiniportMidi::NewStream(PMXF* mxf, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG,
                                     DMUS_STREAM_TYPE streamType, PKSDATAFORMAT,
                                     PSERVICEGROUP* outServiceGroup, PALLOCATORMXF allocator,
                                     PMASTERCLOCK clock, PULONGLONG schedulePreFetch) {
    *mxf = nullptr;
    *outServiceGroup = nullptr;
    if (!adapter || adapter->IsFirmwareUpdateMode())
        return STATUS_UNSUCCESSFUL;
    *schedulePreFetch = 0;
    const bool capture = streamType == DMUS_STREAM_MIDI_CAPTURE;
    // The packetizer is shared, so it is cleared here only when the first stream to open is a
    // render stream; with others open, the reset could disturb a message in progress.
    if (renderCount == 0 && captureCount == 0 && !capture)
        packetizer.Reset();
    auto* stream = new (poolType, POOL_TAG_MIDI_STREAM) MidiStream(outerUnknown);
    if (!stream)
        return STATUS_INSUFFICIENT_RESOURCES;
    // A temporary reference guards the stream during Init. Without an outer unknown the count goes
    // to 1 here, to 2 with the AddRef on success, and back to 1 for the caller at the end. After a
    // failed Init the final release takes it to 0 and destroys the stream.
    stream->NonDelegatingAddRef();
    // The clock stays valid for Service and the latency clock: it is held.
    if (clock)
        clock->AddRef();
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&streamLock);
    // Only the pointer swap needs the lock. The old clock is released afterwards, because its last
    // release may run foreign code that should not execute under a spin lock.
    PMASTERCLOCK previous = masterClock;
    masterClock = clock;
    KeReleaseSpinLock(&streamLock, irql);
    if (previous)
        previous->Release();

    const NTSTATUS status = stream->Init(this, capture, allocator);
    if (NT_SUCCESS(status)) {
        *mxf = static_cast<IMXF*>(stream);
        stream->AddRef();
        // Only capture streams get the service group, as IncomingPacket notifies it to have them
        // serviced. Render streams drive themselves from PutMessage and their timer.
        if (capture) {
            serviceGroup->AddRef();
            *outServiceGroup = serviceGroup;
        }
    }
    stream->NonDelegatingRelease();
    return status;
}

// ---- Streams and packets ----------------------------------------------------

void MiniportMidi::AddCaptureStream(MidiStream* stream) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&streamLock);
    InsertTailList(&captureStreams, &stream->captureLink.entry);
    KeReleaseSpinLock(&streamLock, irql);
}

// IncomingPacket walks the list under the same lock, so once this returns no walk can still reach
// the stream and it may be destroyed.
void MiniportMidi::RemoveCaptureStream(MidiStream* stream) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&streamLock);
    RemoveEntryList(&stream->captureLink.entry);
    // Pointing the entry at itself leaves it valid, so removing it again would not touch the
    // miniport's list.
    InitializeListHead(&stream->captureLink.entry);
    KeReleaseSpinLock(&streamLock, irql);
}

void MiniportMidi::IncomingPacket(ULONG packet) {
    // A quick exit without the lock when no capture stream is open; the list itself is read only
    // under the lock.
    if (captureCount <= 0)
        return;
    // The caller must be at DISPATCH_LEVEL, since this form of the lock does not raise the IRQL.
    KeAcquireSpinLockAtDpcLevel(&streamLock);
    // Every capture stream gets its own copy in its own queue, so one slow reader does not take
    // packets from another.
    for (PLIST_ENTRY entry = captureStreams.Flink; entry != &captureStreams; entry = entry->Flink)
        CONTAINING_RECORD(entry, MidiCaptureLink, entry)->stream->QueuePacket(packet);
    KeReleaseSpinLockFromDpcLevel(&streamLock);
    // Serviced outside the lock: the capture streams take their packets then.
    port->Notify(serviceGroup);
}

// count is in and out: bytes offered, then bytes accepted. The packets carry the cable number that
// RegisterMidiPort filled in.
NTSTATUS MiniportMidi::WriteMidi(const UCHAR* bytes, PULONG count) {
    return packetizer.Write(adapter, cable, bytes, count);
}

NTSTATUS MiniportMidi::SynthHandler(PPCPROPERTY_REQUEST request) {
    MidiStream* stream = StreamOf(request);
    // Tested before the property id, because a basic-support request asks about the property and
    // must not run its get or set.
    if (request->Verb & BASIC_SUPPORT)
        return BasicSupport(request, stream);
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_SYNTH_CAPS:
        return Caps(request);
    case KSPROPERTY_SYNTH_PORTPARAMETERS:
        return PortParameters(request, stream);
    case KSPROPERTY_SYNTH_CHANNELGROUPS:
        return ChannelGroups(request);
    case KSPROPERTY_SYNTH_LATENCYCLOCK:
        return LatencyClock(request, stream);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType) {
    *unknown = nullptr;
    auto* miniport = new (poolType, POOL_TAG_PORTCLASS) MiniportMidi(outerUnknown);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The non-delegating form counts on the miniport itself; a plain AddRef would go to the outer
    // unknown when the object is aggregated.
    miniport->NonDelegatingAddRef();
    *unknown = miniport->NonDelegatingUnknown();
    return STATUS_SUCCESS;
}
