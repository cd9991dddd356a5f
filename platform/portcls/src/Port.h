// What every port does: bind a miniport of its kind (the miniport's Init
// with the adapter, the resource list and the port, then its description)
// and serve the framework as a subdevice.
#pragma once

#include <portcls.h>

#include "PoolUnknown.h"
#include "Subdevice.h"

// PortInterface is the port's public face (IPortTopology ...), MiniportInterface the
// miniport interface it binds; Kind supplies the interface ids and categories.
template <class PortInterface, class MiniportInterface, class Kind>
class Port : public PortInterface, public ISubdevice, public PoolUnknown<Kind, kPortClassTag> {
public:
    Port() { KeInitializeSpinLock(&lock_); }
    ~Port() { ReleaseChildren(); }

    static NTSTATUS Create(PPORT* OutPort) {
        *OutPort = Kind::New(0);
        return *OutPort ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IPort) ||
            IsEqualIID(iid, Kind::kPortIid))
            *object = static_cast<PortInterface*>(this);
        else if (IsEqualIID(iid, IID_ISubdevice))
            *object = static_cast<ISubdevice*>(this);
        else {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->AddReference(); }
    STDMETHODIMP_(ULONG) Release() override { return this->ReleaseReference(); }

    STDMETHODIMP Init(PDEVICE_OBJECT, PIRP, PUNKNOWN UnknownMiniport, PUNKNOWN UnknownAdapter,
                      PRESOURCELIST ResourceList) override {
        if (bound_ || !UnknownMiniport)
            return STATUS_INVALID_PARAMETER;
        MiniportInterface* miniport = nullptr;
        NTSTATUS status = UnknownMiniport->QueryInterface(Kind::kMiniportIid,
                                                          reinterpret_cast<PVOID*>(&miniport));
        if (!NT_SUCCESS(status))
            return status;
        status = static_cast<Kind*>(this)->InitMiniport(miniport, UnknownAdapter, ResourceList);
        PPCFILTER_DESCRIPTOR descriptor = nullptr;
        if (NT_SUCCESS(status))
            status = miniport->GetDescription(&descriptor);
        if (NT_SUCCESS(status) && !descriptor)
            status = STATUS_INVALID_PARAMETER;
        // Nothing is allocated once the miniport holds the port: a failure
        // after its Init would leave the two holding each other.
        if (NT_SUCCESS(status) && descriptor->PinCount > kMaxPins)
            status = STATUS_INVALID_PARAMETER;
        if (!NT_SUCCESS(status)) {
            miniport->Release();
            return status;
        }
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        miniport_ = miniport;
        descriptor_ = descriptor;
        KeReleaseSpinLock(&lock_, irql);
        bound_ = true;
        return STATUS_SUCCESS;
    }

    STDMETHODIMP_(PUNKNOWN) ReferenceMiniport(const PCFILTER_DESCRIPTOR** Descriptor) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        MiniportInterface* miniport = miniport_;
        if (miniport)
            miniport->AddRef();
        *Descriptor = descriptor_;
        KeReleaseSpinLock(&lock_, irql);
        return miniport;
    }
    STDMETHODIMP_(ULONG) Categories(const GUID* const** Categories) override {
        *Categories = Kind::kCategories;
        return ULONG(sizeof(Kind::kCategories) / sizeof(Kind::kCategories[0]));
    }
    STDMETHODIMP_(void) ReleaseChildren() override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        MiniportInterface* miniport = miniport_;
        miniport_ = nullptr;
        descriptor_ = nullptr;
        KeReleaseSpinLock(&lock_, irql);
        // The miniport may go away with this reference: not under the lock.
        if (miniport)
            miniport->Release();
    }

    STDMETHODIMP_(BOOLEAN) AddPinInstance(ULONG PinId, ULONG Limit) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        const bool added = pinInstances_[PinId] < Limit;
        if (added)
            ++pinInstances_[PinId];
        KeReleaseSpinLock(&lock_, irql);
        return added;
    }
    STDMETHODIMP_(void) RemovePinInstance(ULONG PinId) override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        --pinInstances_[PinId];
        KeReleaseSpinLock(&lock_, irql);
    }

protected:
    // The miniport's Init with the port; a port whose miniports take more
    // hides this.
    NTSTATUS InitMiniport(MiniportInterface* miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
        return miniport->Init(adapter, resources, this);
    }

private:
    KSPIN_LOCK lock_;
    bool bound_ = false; // a port binds one miniport in its life
    MiniportInterface* miniport_ = nullptr;
    const PCFILTER_DESCRIPTOR* descriptor_ = nullptr;
    static constexpr ULONG kMaxPins = 16;
    ULONG pinInstances_[kMaxPins]{}; // open instances per pin of the description
};
