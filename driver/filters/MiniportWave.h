// The wave-cyclic miniport: the device's PCM render and capture endpoint. One
// render and one capture stream (WaveStream) move the audio between the
// port's cyclic buffers and the adapter's period buffers; the USB streaming
// engine is their clock.
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <ksmedia.h>
#include <stdunk.h>
#include <unknown.h>

#include "core/AdapterCommon.h"

class WaveStream;

// Stream slots: pins 0, 2 and 4 give slots 0, 1 and 2; the render stream
// lives in slot 0, the capture stream in slot 1.
constexpr ULONG WAVE_STREAM_SLOTS = 3;

// The base of the device family's wave miniports: the unknowns, Init and the
// references to the port and the adapter. It describes no filter and creates
// no streams.
class MiniportWaveBase : public IMiniportWaveCyclic, public CUnknown, public PoolObject {
public:
    explicit MiniportWaveBase(PUNKNOWN outerUnknown);
    virtual ~MiniportWaveBase();

    // The unknowns; the IUnknown of the interface forwards to the outer one.
    DECLARE_STD_UNKNOWN()

    // IMiniport
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ourRange,
                                       ULONG outputBufferLength, PVOID resultantFormat,
                                       PULONG resultantFormatLength) override;

    // IMiniportWaveCyclic
    STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList,
                      PPORTWAVECYCLIC port) override;
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown,
                           POOL_TYPE poolType, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                           PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;

    WaveStream* streams[WAVE_STREAM_SLOTS]{};
    IAdapterCommon* adapter{};
    PPORTWAVECYCLIC port{};
    PPCFILTER_DESCRIPTOR descriptor{};
    ULONG notificationInterval{}; // the last interval a stream was given
    ULONG minChannels{};
    ULONG maxChannels{};
    ULONG minRate{};
    ULONG maxRate{};
};

class MiniportWave : public MiniportWaveBase {
public:
    using MiniportWaveBase::MiniportWaveBase;

    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ourRange,
                                       ULONG outputBufferLength, PVOID resultantFormat,
                                       PULONG resultantFormatLength) override;
    STDMETHODIMP NewStream(PMINIPORTWAVECYCLICSTREAM* stream, PUNKNOWN outerUnknown,
                           POOL_TYPE poolType, ULONG pin, BOOLEAN capture, PKSDATAFORMAT dataFormat,
                           PDMACHANNEL* dmaChannel, PSERVICEGROUP* serviceGroup) override;

    // Whether a stream can be opened with `format`: STATUS_SUCCESS,
    // STATUS_INVALID_DEVICE_REQUEST for a format this filter does not carry,
    // STATUS_INVALID_PARAMETER when the device cannot run at its rate now.
    NTSTATUS ValidateFormat(PKSDATAFORMAT format);
};

// The wave format a stream format carries, found by its specifier; null when
// the format is not audio, has another specifier, or its FormatSize does not
// cover the wave format.
const WAVEFORMATEX* WaveFormatOf(const KSDATAFORMAT* format);
// Whether the engine can carry the format's samples: 16-, 24- or 32-bit
// containers, a block of one container per channel, and for the extensible
// form integer PCM with valid bits within the container.
bool CarriesSamples(const KSDATAFORMAT* format, const WAVEFORMATEX* wave);

// The wave filter's description (WaveDescriptor.cpp).
extern PCFILTER_DESCRIPTOR WaveFilterDescriptor;

// The creation function of the start-up code: a zeroed miniport from pool
// with one reference, returned as its non-delegating unknown.
NTSTATUS CreateMiniportWave(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType);
