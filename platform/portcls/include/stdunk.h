// The port-class base of reference-counted objects that can be aggregated:
// the non-delegating unknown owns the object's lifetime, and the interfaces'
// own IUnknown operations forward to the outer unknown (the object's own
// non-delegating unknown unless it is aggregated).
#pragma once

#include <wdm.h>
#include <unknown.h>

struct INonDelegatingUnknown {
    virtual NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;

protected:
    ~INonDelegatingUnknown() = default;
};

class CUnknown : public INonDelegatingUnknown {
public:
    explicit CUnknown(PUNKNOWN outer) : ownUnknown_(this) {
        outerUnknown = outer ? outer : static_cast<PUNKNOWN>(&ownUnknown_);
    }
    virtual ~CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    ULONG NonDelegatingAddRef() override { return ULONG(InterlockedIncrement(&refCount)); }
    ULONG NonDelegatingRelease() override {
        const LONG count = InterlockedDecrement(&refCount);
        if (count == 0) {
            refCount = 1; // a Release from inside the destructor cannot come back here at 0
            delete this;
        }
        return ULONG(count);
    }

    // The unknown that owns the object's lifetime, as returned at creation.
    PUNKNOWN NonDelegatingUnknown() { return &ownUnknown_; }

protected:
    // Set in the constructor too: an optimising compiler may drop the pool's
    // zeroing of storage a constructor is about to own.
    LONG refCount{};
    PUNKNOWN outerUnknown{};

private:
    // An IUnknown whose operations are the non-delegating ones.
    class OwnUnknown final : public IUnknown {
    public:
        explicit OwnUnknown(CUnknown* owner) : owner_(owner) {}
        STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {
            return owner_->NonDelegatingQueryInterface(iid, object);
        }
        STDMETHODIMP_(ULONG) AddRef() override { return owner_->NonDelegatingAddRef(); }
        STDMETHODIMP_(ULONG) Release() override { return owner_->NonDelegatingRelease(); }

    private:
        CUnknown* owner_;
    };
    OwnUnknown ownUnknown_;
};

// The IUnknown operations of a CUnknown object's interfaces, forwarded to its
// outer unknown, and its own non-delegating query.
#define DECLARE_STD_UNKNOWN()                                                                      \
    NTSTATUS NonDelegatingQueryInterface(REFIID iid, PVOID* object) override;                      \
    STDMETHODIMP QueryInterface(REFIID iid, PVOID* object) override {                              \
        return outerUnknown->QueryInterface(iid, object);                                          \
    }                                                                                              \
    STDMETHODIMP_(ULONG) AddRef() override {                                                       \
        return outerUnknown->AddRef();                                                             \
    }                                                                                              \
    STDMETHODIMP_(ULONG) Release() override {                                                      \
        return outerUnknown->Release();                                                            \
    }
