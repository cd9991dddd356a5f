// A wave stream of the wave miniport: one object with the port's stream
// interface, its cyclic buffer (the IDmaChannel: plain non-paged memory, the
// audio travels over USB) and the adapter's period client. Once per engine
// period it moves one half of its buffer to or from the adapter's client
// half, widening or narrowing every sample to the engine's 4-byte container,
// and tells the port that the position moved by one half.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ks.h>
#include <stdunk.h>
#include <unknown.h>

#include "core/AdapterCommon.h"

class MiniportWave;

// The cyclic buffer is never larger than this.
constexpr ULONG WAVE_BUFFER_MAXIMUM = 0x17000;

class WaveStream : public IMiniportWaveCyclicStream,
                   public IDmaChannel,
                   public IPeriodClient,
                   public CUnknown,
                   public PoolObject {
public:
    explicit WaveStream(PUNKNOWN outerUnknown);
    virtual ~WaveStream();

    // The unknowns; the IUnknown of every face forwards to the outer one.
    DECLARE_STD_UNKNOWN()

    // Joins `owner` on `pin`, takes `format` and creates the service group,
    // handed out with a reference in `serviceGroup`.
    NTSTATUS Init(MiniportWave* owner, ULONG pin, BOOLEAN capture, PKSDATAFORMAT format,
                  PSERVICEGROUP* serviceGroup);

    // IMiniportWaveCyclicStream
    STDMETHODIMP SetFormat(PKSDATAFORMAT format) override;
    STDMETHODIMP_(ULONG) SetNotificationFreq(ULONG interval, PULONG framingSize) override;
    STDMETHODIMP SetState(KSSTATE newState) override;
    STDMETHODIMP GetPosition(PULONG position) override;
    STDMETHODIMP NormalizePhysicalPosition(LONGLONG* physicalPosition) override;
    STDMETHODIMP_(void) Silence(PVOID buffer, ULONG byteCount) override;

    // IDmaChannel: the cyclic buffer
    STDMETHODIMP AllocateBuffer(ULONG size, PVOID physicalAddressConstraint) override;
    STDMETHODIMP_(void) FreeBuffer() override;
    STDMETHODIMP_(ULONG) TransferCount() override;
    STDMETHODIMP_(ULONG) MaximumBufferSize() override;
    STDMETHODIMP_(ULONG) AllocatedBufferSize() override;
    STDMETHODIMP_(ULONG) BufferSize() override;
    STDMETHODIMP_(void) SetBufferSize(ULONG size) override;
    STDMETHODIMP_(PVOID) SystemAddress() override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) PhysicalAddress() override;
    STDMETHODIMP_(PVOID) GetAdapterObject() override;
    STDMETHODIMP_(void) CopyTo(PVOID destination, PVOID source, ULONG byteCount) override;
    STDMETHODIMP_(void) CopyFrom(PVOID destination, PVOID source, ULONG byteCount) override;

    // IPeriodClient: `half` is the adapter's half to move: for capture the one
    // the period just routed, for render the one the next period routes.
    STDMETHODIMP OnPeriod(ULONG half) override;

private:
    // One half of the buffer: an engine period in the client's format.
    ULONG HalfBytesOfPeriod();
    // The buffer brought to two of the engine's current periods.
    NTSTATUS FitPeriod();

    // Every field starts at zero in the constructor too: an optimising compiler
    // may drop the pool's zeroing of storage a constructor is about to own.
    MiniportWave* miniport{}; // with a reference
    ULONG pinId{};
    ULONG direction{}; // 0 render, 1 capture
    UCHAR captureFlag{};
    ULONG sampleRate{};
    ULONG channels{};
    PKSDATAFORMAT dataFormat{}; // the port's, not copied
    KSSTATE state{KSSTATE_STOP};
    UCHAR running{};
    UCHAR periodClient{}; // registered with the adapter: from KSSTATE_RUN to KSSTATE_STOP
    ULONG lastPosition{};
    PUCHAR buffer{};
    ULONG allocatedSize{};
    ULONG periodCount{};
    PSERVICEGROUP serviceGroup{};
    ULONG bytesPerSample{};
    ULONG halfBytes{};
    ULONG bufferBytes{};
    HalfBuffer halves[2]{};
};
