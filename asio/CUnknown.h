// The COM base of the driver's objects: aggregation through an outer
// unknown, a reference count, and the module's count of live objects.
#pragma once

#include <objbase.h>

struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

class CBaseObject {
public:
    CBaseObject();
    virtual ~CBaseObject();
    // Live objects of the module (DllCanUnloadNow).
    static LONG ObjectsActive();

private:
    static LONG objects_;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // `outer` null: the object is its own outer unknown.
    explicit CUnknown(IUnknown* outer);
    ~CUnknown() override;

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // The delegating side: to the outer unknown, or to this object's own
    // non-delegating side when it is not aggregated.
    HRESULT OwnerQueryInterface(REFIID iid, void** object);
    ULONG OwnerAddRef();
    ULONG OwnerRelease();
    bool IsAggregated() const { return outer_ != nullptr; }

private:
    IUnknown* outer_; // null when not aggregated
    volatile LONG references_;
};

// The delegating IUnknown of an object over CUnknown: everything goes to the
// outer unknown, or to the object itself when it is not aggregated.
#define DECLARE_IUNKNOWN                                                                           \
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {                              \
        return OwnerQueryInterface(iid, object);                                                   \
    }                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return OwnerAddRef();                                                                      \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return OwnerRelease();                                                                     \
    }

// The module's lock count (IClassFactory::LockServer).
LONG ServerLocks();
