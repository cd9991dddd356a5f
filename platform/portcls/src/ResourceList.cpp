/*
 * Makes resource lists that report zero entries: NewResourceList allocates one through PoolUnknown
 * and passes it to the caller, or reports a failed allocation as STATUS_INSUFFICIENT_RESOURCES.
 */
#include "ResourceList.h"

#include "PoolUnknown.h"
#include "Subdevice.h"

namespace {

class ResourceList final : public IResourceList, public PoolUnknown<ResourceList, kPortClassTag> {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IResourceList)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IResourceList*>(this);
        // The caller must release this reference; a refused interface adds none.
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }
};

} // namespace

NTSTATUS NewResourceList(PRESOURCELIST* OutResourceList) {
    *OutResourceList = ResourceList::New(0);
    return *OutResourceList ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
