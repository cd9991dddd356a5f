// AdapterVda: the device's ids and the firmware-update requests, each sent as
// one control request built from its row of the table below.
#include "AdapterVda.h"

#include "usb/UsbVda.h"

namespace {

// How one firmware request is built from and answered into its block.
enum FirmwareValue : UCHAR { ValueZero, ValueDetachTimeout, ValueBlockNumber };
// Selects the data stage: none, one state byte, the six-byte status reply, or the caller's
// transfer buffer in either direction.
enum FirmwareData : UCHAR { DataNone, DataState, DataStatus, DataDownload, DataUpload };

// One row holds what the setup packet needs. SendFirmwareRequest has no code per id, so a new
// request that fits the existing value and data kinds needs only a row.
struct FirmwareRequestRow {
    ULONG id;
    UCHAR requestType;
    UCHAR request;
    FirmwareValue value;
    bool toFirmwareInterface; // wIndex: the firmware-update interface, else 0
    FirmwareData data;
};

// Bit 7 of the request type is the direction: 0x21 sends to the device, and 0xA1, the same with
// 0x80 set, reads from it.
constexpr UCHAR CLASS_INTERFACE_OUT = 0x21;
constexpr UCHAR CLASS_INTERFACE_IN = 0xA1;

constexpr FirmwareRequestRow FIRMWARE_REQUESTS[] = {
    {DEVCTL_FW_VENDOR_F0, CLASS_INTERFACE_OUT, 0xF0, ValueZero, false, DataNone},
    {DEVCTL_FW_VENDOR_F1, CLASS_INTERFACE_OUT, 0xF1, ValueZero, false, DataNone},
    {DEVCTL_FW_VENDOR_F2, CLASS_INTERFACE_OUT, 0xF2, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F3, CLASS_INTERFACE_OUT, 0xF3, ValueZero, true, DataNone},
    {DEVCTL_FW_DETACH, CLASS_INTERFACE_OUT, 0, ValueDetachTimeout, true, DataNone},
    {DEVCTL_FW_GETSTATE, CLASS_INTERFACE_IN, 5, ValueZero, true, DataState},
    {DEVCTL_FW_GETSTATUS, CLASS_INTERFACE_IN, 3, ValueZero, true, DataStatus},
    {DEVCTL_FW_CLRSTATUS, CLASS_INTERFACE_OUT, 4, ValueZero, true, DataNone},
    {DEVCTL_FW_ABORT, CLASS_INTERFACE_OUT, 6, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F5, CLASS_INTERFACE_OUT, 0xF5, ValueZero, true, DataNone},
    {DEVCTL_FW_VENDOR_F6, CLASS_INTERFACE_OUT, 0xF6, ValueZero, true, DataNone},
    {DEVCTL_FW_DNLOAD, CLASS_INTERFACE_OUT, 1, ValueBlockNumber, true, DataDownload},
    {DEVCTL_FW_UPLOAD, CLASS_INTERFACE_IN, 2, ValueBlockNumber, true, DataUpload},
};

// The reply is one status byte, three bytes of poll timeout, one state byte and one string index:
// 1 + 3 + 1 + 1.
constexpr ULONG FIRMWARE_STATUS_BYTES = 6;

} // namespace

STDMETHODIMP_(BOOLEAN) AdapterVda::GetUsbIds(PLONG vendorId, PLONG productId, PLONG release) {
    return engine->GetDeviceIds(vendorId, productId, release);
}

// Without an engine the answer is FALSE, not a call through a null pointer.
STDMETHODIMP_(BOOLEAN) AdapterVda::IsFirmwareUpdateMode() {
    return engine && engine->IsFirmwareUpdateMode();
}

// Finds the row for the block's id, builds the request from it, sends it and unpacks the reply
// into the same block. The block must not be null.
STDMETHODIMP AdapterVda::SendFirmwareRequest(FirmwareRequest* block) {
    const FirmwareRequestRow* row = nullptr;
    for (const FirmwareRequestRow& r : FIRMWARE_REQUESTS)
        if (r.id == block->Id)
            row = &r;
    // An id that is not in the table is refused before anything reaches the device.
    if (!row)
        return STATUS_INVALID_PARAMETER;

    // Stays 0 for the ValueZero rows.
    USHORT value = 0;
    if (row->value == ValueDetachTimeout)
        value = USHORT(block->Detach.TimeoutMs);
    else if (row->value == ValueBlockNumber)
        value = block->Transfer.BlockNumber;
    const USHORT index = row->toFirmwareInterface ? USHORT(engine->GetFirmwareInterface()) : 0;

    // Zeroed first, so a byte that a short status reply leaves out reads as 0.
    UCHAR status[FIRMWARE_STATUS_BYTES] = {};
    PVOID data = nullptr;
    USHORT length = 0;
    switch (row->data) {
    case DataNone:
        break;
    case DataState:
        data = block->Transfer.Data;
        length = 1;
        break;
    case DataStatus:
        data = status;
        length = FIRMWARE_STATUS_BYTES;
        break;
    case DataDownload:
    case DataUpload:
        // The length comes from the caller and is bounded before the engine sees the buffer; a
        // length equal to the limit still passes.
        if (block->Transfer.Length > FIRMWARE_REQUEST_DATA_BYTES)
            return STATUS_INVALID_PARAMETER;
        data = block->Transfer.Data;
        length = block->Transfer.Length;
        break;
    }

    USHORT received = 0;
    const NTSTATUS result = engine->SendClassRequest(row->requestType, row->request, value, index,
                                                     data, length, &received);
    // After a failure the State, Status and Received results are not written.
    if (!NT_SUCCESS(result))
        return result;
    if (row->data == DataState) {
        block->Transfer.State = block->Transfer.Data[0];
    } else if (row->data == DataStatus) {
        FirmwareStatus& reply = block->Status;
        reply.Status = status[0];
        // The timeout is 24 bits, low byte first: the bytes 0x10, 0x27, 0x00 give 0x2710, which is
        // 10000.
        reply.PollTimeout = ULONG(status[1]) | ULONG(status[2]) << 8 | ULONG(status[3]) << 16;
        reply.State = status[4];
        reply.StringIndex = status[5];
    } else if (row->data == DataUpload && received > 0) {
        block->Transfer.Received = received;
    }
    return result;
}
