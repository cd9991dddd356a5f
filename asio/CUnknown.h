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

protected:
    IUnknown* Owner() const { return outer_; }

private:
    IUnknown* outer_;
    volatile LONG references_;
};

// The delegating IUnknown of an object over CUnknown: everything goes to the
// outer unknown.
#define DECLARE_IUNKNOWN                                                                           \
    STDMETHODIMP QueryInterface(REFIID iid, void** object) override {                              \
        return Owner()->QueryInterface(iid, object);                                               \
    }                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return Owner()->AddRef();                                                                  \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return Owner()->Release();                                                                 \
    }

// The module's lock count (IClassFactory::LockServer).
LONG ServerLocks();
