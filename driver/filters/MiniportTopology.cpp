// MiniportTopology: the miniport's unknowns, Init and its node handlers.
#include "MiniportTopology.h"

#include <ksmedia.h>

namespace {

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
constexpr ULONG BASIC_SUPPORT = KSPROPERTY_TYPE_BASICSUPPORT;
// The access flags reported for both volume and multiplexer nodes.
constexpr ULONG ACCESS_FLAGS = BASIC_SUPPORT | GET | SET;
constexpr LONG ALL_CHANNELS = -1;
constexpr LONG MUX_FIRST_INPUT = 1;
// The variant type code of a signed 32-bit integer, the type of the values described here.
constexpr LONG VT_I4 = 3;

// Volume levels the audio stack may set: -47 dB to 0 dB in 1 dB steps (16.16).
constexpr LONG ONE_DB = 0x10000;
// In 16.16 fixed point the upper 16 bits hold whole decibels, so -47 dB is -47 * 65536 = -3080192.
constexpr LONG VOLUME_MINIMUM = -47 * ONE_DB;
constexpr LONG VOLUME_MAXIMUM = 0;

// A volume's basic support with its one stepped range.
struct VolumeDescription {
    KSPROPERTY_DESCRIPTION description;
    KSPROPERTY_MEMBERSHEADER members;
    KSPROPERTY_STEPPING_LONG range;
};
// The three parts must follow each other without padding, as the caller reads them as one block:
// 40 bytes of description, 16 of members header and 16 of stepped range make 72.
static_assert(sizeof(VolumeDescription) == 72);

// size is that of the complete description, which may exceed what is written. A caller with room
// for the 40-byte header alone still reads 72 there and knows how much to ask for.
KSPROPERTY_DESCRIPTION Description(ULONG size, ULONG membersLists) {
    KSPROPERTY_DESCRIPTION d{};
    d.AccessFlags = ACCESS_FLAGS;
    d.DescriptionSize = size;
    d.PropTypeSet.Set = KSPROPTYPESETID_General;
    d.PropTypeSet.Id = VT_I4;
    d.PropTypeSet.Flags = 0;
    d.MembersListCount = membersLists;
    d.Reserved = 0;
    return d;
}

// The channel of a node request; false when it names none this filter has.
bool ChannelOf(PPCPROPERTY_REQUEST request, LONG* channel) {
    // Both buffers are checked here, the channel in the instance and the value, so handlers may
    // read or write one LONG in Value after a true result.
    if (request->InstanceSize < sizeof(LONG) || request->ValueSize < sizeof(LONG) ||
        !request->Instance || !request->Value)
        return false;
    *channel = *static_cast<const LONG*>(request->Instance);
    // Accepts 0 for left, 1 for right and -1 for all; a channel of 2, for example, is refused.
    return *channel == 0 || *channel == 1 || *channel == ALL_CHANNELS;
}

// The stored value of one channel; the first read fixes the starting value.
LONG ReadChannel(LONG& value, UCHAR& valid, LONG initial) {
    if (!valid) {
        value = initial;
        valid = 1;
    }
    return value;
}

} // namespace

// ---- Unknowns ---------------------------------------------------------------

MiniportTopologyBase::MiniportTopologyBase(PUNKNOWN outer) : CUnknown(outer) {}

MiniportTopologyBase::~MiniportTopologyBase() {
    // The adapter pointer is filled by the query in Init, which brings a reference with it;
    // without a successful Init there is nothing to release.
    if (adapter)
        adapter->Release();
}

NTSTATUS MiniportTopologyBase::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) ||
        IsEqualGUID(iid, IID_IMiniportTopology)) {
        *object = static_cast<IMiniportTopology*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

// ---- IMiniport ----------------------------------------------------------------

STDMETHODIMP MiniportTopologyBase::GetDescription(PPCFILTER_DESCRIPTOR*) {
    // The base has no filter description of its own; MiniportTopology overrides this with its
    // descriptor.
    return STATUS_NOT_IMPLEMENTED;
}

// The port's own intersection applies to the analog pins.
STDMETHODIMP MiniportTopologyBase::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG,
                                                         PVOID, PULONG) {
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP MiniportTopologyBase::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY) {
    // The result of the query is the result of Init, so the miniport fails to start if the adapter
    // object lacks the common interface.
    return unknownAdapter->QueryInterface(IID_IAdapterCommon, reinterpret_cast<PVOID*>(&adapter));
}

STDMETHODIMP MiniportTopology::GetDescription(PPCFILTER_DESCRIPTOR* description) {
    *description = &TopologyFilterDescriptor;
    return STATUS_SUCCESS;
}

// ---- Node handlers --------------------------------------------------------------

