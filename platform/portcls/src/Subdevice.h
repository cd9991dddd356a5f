// The framework's private face of a port: what the adapter device needs to
// register a subdevice and to serve its filter's requests.
#pragma once

#include <portcls.h>

// {9A1F6C3E-2B7D-4E58-A0C4-61D3E8F2B907}
DEFINE_GUID(IID_ISubdevice, 0x9A1F6C3E, 0x2B7D, 0x4E58, 0xA0, 0xC4, 0x61, 0xD3, 0xE8, 0xF2, 0xB9,
            0x07);

class WaveQueue;
class MidiChannel;

// A pin a port made on one of its filters: the pin file object's context
// holds one reference.
struct IPortPin : public IUnknown {
    // IOCTL_KS_PROPERTY on the pin (not completed here); IoStatus.Information
    // is the size of the value returned.
    STDMETHOD(DispatchProperty)(PIRP Irp) PURE;
    // The pin's close request, at PASSIVE_LEVEL: its stream stops and the pin
    // lets go of it. The caller's reference is the last one afterwards.
    STDMETHOD_(void, Close)() PURE;
    // What the pin's stream client feeds or drains: a wave pin's queue, or
    // a music pin's channel; null for the other kind.
    STDMETHOD_(WaveQueue*, Queue)() PURE;
    STDMETHOD_(MidiChannel*, Channel)() PURE;
};

struct ISubdevice : public IUnknown {
    // The bound miniport with a reference, and its description; null once
    // the port has let go of it (or before a successful Init). A request in
    // flight keeps the miniport while the device is stopped under it.
    STDMETHOD_(PUNKNOWN, ReferenceMiniport)(const PCFILTER_DESCRIPTOR** Descriptor) PURE;
    // The device-interface categories of the port's filters.
    STDMETHOD_(ULONG, Categories)(const GUID* const** Categories) PURE;
    // The device goes away: the port lets go of its miniport, which breaks
    // any reference cycle between them.
    STDMETHOD_(void, ReleaseChildren)() PURE;
    // A pin of the port's kind on pin `PinId` with the data format `Format`
    // (FormatSize bytes, copied by the pin); the checks that the framework
    // makes for every port have passed.
    STDMETHOD(NewPin)
    (ULONG PinId, BOOLEAN Capture, const VOID* Format, ULONG FormatSize, IPortPin** Pin) PURE;
    // The instances of a pin across all the port's filters: one more unless
    // `Limit` are open already (FALSE then), and one fewer.
    STDMETHOD_(BOOLEAN, AddPinInstance)(ULONG PinId, ULONG Limit) PURE;
    STDMETHOD_(void, RemovePinInstance)(ULONG PinId) PURE;
};

// Pin `pinId` of a filter description, or null past its last pin.
inline const PCPIN_DESCRIPTOR* PinDescriptorOf(const PCFILTER_DESCRIPTOR* descriptor, ULONG pinId) {
    if (pinId >= descriptor->PinCount)
        return nullptr;
    // Descriptors may be larger than PCPIN_DESCRIPTOR; the filter says by how much.
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(
        reinterpret_cast<const UCHAR*>(descriptor->Pins) + SIZE_T(pinId) * descriptor->PinSize);
}

// The pin's next data range from `*index` on whose major format matches
// `majorFormat` (equal, or either is the wildcard); `*index` moves past it.
// Null after the last.
inline PKSDATARANGE NextMatchingRange(const PCPIN_DESCRIPTOR& pin, const GUID& majorFormat,
                                      ULONG* index) {
    const KSPIN_DESCRIPTOR& ks = pin.KsPinDescriptor;
    while (*index < ks.DataRangesCount) {
        PKSDATARANGE range = ks.DataRanges[(*index)++];
        if (range && (IsEqualGUID(range->MajorFormat, majorFormat) ||
                      IsEqualGUID(range->MajorFormat, KSDATAFORMAT_TYPE_WILDCARD) ||
                      IsEqualGUID(majorFormat, KSDATAFORMAT_TYPE_WILDCARD)))
            return range;
    }
    return nullptr;
}

constexpr ULONG PoolTag(char a, char b, char c, char d) {
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}
constexpr ULONG kPortClassTag = PoolTag('P', 'c', 'F', 'w');
// Pins, their format copies and their stream clients' queues.
constexpr ULONG kPinTag = PoolTag('P', 'c', 'P', 'n');
