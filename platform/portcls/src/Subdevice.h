// The framework's private face of a port: what the adapter device needs to
// register a subdevice and to serve its filter's requests.
#pragma once

#include <portcls.h>

// {9A1F6C3E-2B7D-4E58-A0C4-61D3E8F2B907}
DEFINE_GUID(IID_ISubdevice, 0x9A1F6C3E, 0x2B7D, 0x4E58, 0xA0, 0xC4, 0x61, 0xD3, 0xE8, 0xF2, 0xB9,
            0x07);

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
};

constexpr ULONG PoolTag(char a, char b, char c, char d) {
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}
constexpr ULONG kPortClassTag = PoolTag('P', 'c', 'F', 'w');
