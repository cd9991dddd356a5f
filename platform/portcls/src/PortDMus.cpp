// The DirectMusic port: a MIDI filter whose streams exchange kernel events
// with the port. The port services its miniport through the service group
// the miniport registers (the miniport takes its clock snapshot there), and
// its pins hand render events to their streams at their time and take the
// events of capture streams.
#include <dmusicks.h>

#include "MidiPin.h"
#include "Port.h"

namespace {

// The machine's interrupt time, the clock every DirectMusic stream of the
// port is given.
class MasterClock final : public IMasterClock, public PoolUnknown<MasterClock, kPortClassTag> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IMasterClock)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IMasterClock*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()

    STDMETHODIMP GetTime(REFERENCE_TIME* pTime) override {
        if (!pTime)
            return STATUS_INVALID_PARAMETER;
        *pTime = REFERENCE_TIME(KeQueryInterruptTime());
        return STATUS_SUCCESS;
    }
};

class PortDMus final : public Port<IPortDMus, IMiniportDMus, PortDMus>, public IServiceSink {
public:
    static constexpr const GUID& kPortIid = IID_IPortDMus;
    static constexpr const GUID& kMiniportIid = IID_IMiniportDMus;
    static constexpr const GUID* kCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER,
                                                  &KSCATEGORY_CAPTURE};

    ~PortDMus() {
        PortDMus::ReleaseChildren();
        if (clock_)
            clock_->Release();
    }

    // The port's interfaces are the base's; the service sink is only ever
    // reached through the group the port joined.
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        return Port::QueryInterface(iid, object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return Port::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return Port::Release(); }

    NTSTATUS InitMiniport(IMiniportDMus* miniport, PUNKNOWN adapter, PRESOURCELIST resources) {
        if (!clock_)
            clock_ = MasterClock::New(0);
        if (!clock_)
            return STATUS_INSUFFICIENT_RESOURCES;
        PSERVICEGROUP group = nullptr;
        const NTSTATUS status = miniport->Init(adapter, resources, this, &group);
        // The group comes with a reference; the port holds the one it was
        // given through RegisterServiceGroup.
        if (group)
            group->Release();
        return status;
    }

    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup)
            ServiceGroup->RequestService();
    }

    STDMETHODIMP_(void) RegisterServiceGroup(PSERVICEGROUP ServiceGroup) override {
        if (!ServiceGroup || group_)
            return;
        if (!NT_SUCCESS(ServiceGroup->AddMember(static_cast<IServiceSink*>(this))))
            return;
        ServiceGroup->AddRef();
        group_ = ServiceGroup;
    }

    // The miniport's group was serviced: the miniport's Service runs first,
    // as the port joined the group before any stream's pin.
    STDMETHODIMP_(void) RequestService() override {
        const PCFILTER_DESCRIPTOR* descriptor = nullptr;
        if (PUNKNOWN miniport = ReferenceMiniport(&descriptor)) {
            static_cast<IMiniportDMus*>(miniport)->Service();
            miniport->Release();
        }
    }

    STDMETHODIMP_(void) ReleaseChildren() override {
        // Leaving the group breaks the cycle group -> port -> miniport -> group.
        if (PSERVICEGROUP group = group_) {
            group_ = nullptr;
            group->RemoveMember(static_cast<IServiceSink*>(this));
            group->Release();
        }
        Port::ReleaseChildren();
    }

    STDMETHODIMP NewPin(ULONG PinId, BOOLEAN Capture, const VOID* Format, ULONG FormatSize,
                        IPortPin** Pin) override {
        *Pin = nullptr;
        const PCFILTER_DESCRIPTOR* descriptor = nullptr;
        PUNKNOWN miniport = ReferenceMiniport(&descriptor);
        if (!miniport)
            return STATUS_INVALID_DEVICE_REQUEST; // the device was stopped
        const NTSTATUS status =
            NewMidiPin(static_cast<ISubdevice*>(this), static_cast<PMINIPORTDMUS>(miniport), clock_,
                       PinId, Capture, Format, FormatSize, Pin);
        miniport->Release();
        return status;
    }

private:
    PSERVICEGROUP group_ = nullptr; // the miniport's, which the port joined
    MasterClock* clock_ = nullptr;
};

} // namespace

NTSTATUS NewPortDMus(PPORT* OutPort) {
    return PortDMus::Create(OutPort);
}
