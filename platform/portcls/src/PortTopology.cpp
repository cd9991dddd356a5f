// The topology port: binds a topology miniport and serves its filter.
#include <portcls.h>
#include <ks.h>

#include "Subdevice.h"

#include <new>

namespace {

const GUID* const kTopologyCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_TOPOLOGY};

class PortTopology final : public IPortTopology, public ISubdevice {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPort) ||
            IsEqualIID(iid, IID_IPortTopology))
            *object = static_cast<IPortTopology*>(this);
        else if (IsEqualIID(iid, IID_ISubdevice))
            *object = static_cast<ISubdevice*>(this);
        else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            ReleaseChildren();
            this->~PortTopology();
            ExFreePoolWithTag(this, kPortClassTag);
        }
        return ULONG(left);
    }

    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override {
        if (miniport_ || !UnknownMiniport)
            return STATUS_INVALID_PARAMETER;
        PMINIPORTTOPOLOGY miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportTopology,
                                                          reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status))
            return status;
        status = miniport->Init(UnknownAdapter, ResourceList, this);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status))
            status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && !descriptor)
            status = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        miniport_ = miniport;
        descriptor_ = descriptor;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(const PCFILTER_DESCRIPTOR*) Descriptor() override { return descriptor_; }
    STDMETHODIMP_(PUNKNOWN) Miniport() override { return miniport_; }
    STDMETHODIMP_(ULONG) Categories(const GUID* const** Categories) override {
        *Categories = kTopologyCategories;
        return ULONG(sizeof(kTopologyCategories) / sizeof(kTopologyCategories[0]));
    }
    STDMETHODIMP_(void) ReleaseChildren() override {
        descriptor_ = nullptr;
        if (PMINIPORTTOPOLOGY miniport = miniport_) {
            miniport_ = nullptr;
            miniport->Release();
        }
    }

private:
    LONG refs_ = 1;
    PMINIPORTTOPOLOGY miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
};

} // namespace

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (!IsEqualCLSID(ClassId, CLSID_PortTopology))
        return STATUS_INVALID_PARAMETER;
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(PortTopology), kPortClassTag);
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = new (memory) PortTopology();
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID) {
    if (OutMiniport)
        *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
