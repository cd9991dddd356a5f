// PcNewPort and PcNewMiniport: the port classes the framework makes.
#include <dmusicks.h>
#include <portcls.h>

NTSTATUS NewPortTopology(PPORT* OutPort);
NTSTATUS NewPortWaveCyclic(PPORT* OutPort);
NTSTATUS NewPortDMus(PPORT* OutPort);

// The new port carries one reference, which passes to the caller. An unknown class id, or a failed
// allocation in the maker, leaves *OutPort null.
NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId) {
    if (!OutPort)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (IsEqualCLSID(ClassId, CLSID_PortTopology))
        return NewPortTopology(OutPort);
    if (IsEqualCLSID(ClassId, CLSID_PortWaveCyclic))
        return NewPortWaveCyclic(OutPort);
    if (IsEqualCLSID(ClassId, CLSID_PortDMus))
        return NewPortDMus(OutPort);
    return STATUS_INVALID_PARAMETER;
}

// No class id is matched, so each call fails; a non-null OutMiniport is still cleared first.
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID) {
    if (OutMiniport)
        *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}
