// DirectMusic in kernel streaming: the DirectMusic port and its miniports,
// the MXF event interfaces and the kernel events they carry, the event
// allocator and the master clock.
#pragma once

#include <portcls.h>
#include <ksmedia.h>

typedef LONGLONG REFERENCE_TIME; // 100 ns units

// {B7902FE9-FB0A-11D1-81B0-0060083316C1}
DEFINE_GUID(CLSID_PortDMus, 0xB7902FE9, 0xFB0A, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16,
            0xC1);
// {C096DF9C-FB09-11D1-81B0-0060083316C1}
DEFINE_GUID(IID_IPortDMus, 0xC096DF9C, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16,
            0xC1);
// {C096DF9D-FB09-11D1-81B0-0060083316C1}
DEFINE_GUID(IID_IMiniportDMus, 0xC096DF9D, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16,
            0xC1);
// {C096DF9E-FB09-11D1-81B0-0060083316C1}
DEFINE_GUID(IID_IMXF, 0xC096DF9E, 0xFB09, 0x11D1, 0x81, 0xB0, 0x00, 0x60, 0x08, 0x33, 0x16, 0xC1);
// {B4702784-78A3-4A85-8923-9B1BFBC6F144}
DEFINE_GUID(IID_IAllocatorMXF, 0xB4702784, 0x78A3, 0x4A85, 0x89, 0x23, 0x9B, 0x1B, 0xFB, 0xC6, 0xF1,
            0x44);
// {E26137F1-C8D1-4CFD-B883-9722C199EA66}
DEFINE_GUID(IID_IMasterClock, 0xE26137F1, 0xC8D1, 0x4CFD, 0xB8, 0x83, 0x97, 0x22, 0xC1, 0x99, 0xEA,
            0x66);
// {80396C3C-CBCB-409B-9F65-4F1E7467CDAF}
DEFINE_GUID(IID_IMusicTechnology, 0x80396C3C, 0xCBCB, 0x409B, 0x9F, 0x65, 0x4F, 0x1E, 0x74, 0x67,
            0xCD, 0xAF);
// {1A82F8BC-3F8B-11D2-B774-0060083316C1}
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_DIRECTMUSIC, 0x1A82F8BC, 0x3F8B, 0x11D2, 0xB7, 0x74, 0x00, 0x60,
            0x08, 0x33, 0x16, 0xC1);
// {D3F0CE1D-FFFC-11D1-81B0-0060083316C1}
DEFINE_GUID(CLSID_MiniportDriverDMusUARTCapture, 0xD3F0CE1D, 0xFFFC, 0x11D1, 0x81, 0xB0, 0x00, 0x60,
            0x08, 0x33, 0x16, 0xC1);

// ---- Kernel events ----------------------------------------------------------

// usFlags
#define DMUS_KEF_EVENT_COMPLETE 0x0000
#define DMUS_KEF_EVENT_INCOMPLETE 0x0001 // more bytes of the message follow in later events
#define DMUS_KEF_PACKAGE_EVENT 0x0002    // uData.peSubEvt is a list of events

// One event: up to sizeof(PBYTE) bytes in uData.abData, longer ones in a
// buffer at uData.pbData, or a package of events at uData.peSubEvt.
typedef struct _DMUS_KERNEL_EVENT {
    USHORT cbEvent;
    USHORT usChannelGroup;
    USHORT usFlags;
    REFERENCE_TIME ullPresTime100ns;
    struct _DMUS_KERNEL_EVENT* pNextEvt;
    union {
        BYTE abData[sizeof(PBYTE)];
        PBYTE pbData;
        struct _DMUS_KERNEL_EVENT* peSubEvt;
    } uData;
} DMUS_KERNEL_EVENT, *PDMUS_KERNEL_EVENT;

// Bytes an event carries in uData.abData.
#define DMUS_KERNEL_EVENT_INLINE_BYTES sizeof(PBYTE)

typedef enum {
    DMUS_STREAM_MIDI_RENDER = 0,
    DMUS_STREAM_MIDI_CAPTURE,
    DMUS_STREAM_WAVE_SINK,
} DMUS_STREAM_TYPE;

// ---- MXF ----------------------------------------------------------------------

// A node of the event graph: a stream, a sink, the allocator.
struct IMXF : public IUnknown {
    STDMETHOD(SetState)(KSSTATE State) PURE;
    // Takes the list of events (following pNextEvt); null asks a capture
    // stream to deliver what it has.
    STDMETHOD(PutMessage)(PDMUS_KERNEL_EVENT pDMKEvt) PURE;
    STDMETHOD(ConnectOutput)(IMXF* sinkMXF) PURE;
    STDMETHOD(DisconnectOutput)(IMXF* sinkMXF) PURE;
};
typedef IMXF* PMXF;

// The pool of events (and of the buffers of long ones) of a stream. An event
// list given to PutMessage goes back to the pool, buffers and sub-events too.
struct IAllocatorMXF : public IMXF {
    // One zeroed event, or STATUS_INSUFFICIENT_RESOURCES when the pool is dry.
    STDMETHOD(GetMessage)(PDMUS_KERNEL_EVENT* ppDMKEvt) PURE;
    STDMETHOD_(USHORT, GetBufferSize)() PURE;
    STDMETHOD(GetBuffer)(PBYTE* ppBuffer) PURE;
    STDMETHOD(PutBuffer)(PBYTE pBuffer) PURE;
};
typedef IAllocatorMXF* PALLOCATORMXF;

struct IMasterClock : public IUnknown {
    STDMETHOD(GetTime)(REFERENCE_TIME* pTime) PURE;
};
typedef IMasterClock* PMASTERCLOCK;

struct IMusicTechnology : public IUnknown {
    STDMETHOD(SetTechnology)(const GUID* Technology) PURE;
};
typedef IMusicTechnology* PMUSICTECHNOLOGY;

// ---- Port and miniport ----------------------------------------------------------

struct IPortDMus : public IPort {
    // A stream has something for the port: the group's members are serviced.
    STDMETHOD_(void, Notify)(PSERVICEGROUP ServiceGroup) PURE;
    // The miniport's group: the port services the miniport through it.
    STDMETHOD_(void, RegisterServiceGroup)(PSERVICEGROUP ServiceGroup) PURE;
};
typedef IPortDMus* PPORTDMUS;

struct IMiniportDMus : public IMiniport {
    STDMETHOD(Init)
    (PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTDMUS Port,
     PSERVICEGROUP* ServiceGroup) PURE;
    STDMETHOD_(void, Service)() PURE;
    STDMETHOD(NewStream)
    (PMXF* MXF, PUNKNOWN OuterUnknown, POOL_TYPE PoolType, ULONG PinID, DMUS_STREAM_TYPE StreamType,
     PKSDATAFORMAT DataFormat, PSERVICEGROUP* ServiceGroup, PALLOCATORMXF AllocatorMXF,
     PMASTERCLOCK MasterClock, PULONGLONG SchedulePreFetch) PURE;
};
typedef IMiniportDMus* PMINIPORTDMUS;
