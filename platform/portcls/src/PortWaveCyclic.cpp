// The wave-cyclic port: a PCM render and capture filter whose streams move
// their cyclic buffers themselves and notify the port through their service
// groups; each pin feeds or drains its stream's buffer as the position moves.
#include <portcls.h>
#include <ks.h>

#include "Port.h"
#include "WaveCyclicPin.h"

namespace {

class PortWaveCyclic final : public Port<IPortWaveCyclic, IMiniportWaveCyclic, PortWaveCyclic> {
public:
    static constexpr const GUID& kPortIid = IID_IPortWaveCyclic;
    static constexpr const GUID& kMiniportIid = IID_IMiniportWaveCyclic;
    static constexpr const GUID* kCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_RENDER,
                                                  &KSCATEGORY_CAPTURE};

    // A stream's position moved: the group's members (the port's stream
    // clients) read it.
    STDMETHODIMP_(void) Notify(PSERVICEGROUP ServiceGroup) override {
        if (ServiceGroup)
            ServiceGroup->RequestService();
    }

    STDMETHODIMP NewPin(ULONG PinId, BOOLEAN Capture, const VOID* Format, ULONG FormatSize,
                        IPortPin** Pin) override {
        *Pin = nullptr;
        const PCFILTER_DESCRIPTOR* descriptor = nullptr;
        PUNKNOWN miniport = ReferenceMiniport(&descriptor);
        if (!miniport)
            return STATUS_INVALID_DEVICE_REQUEST; // the device was stopped
        const NTSTATUS status = NewWaveCyclicPin(static_cast<PMINIPORTWAVECYCLIC>(miniport), PinId,
                                                 Capture, Format, FormatSize, Pin);
        miniport->Release();
        return status;
    }
};

} // namespace

NTSTATUS NewPortWaveCyclic(PPORT* OutPort) {
    return PortWaveCyclic::Create(OutPort);
}
