// Service groups: one request for service fans out to every member sink,
// now or after a delay on a kernel timer.
#include <portcls.h>

#include "PoolUnknown.h"
#include "Subdevice.h"

namespace {

// A wave port's streams share a group; more members than this is a driver bug.
constexpr ULONG kMaxMembers = 16;

class ServiceGroup final : public IServiceGroup, public PoolUnknown<ServiceGroup, kPortClassTag> {
public:
    ServiceGroup() {
        KeInitializeSpinLock(&lock_);
        KeInitializeDpc(&dpc_, DelayedService, this);
        KeInitializeTimer(&timer_);
    }
    ~ServiceGroup() {
        // A timer DPC already queued must not outlive the group.
        KeCancelTimer(&timer_);
        KeFlushQueuedDpcs();
        for (ULONG i = 0; i < count_; ++i)
            members_[i]->Release();
    }

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IServiceSink) &&
            !IsEqualIID(iid, IID_IServiceGroup)) {
            *object = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        *object = static_cast<IServiceGroup*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    DECLARE_POOL_UNKNOWN_REFERENCES()

    // Members are called at the caller's IRQL, under the group's lock.
    STDMETHODIMP_(void) RequestService() override {
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i)
            members_[i]->RequestService();
        KeReleaseSpinLock(&lock_, irql);
    }

    STDMETHODIMP AddMember(PSERVICESINK ServiceSink) override {
        if (!ServiceSink)
            return STATUS_INVALID_PARAMETER;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (count_ < kMaxMembers) {
            ServiceSink->AddRef();
            members_[count_++] = ServiceSink;
            status = STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&lock_, irql);
        return status;
    }
    STDMETHODIMP_(void) RemoveMember(PSERVICESINK ServiceSink) override {
        PSERVICESINK removed = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&lock_, &irql);
        for (ULONG i = 0; i < count_; ++i)
            if (members_[i] == ServiceSink) {
                removed = members_[i];
                for (ULONG j = i + 1; j < count_; ++j)
                    members_[j - 1] = members_[j];
                --count_;
                break;
            }
        KeReleaseSpinLock(&lock_, irql);
        // The sink may go away with this reference: not under the lock.
        if (removed)
            removed->Release();
    }

    STDMETHODIMP_(void) SupportDelayedService() override { delayedService_ = true; }
    // ullDelay as KeSetTimer takes it: negative for a relative time in 100 ns units.
    STDMETHODIMP_(void) RequestDelayedService(ULONGLONG ullDelay) override {
        if (!delayedService_)
            return;
        LARGE_INTEGER due;
        due.QuadPart = LONGLONG(ullDelay);
        KeSetTimer(&timer_, due, &dpc_);
    }
    STDMETHODIMP_(void) CancelDelayedService() override { KeCancelTimer(&timer_); }

private:
    static VOID DelayedService(PKDPC, PVOID context, PVOID, PVOID) {
        static_cast<ServiceGroup*>(context)->RequestService();
    }

    KSPIN_LOCK lock_;
    PSERVICESINK members_[kMaxMembers] = {};
    ULONG count_ = 0;
    bool delayedService_ = false;
    KDPC dpc_;
    KTIMER timer_;
};

} // namespace

NTSTATUS PcNewServiceGroup(PSERVICEGROUP* OutServiceGroup, PUNKNOWN OuterUnknown) {
    if (!OutServiceGroup)
        return STATUS_INVALID_PARAMETER;
    *OutServiceGroup = nullptr;
    if (OuterUnknown)
        return STATUS_INVALID_PARAMETER; // groups are never aggregated
    *OutServiceGroup = ServiceGroup::New(0);
    return *OutServiceGroup ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}
