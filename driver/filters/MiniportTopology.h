// The topology miniport: the device's mixer as the audio stack sees it, and
// the filter through which the device-control clients reach the adapter (its
// filter automation table is the private property set). The volume, mute and
// multiplexer nodes keep their values here only; the device's own levels and
// routing are set through the private set.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <stdunk.h>
#include <unknown.h>

#include "core/AdapterCommon.h"

// The base of the device family's topology miniports: the unknowns, Init and
// the adapter. It has no filter of its own to describe.
class MiniportTopologyBase : public IMiniportTopology, public CUnknown, public PoolObject {
public:
    explicit MiniportTopologyBase(PUNKNOWN outerUnknown);
    virtual ~MiniportTopologyBase();

    // The unknowns; the IUnknown of the interface forwards to the outer one.
    DECLARE_STD_UNKNOWN()

    // IMiniport
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                       PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                       PVOID resultantFormat,
                                       PULONG resultantFormatLength) override;

    // IMiniportTopology: takes the adapter's IAdapterCommon; the port and the
    // resource list are not kept.
    STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                      PPORTTOPOLOGY port) override;

    // The miniport a property request of the filter is addressed to.
    static MiniportTopologyBase* From(PPCPROPERTY_REQUEST request) {
        return static_cast<MiniportTopologyBase*>(
            static_cast<IMiniportTopology*>(request->MajorTarget));
    }

    IAdapterCommon* adapter{}; // the device-control handler reaches the adapter here
};

// The cached value of one node, as the audio stack last set or first read it.
struct NodeValue {
    LONG left;  // channel 0: volume in 1/65536 dB, mute 0/1, multiplexer source pin
    LONG right; // channel 1 (volume nodes only)
    UCHAR leftValid;
    UCHAR rightValid;
};

constexpr ULONG TOPOLOGY_NODE_COUNT = 10;

class MiniportTopology : public MiniportTopologyBase {
public:
    using MiniportTopologyBase::MiniportTopologyBase;

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override;

    // Node property handlers (KSPROPSETID_Audio).
    static NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request);
    static NTSTATUS MuteHandler(PPCPROPERTY_REQUEST request);
    static NTSTATUS MuxHandler(PPCPROPERTY_REQUEST request);
    static NTSTATUS CpuResourcesHandler(PPCPROPERTY_REQUEST request);

    NodeValue nodeValues[TOPOLOGY_NODE_COUNT]{}; // index = node number

private:
    // Null for a node this filter does not have: only the port's table keeps
    // other numbers out, and a handler may be reached without it.
    static NodeValue* NodeOf(PPCPROPERTY_REQUEST request) {
        if (request->Node >= TOPOLOGY_NODE_COUNT)
            return nullptr;
        return &static_cast<MiniportTopology*>(From(request))->nodeValues[request->Node];
    }
};

// The topology filter's description (TopologyDescriptor.cpp).
extern PCFILTER_DESCRIPTOR TopologyFilterDescriptor;

// The creation function of the start-up code: a zeroed miniport from pool
// with one reference, returned as its non-delegating unknown.
NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                                POOL_TYPE poolType);
