// AdapterVda: the ASIO clients. Registration, the shared region, channels and
// run state are kept by the client list; the adapter connects the ASIO buses
// while any client is registered and starts the engine for a running one.
#include "AdapterVda.h"

void AdapterVda::SetAsioBusesConnected(LONG connected) {
    for (ULONG d = 0; d < BUS_DIRECTIONS; d++)
        for (ULONG c = 0; c < BUS_CHANNELS; c++)
            SetBusConnected(d, BusAsio, c, connected);
    if (!connected)
        ClearDeviceBuffer();
}

STDMETHODIMP_(BOOLEAN)
AdapterVda::SetClientEvent(ULONG value, ULONG, HANDLE event, PVOID fileObject) {
    auto* file = static_cast<PFILE_OBJECT>(fileObject);
    if (value == 1) {
        if (asioClients.IsEmpty())
            SetAsioBusesConnected(1);
        return asioClients.Register(file, event);
    }
    asioClients.Unregister(file);
    if (asioClients.IsEmpty())
        SetAsioBusesConnected(0);
    return FALSE;
}

STDMETHODIMP_(void) AdapterVda::SignalClientEvent(ULONG) {
    asioClients.SignalEvents();
}

STDMETHODIMP AdapterVda::CloseFileObject(PFILE_OBJECT fileObject) {
    asioClients.Close(fileObject);
    // A host that closes its handle or dies without a stop: the engine runs
    // only while something needs it.
    StopStreaming();
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::MapAsioSharedRegion(ULONG map, ControlValue* value,
                                             PFILE_OBJECT fileObject) {
    if (map)
        asioClients.Map(value, fileObject);
    else
        asioClients.Unmap(fileObject);
    return STATUS_SUCCESS;
}

STDMETHODIMP AdapterVda::SetAsioClientChannel(PFILE_OBJECT fileObject, ULONG direction,
                                              ULONG channel, ULONG half, ULONG stride,
                                              ULONGLONG address) {
    return asioClients.SetChannel(fileObject, direction, channel, half, stride, address);
}

STDMETHODIMP AdapterVda::RunAsioClient(PFILE_OBJECT fileObject, ULONG outputMask, ULONG inputMask,
                                       ULONG run) {
    if (run == 1) {
        const NTSTATUS started = StartStreaming();
        if (!NT_SUCCESS(started))
            return started;
    }
    const NTSTATUS status = asioClients.Run(fileObject, outputMask, inputMask, run);
    if (run == 0)
        StopStreaming();
    return status;
}

STDMETHODIMP_(void) AdapterVda::SetAsioClientHalf(PFILE_OBJECT fileObject, ULONG half) {
    AcquirePeriodLock();
    asioClients.SetHalf(fileObject, half);
    ReleasePeriodLock();
}
