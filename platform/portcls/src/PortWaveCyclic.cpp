// The wave-cyclic port: a PCM render and capture filter whose streams move
// their cyclic buffers themselves and notify the port through their service
// groups.
#include <portcls.h>
#include <ks.h>

#include "Port.h"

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
};

} // namespace

NTSTATUS NewPortWaveCyclic(PPORT* OutPort) {
    return PortWaveCyclic::Create(OutPort);
}