NTSTATUS MiniportTopology::VolumeHandler(PPCPROPERTY_REQUEST request) {
    if (!NodeOf(request))
        return STATUS_INVALID_PARAMETER;

    if (request->Verb & (GET | SET)) {
        LONG channel;
        if (!ChannelOf(request, &channel))
            return STATUS_INVALID_PARAMETER;
        NodeValue& node = *NodeOf(request);
        auto* value = static_cast<PLONG>(request->Value);
        // When both verbs are present, get wins and nothing is stored.
        if (request->Verb & GET) {
            LONG level = 0; // all channels at once read as 0 dB
            if (channel == 0)
                level = ReadChannel(node.left, node.leftValid, 0);
            else if (channel == 1)
                level = ReadChannel(node.right, node.rightValid, 0);
            *value = level;
            request->ValueSize = sizeof(LONG);
        } else {
            // The two tests together cover all three channels: 0 sets only left, 1 only right, and
            // -1 passes both tests and sets the two alike.
            if (channel != 1) {
                node.left = *value;
                node.leftValid = 1;
            }
            if (channel != 0) {
                node.right = *value;
                node.rightValid = 1;
            }
        }
        return STATUS_SUCCESS;
    }

    if (request->Verb & BASIC_SUPPORT) {
        if (request->ValueSize < sizeof(ULONG) || !request->Value)
            return STATUS_INVALID_DEVICE_REQUEST;
        // The reply grows with the buffer: 4 to 39 bytes get only the access flags, 40 to 71 the
        // description header, and 72 or more the stepped range as well.
        if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
            *static_cast<PULONG>(request->Value) = ACCESS_FLAGS;
            request->ValueSize = sizeof(ULONG);
            return STATUS_SUCCESS;
        }
        auto* reply = static_cast<VolumeDescription*>(request->Value);
        // Only the header is written before the next size check, because the members and the range
        // lie beyond a 40-byte buffer.
        reply->description = Description(sizeof(VolumeDescription), 1);
        if (request->ValueSize >= sizeof(VolumeDescription)) {
            reply->members.MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
            reply->members.MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
            reply->members.MembersCount = 1;
            reply->members.Flags = 0;
            reply->range.SteppingDelta = ONE_DB;
            reply->range.Reserved = 0;
            reply->range.Bounds.SignedMinimum = VOLUME_MINIMUM;
            reply->range.Bounds.SignedMaximum = VOLUME_MAXIMUM;
            request->ValueSize = sizeof(VolumeDescription);
        } else {
            // Reports the bytes actually written, while DescriptionSize inside the reply still
            // gives the full 72.
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// A mute node has one value for every channel.
NTSTATUS MiniportTopology::MuteHandler(PPCPROPERTY_REQUEST request) {
    LONG channel;
    // The channel must be a valid one but does not select anything afterwards. Verbs other than
    // get and set are refused here, basic support included.
    if (!NodeOf(request) || !(request->Verb & (GET | SET)) || !ChannelOf(request, &channel))
        return STATUS_INVALID_PARAMETER;
    NodeValue& node = *NodeOf(request);
    auto* value = static_cast<PLONG>(request->Value);
    if (request->Verb & GET) {
        *value = ReadChannel(node.left, node.leftValid, 0);
        request->ValueSize = sizeof(LONG);
    } else {
        // Any nonzero value is stored as 1, so a set of 5 reads back as 1. The left value stands
        // for the whole node and the right one stays unused.
        node.left = *value ? 1 : 0;
        node.leftValid = 1;
    }
    return STATUS_SUCCESS;
}

// The value is the multiplexer node's input pin (1 or 2).
NTSTATUS MiniportTopology::MuxHandler(PPCPROPERTY_REQUEST request) {
    // The request needs no channel, so only the value buffer and the node are checked. Four bytes
    // are enough for each verb, and basic support tests for more room itself.
    if (request->ValueSize < sizeof(ULONG) || !request->Value || !NodeOf(request))
        return STATUS_INVALID_DEVICE_REQUEST;
    auto* value = static_cast<PLONG>(request->Value);
    if (request->Verb & GET) {
        NodeValue& node = *NodeOf(request);
        *value = ReadChannel(node.left, node.leftValid, MUX_FIRST_INPUT);
        request->ValueSize = sizeof(LONG);
        return STATUS_SUCCESS;
    }
    if (request->Verb & SET) {
        NodeValue& node = *NodeOf(request);
        node.left = *value;
        node.leftValid = 1;
        return STATUS_SUCCESS;
    }
    if (request->Verb & BASIC_SUPPORT) {
        // A selection has no range to describe, so the full reply is the 40-byte header with no
        // members list; a smaller buffer gets the access flags alone.
        if (request->ValueSize >= sizeof(KSPROPERTY_DESCRIPTION)) {
            *static_cast<PKSPROPERTY_DESCRIPTION>(request->Value) =
                Description(sizeof(KSPROPERTY_DESCRIPTION), 0);
            request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
        } else {
            *static_cast<PULONG>(request->Value) = ACCESS_FLAGS;
            request->ValueSize = sizeof(ULONG);
        }
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// The mixing is the device's, never the host processor's.
NTSTATUS MiniportTopology::CpuResourcesHandler(PPCPROPERTY_REQUEST request) {
    // A read-only property: anything but a get is refused before the buffer is examined.
    if (!NodeOf(request) || !(request->Verb & GET))
        return STATUS_INVALID_DEVICE_REQUEST;
    if (request->ValueSize < sizeof(ULONG) || !request->Value)
        return STATUS_BUFFER_TOO_SMALL;
    *static_cast<PULONG>(request->Value) = KSAUDIO_CPU_RESOURCES_NOT_HOST_CPU;
    request->ValueSize = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// ---- Creation ---------------------------------------------------------------------

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown,
                                POOL_TYPE poolType) {
    *unknown = nullptr;
    auto* miniport = new (poolType, POOL_TAG_PORTCLASS) MiniportTopology(outerUnknown);
    if (!miniport)
        return STATUS_INSUFFICIENT_RESOURCES;
    // The caller starts with this one reference, counted on the miniport itself even when an outer
    // unknown aggregates it.
    miniport->NonDelegatingAddRef();
    *unknown = miniport->NonDelegatingUnknown();
    return STATUS_SUCCESS;
}
