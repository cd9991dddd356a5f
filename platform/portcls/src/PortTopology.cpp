// The topology port: a filter that describes the device's mixer; no streams.
#include <portcls.h>
#include <ks.h>

#include "Port.h"

namespace {

class PortTopology final : public Port<IPortTopology, IMiniportTopology, PortTopology> {
public:
    static constexpr const GUID& kPortIid = IID_IPortTopology;
    static constexpr const GUID& kMiniportIid = IID_IMiniportTopology;
    static constexpr const GUID* kCategories[] = {&KSCATEGORY_AUDIO, &KSCATEGORY_TOPOLOGY};

    // A topology filter carries no streams.
    STDMETHODIMP NewPin(ULONG, BOOLEAN, const VOID*, ULONG, IPortPin** Pin) override {
        *Pin = nullptr;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
};

} // namespace

NTSTATUS NewPortTopology(PPORT* OutPort) {
    return PortTopology::Create(OutPort);
}
