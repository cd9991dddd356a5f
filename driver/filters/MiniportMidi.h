// The MIDI miniport: a DirectMusic miniport with one MIDI output and one
// MIDI input of the device. Render streams hand their bytes to the shared
// packetizer, which queues USB-MIDI event packets on the adapter; packets the
// adapter routes here by cable are copied to every open capture stream.
#pragma once

#include <wdm.h>
#include <dmusicks.h>
#include <dmusprop.h>
#include <portcls.h>
#include <stdunk.h>
#include <unknown.h>

#include "core/AdapterCommon.h"
#include "filters/UsbMidiPacketizer.h"

class MidiStream;

class MiniportMidi : public IMiniportDMus,
                     public IMusicTechnology,
                     public CUnknown,
                     public PoolObject {
public:
    explicit MiniportMidi(PUNKNOWN outerUnknown);
    virtual ~MiniportMidi();

    DECLARE_STD_UNKNOWN()

    // IMiniport
    STDMETHODIMP GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP DataRangeIntersection(ULONG pinId, PKSDATARANGE dataRange,
                                       PKSDATARANGE matchingDataRange, ULONG outputBufferLength,
                                       PVOID resultantFormat,
                                       PULONG resultantFormatLength) override;
    // IMiniportDMus
    STDMETHODIMP Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTDMUS port,
                      PSERVICEGROUP* serviceGroup) override;
    STDMETHODIMP_(void) Service() override;
    STDMETHODIMP NewStream(PMXF* mxf, PUNKNOWN outerUnknown, POOL_TYPE poolType, ULONG pinId,
                           DMUS_STREAM_TYPE streamType, PKSDATAFORMAT dataFormat,
                           PSERVICEGROUP* serviceGroup, PALLOCATORMXF allocator,
                           PMASTERCLOCK masterClock, PULONGLONG schedulePreFetch) override;
    // IMusicTechnology
    STDMETHODIMP SetTechnology(const GUID* technology) override;

    // One received packet of this miniport's cable (the adapter's
    // DispatchMidiIn, at DISPATCH_LEVEL).
    void IncomingPacket(ULONG packet);
    // Encodes render bytes through the packetizer (under the stream's lock).
    NTSTATUS WriteMidi(const UCHAR* bytes, PULONG count);
    // The master clock's time now; 0 without a clock.
    REFERENCE_TIME ClockTime();

    // Synth property handler (both synthesizer nodes).
    static NTSTATUS SynthHandler(PPCPROPERTY_REQUEST request);

    // The stream accounting (MidiStream).
    void AddCaptureStream(MidiStream* stream);
    void RemoveCaptureStream(MidiStream* stream);

    GUID technology{};
    PPORTDMUS port{};
    PSERVICEGROUP serviceGroup{};
    PMASTERCLOCK masterClock{}; // the clock of the latest NewStream, with a reference
    REFERENCE_TIME snapshotTime{};
    LONG renderCount{};
    LONG captureCount{};
    ULONG cable{};
    UCHAR initialized{};
    IAdapterCommon* adapter{};
    LIST_ENTRY captureStreams{};
    // Covers captureStreams and masterClock: the incoming-packet walk and
    // Service run at DISPATCH_LEVEL while streams open and close.
    KSPIN_LOCK streamLock{};
    UsbMidiPacketizer packetizer{};
};

// The MIDI filter's description (MidiDescriptor.cpp) and the ranges whose
// technology Init fills in.
extern PCFILTER_DESCRIPTOR MidiFilterDescriptor;
void SetMidiRangeTechnology(const GUID& technology);

// The creation function of the start-up code: a zeroed miniport from pool
// with one reference, returned as its non-delegating unknown.
NTSTATUS CreateMiniportMidi(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown,
                            POOL_TYPE poolType);
