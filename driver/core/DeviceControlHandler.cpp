/*
 * Serves the private property set from one table: a row pairs an id and a verb with the least
 * value size, the size reported back and an action on the adapter. HandleDeviceControl reduces the
 * request's verb to GET or SET, finds the matching row, checks the value and only then runs the
 * action, so an action may use the value up to that least size without checking it again. The
 * table is constant and nothing is kept here between requests; state lives behind IAdapterCommon.
 * DeviceControlHandler is the framework's way in and finds the adapter through the miniport.
 */
#include "DeviceControlHandler.h"

#include "filters/MiniportTopology.h"

namespace {

// The caller's open handle: the ASIO client the request is about.
PFILE_OBJECT CallerFile(PPCPROPERTY_REQUEST request) {
    // The file object is the client's identity: the ASIO actions pass it to the adapter, and
    // CreateCloseHook passes the closing handle's file object in the same way. It comes from the
    // IRP's current stack location, so it can be read only while the request is being served.
    return IoGetCurrentIrpStackLocation(request->Irp)->FileObject;
}

HANDLE EventHandle(const ControlValue* value) {
    // The handle travels as a number in the value and is widened to pointer size before the cast.
    // It is passed on as it is; no reference to the event is taken here.
    return reinterpret_cast<HANDLE>(ULONG_PTR(value->AsioRegister.Event));
}

using Action = NTSTATUS (*)(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request,
                            ControlValue* value);

// Id and verb together are the key. The lookup stops at the first match, so a second row with the
// same pair would never run.
struct Row {
    ULONG id;
    // Holds exactly one of the two bits, because it is compared for equality with the reduced
    // verb.
    ULONG verb;         // KSPROPERTY_TYPE_GET or KSPROPERTY_TYPE_SET
    // A longer value passes. Rows with CONTROL need the whole ControlValue even where the action
    // uses a single field.
    ULONG minimumSize;  // bytes of value the request must carry
    // With 0 the request keeps the ValueSize it came with.
    ULONG returnedSize; // GET: the value size reported back; 0 leaves it
    // The table's lambdas capture nothing, which is what lets them convert to this plain function
    // pointer.
    Action action;
};

constexpr ULONG GET = KSPROPERTY_TYPE_GET;
constexpr ULONG SET = KSPROPERTY_TYPE_SET;
// These follow the shared structures, so growing one of them raises both what its rows demand and
// what they report.
constexpr ULONG CONTROL = sizeof(ControlValue);
constexpr ULONG MIXER = sizeof(MixerSettings);
constexpr ULONG STATUS = sizeof(DeviceStatus);
constexpr ULONG FIRMWARE = sizeof(FirmwareRequest);
// The adapter's client-event slot that an exclusive user would hold.
constexpr ULONG EXCLUSIVE_EVENT_SLOT = 2;

// A row whose action has no effect (ids 4 SET and 20).
NTSTATUS Nothing(IAdapterCommon*, PPCPROPERTY_REQUEST, ControlValue*) {
    // The value stays as the caller sent it: a GET of id 20 returns the bytes the request already
    // held.
    return STATUS_SUCCESS;
}

// The adapter holds the firmware requests' table and checks their data length.
NTSTATUS FirmwareRow(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue*) {
    auto* block = static_cast<FirmwareRequest*>(request->Value);
    // The block is the only argument of SendFirmwareRequest, so the id has to travel inside it;
    // whatever the caller put there is overwritten.
    block->Id = request->PropertyItem->Id;
    return adapter->SendFirmwareRequest(block);
}

// Ids 17 (GET) and 30 (SET) are declared by the filter but have no row: they
// are answered as invalid like any id the handler does not serve.
const Row rows[] = {
    {DEVCTL_MIXER_GET, GET, MIXER, MIXER,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue*) {
         // A mixer row carries a MixerSettings, so the action casts the request's value itself and
         // ignores the ControlValue view of it.
         adapter->CopyMixer(static_cast<MixerSettings*>(request->Value));
         return STATUS_SUCCESS;
     }},
    {DEVCTL_MIXER_SET, SET, MIXER, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue*) {
         adapter->ApplyMixer(static_cast<const MixerSettings*>(request->Value));
         return STATUS_SUCCESS;
     }},
    {DEVCTL_MIXER_STORE, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue*) {
         adapter->SaveMixer(); // a failed registry write is not reported
         return STATUS_SUCCESS;
     }},
    {DEVCTL_PERIOD_FRAMES, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         value->PeriodFrames.Frames = adapter->GetPeriodFrames();
         return STATUS_SUCCESS;
     }},
    {DEVCTL_PERIOD_FRAMES, SET, CONTROL, 0, Nothing},
    {DEVCTL_STATUS, GET, STATUS, STATUS,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue*) {
         adapter->ReadStatus(static_cast<DeviceStatus*>(request->Value));
         return STATUS_SUCCESS;
     }},
    {DEVCTL_ASIO_REGISTER, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         adapter->SetClientEvent(value->AsioRegister.Register, value->AsioRegister.Kind,
                                 EventHandle(value), CallerFile(request));
         return STATUS_SUCCESS;
     }},
    {DEVCTL_ASIO_HALF, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         adapter->SetAsioClientHalf(CallerFile(request), value->AsioHalf.Half);
         return STATUS_SUCCESS;
     }},
    {DEVCTL_CLEAR_CAPTURE_BUS, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         adapter->ClearCaptureBus(value->CaptureBus.Kind, value->CaptureBus.Channel);
         return STATUS_SUCCESS;
     }},
    {DEVCTL_CLEAR_BUFFERS, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue*) {
         adapter->ClearBuffers();
         return STATUS_SUCCESS;
     }},
    {DEVCTL_LATENCY, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         value->Latency.Setting = adapter->GetLatencySetting();
         return STATUS_SUCCESS;
     }},
    {DEVCTL_LATENCY, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         // A refusal shows on reading back.
         adapter->ChangeLatency(value->Latency.Setting, value->Latency.IdleOnly);
         return STATUS_SUCCESS;
     }},
    {DEVCTL_EXCLUSIVE_BUSY, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         // The event is only tested for null; it is neither signalled nor read.
         value->ExclusiveBusy.Busy = adapter->GetClientEvent(EXCLUSIVE_EVENT_SLOT) ? 1 : 0;
         return STATUS_SUCCESS;
     }},
    {DEVCTL_RATE, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         const ULONG rate = value->Rate.Rate;
         // Asking for the current rate succeeds without a change: at 48000 a request for 48000
         // ends here, while 44100 goes on to RequestSampleRate.
         if (rate == adapter->GetSampleRate())
             return STATUS_SUCCESS;
         return adapter->RequestSampleRate(rate, 0) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
     }},
    {DEVCTL_ASIO_CHANNEL, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         const AsioChannelValue& c = value->AsioChannel;
         adapter->SetAsioClientChannel(CallerFile(request), c.Direction, c.Channel, c.Half,
                                       c.Stride, c.Address);
         return STATUS_SUCCESS;
     }},
    {DEVCTL_ASIO_RUN, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         const AsioRunValue& r = value->AsioRun;
         // An engine that cannot start is the host's to hear of.
         return adapter->RunAsioClient(CallerFile(request), r.OutputMask, r.InputMask, r.Run);
     }},
    {DEVCTL_ASIO_SHARED, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         // GET passes map as 1 and the SET row below passes 0, so one adapter method serves both
         // verbs.
         adapter->MapAsioSharedRegion(1, value, CallerFile(request)); // failure: value as sent
         return STATUS_SUCCESS;
     }},
    {DEVCTL_ASIO_SHARED, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         adapter->MapAsioSharedRegion(0, value, CallerFile(request));
         return STATUS_SUCCESS;
     }},
    {DEVCTL_ASIO_OUTPUT_NOW, SET, CONTROL, 0,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST request, ControlValue* value) {
         adapter->PushAsioOutput(CallerFile(request), value->AsioHalf.Half);
         return STATUS_SUCCESS;
     }},
    {DEVCTL_RESERVED_20, GET, CONTROL, CONTROL, Nothing},
    {DEVCTL_RESERVED_20, SET, CONTROL, 0, Nothing},
    {DEVCTL_FIRMWARE_MODE, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         value->FirmwareMode.UpdateMode = adapter->IsFirmwareUpdateMode() ? 1 : 0;
         return STATUS_SUCCESS;
     }},
    {DEVCTL_DEVICE_IDS, GET, CONTROL, CONTROL,
     [](IAdapterCommon* adapter, PPCPROPERTY_REQUEST, ControlValue* value) {
         LONG vendor = 0, product = 0, release = 0;
         // On failure the three fields keep what the caller sent, and the row still succeeds.
         if (adapter->GetUsbIds(&vendor, &product, &release)) {
             // Keeps the low 16 bits, so an id that was sign-extended into its LONG comes out
             // right: 0xFFFF9ABC becomes 0x9ABC.
             value->DeviceIds.VendorId = ULONG(vendor) & 0xFFFF;
             value->DeviceIds.ProductId = ULONG(product) & 0xFFFF;
             value->DeviceIds.Release = ULONG(release) & 0xFFFF;
         }
         return STATUS_SUCCESS;
     }},
    {DEVCTL_FW_VENDOR_F0, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_VENDOR_F1, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_VENDOR_F2, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_VENDOR_F3, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_DETACH, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_GETSTATE, GET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_GETSTATUS, GET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_CLRSTATUS, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_ABORT, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_VENDOR_F5, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_VENDOR_F6, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_DNLOAD, SET, FIRMWARE, 0, FirmwareRow},
    {DEVCTL_FW_UPLOAD, GET, FIRMWARE, 0, FirmwareRow},
};

} // namespace

