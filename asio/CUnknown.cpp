/*
 * Keeps a module-wide count of live objects and gives each object its own reference count. The
 * owner calls go to the outer unknown when there is one and otherwise to the non-delegating
 * methods, which work on that count. An object starts at zero references, so its creator must take
 * one before querying it; the release that reaches zero deletes it.
 */
#include "CUnknown.h"

LONG CBaseObject::objects_ = 0;

CBaseObject::CBaseObject() {
    InterlockedIncrement(&objects_);
}

CBaseObject::~CBaseObject() {
    InterlockedDecrement(&objects_);
}

LONG CBaseObject::ObjectsActive() {
    return objects_;
}

CUnknown::CUnknown(IUnknown* outer) : outer_(outer), references_(0) {}

HRESULT CUnknown::OwnerQueryInterface(REFIID iid, void** object) {
    return outer_ ? outer_->QueryInterface(iid, object) : NonDelegatingQueryInterface(iid, object);
}

ULONG CUnknown::OwnerAddRef() {
    return outer_ ? outer_->AddRef() : NonDelegatingAddRef();
}

ULONG CUnknown::OwnerRelease() {
    return outer_ ? outer_->Release() : NonDelegatingRelease();
}

CUnknown::~CUnknown() = default;

HRESULT STDMETHODCALLTYPE CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object)
        return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown)) {
        // The non-delegating side answers for IUnknown, so that an outer
        // object reaches this object's own count.
        *object = static_cast<INonDelegatingUnknown*>(this);
        NonDelegatingAddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingAddRef() {
    const LONG count = InterlockedIncrement(&references_);
    return ULONG(count > 1 ? count : 1);
}

ULONG STDMETHODCALLTYPE CUnknown::NonDelegatingRelease() {
    const LONG count = InterlockedDecrement(&references_);
    // An AddRef and Release pair made during destruction goes 1, 2, 1 and so misses this branch.
    if (count == 0) {
        // Calls the destructor makes on itself must not delete it a second time.
        references_ = 1;
        delete this;
        return 0;
    }
    return ULONG(count > 1 ? count : 1);
}
