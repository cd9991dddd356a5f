// What the port-class tests' own adapter drivers, adapters, miniports and
// sinks have alike: the entry points, the interfaces they answer, their pool
// reference count, and the subdevice a start routine installs.
#pragma once

#include <portcls.h>

#include "support/TestPool.h"

#include <sim/Kernel.h>

#include <vector>

// QueryInterface of a test object of COM shape: IID_IUnknown and each of
// `iids` give `self` with a reference, anything else nothing.
template <const GUID&... iids, class Interface>
NTSTATUS AnswerInterfaces(Interface* self, REFIID iid, PVOID* object) {
    if (!IsEqualIID(iid, IID_IUnknown) && !(IsEqualIID(iid, iids) || ...)) {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    *object = self;
    self->AddRef();
    return STATUS_SUCCESS;
}

// A miniport of the test's own, built in pool with NewInPool: `Miniport` is
// its interface (IID_IMiniport and `miniportIid` answer with it), `descriptor`
// its filter, and it matches no data range unless it says otherwise.
template <class Self, class Miniport, const GUID& miniportIid>
class TestMiniport : public Miniport, public PoolRefCount<Self> {
public:
    explicit TestMiniport(PPCFILTER_DESCRIPTOR descriptor) : descriptor_(descriptor) {}

    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
        return AnswerInterfaces<IID_IMiniport, miniportIid>(static_cast<Miniport*>(this), iid,
                                                            object);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return this->AddReference(); }
    STDMETHODIMP_(ULONG) Release() override { return this->ReleaseReference(); }
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* Description) override {
        *Description = descriptor_;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                       PULONG) override {
        return STATUS_NOT_IMPLEMENTED;
    }

private:
    PPCFILTER_DESCRIPTOR descriptor_;
};

// A service group member on the test's stack that counts its references and
// records when it was asked for service.
class CountingSink final : public IServiceSink {
public:
    STDMETHODIMP QueryInterface(REFIID, PVOID* object) override {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ULONG(++refs); }
    STDMETHODIMP_(ULONG) Release() override { return ULONG(--refs); }
    STDMETHODIMP_(void) RequestService() override {
        ++calls;
        serviceTimes.push_back(sim::Kernel::Current("RequestService").Clock().Now());
    }

    LONG refs = 1;
    int calls = 0;
    std::vector<sim::TimeNs> serviceTimes;
};

// One subdevice as an adapter driver installs it from its start routine: a
// new port of `portClass` bound to `miniport` and registered as `name`.
// `port`, when given, receives the port without a reference, for the test
// to compare against.
inline NTSTATUS InstallPort(PDEVICE_OBJECT device, PIRP irp, const char16_t* name,
                            REFCLSID portClass, PUNKNOWN miniport, PUNKNOWN adapter,
                            PRESOURCELIST resources, PUNKNOWN* port = nullptr) {
    PPORT newPort = nullptr;
    NTSTATUS status = PcNewPort(&newPort, portClass);
    if (!NT_SUCCESS(status))
        return status;
    status = newPort->Init(device, irp, miniport, adapter, resources);
    if (NT_SUCCESS(status))
        status = PcRegisterSubdevice(device, const_cast<PWSTR>(name), newPort);
    if (port)
        *port = newPort;
    newPort->Release();
    return status;
}

// A test adapter driver: its devices start with `start`, with room for
// `maxSubdevices` subdevices and `extensionSize` bytes of extension of its own.
template <PCPFNSTARTDEVICE start, ULONG maxSubdevices, ULONG extensionSize = 0>
struct TestAdapterDriver {
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
        return PcAddAdapterDevice(driver, pdo, start, maxSubdevices, extensionSize);
    }
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
        return PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    }
};