NTSTATUS HandleDeviceControl(IAdapterCommon* adapter, PPCPROPERTY_REQUEST request) {
    ULONG verb;
    // The bits are tested rather than compared, since a verb can carry other flags as well. A
    // request for basic support alone has neither bit and is refused.
    if (request->Verb & KSPROPERTY_TYPE_GET)
        verb = GET;
    else if (request->Verb & KSPROPERTY_TYPE_SET)
        verb = SET;
    else
        return STATUS_INVALID_PARAMETER;

    const ULONG id = request->PropertyItem->Id;
    for (const Row& row : rows) {
        // Both must match: DEVCTL_RATE has only a SET row, so a GET of it runs through the table
        // and is refused at the end.
        if (row.id != id || row.verb != verb)
            continue;
        // Must come before the action, which uses the pointer unchecked. ValueSize is left alone,
        // so a caller probing with size 0 gets the error and not the size it needs.
        if (request->ValueSize < row.minimumSize || !request->Value)
            return STATUS_INVALID_PARAMETER;
        NTSTATUS status = row.action(adapter, request, static_cast<ControlValue*>(request->Value));
        // Done whatever status the action returned. A GET that came with more than CONTROL bytes
        // leaves with exactly CONTROL.
        if (row.returnedSize)
            request->ValueSize = row.returnedSize;
        return status;
    }
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS DeviceControlHandler(PPCPROPERTY_REQUEST request) {
    // Only this step depends on the topology miniport; the table and its lookup work with whatever
    // adapter they are given.
    return HandleDeviceControl(MiniportTopologyBase::From(request)->adapter, request);
}
