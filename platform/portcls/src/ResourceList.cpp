#include "ResourceList.h"

#include "Subdevice.h"

#include <new>

namespace {

class ResourceList final : public IResourceList {
public:
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IResourceList)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IResourceList*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        const LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            this->~ResourceList();
            ExFreePoolWithTag(this, kPortClassTag);
        }
        return ULONG(left);
    }
    STDMETHODIMP_(ULONG) NumberOfEntries() override { return 0; }

private:
    LONG refs_ = 1;
};

} // namespace

NTSTATUS NewResourceList(PRESOURCELIST* OutResourceList) {
    PVOID memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(ResourceList), kPortClassTag);
    if (!memory)
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutResourceList = new (memory) ResourceList();
    return STATUS_SUCCESS;
}
