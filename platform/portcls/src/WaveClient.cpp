// The audio engine's requests, sent as the I/O manager would: file objects of
// the client's own, IRPs to the top of the device's stack.
#include <sim/WaveClient.h>

#include "WaveQueue.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

constexpr char16_t kPinName[] = u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}";

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

struct Request {
    UCHAR major;
    PVOID input = nullptr;
    ULONG inputLength = 0;
    PVOID output = nullptr;
    ULONG outputLength = 0;
};

// Sends one request for `file` and waits for it; `information` receives
// IoStatus.Information.
NTSTATUS Send(PFILE_OBJECT file, const Request& request, ULONG_PTR* information = nullptr) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->UserBuffer = request.output;
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = request.major;
    stack->FileObject = file;
    if (request.major == IRP_MJ_DEVICE_CONTROL) {
        stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_KS_PROPERTY;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = request.input;
        stack->Parameters.DeviceIoControl.InputBufferLength = request.inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = request.outputLength;
    }
    IoSetCompletionRoutine(irp, SignalDone, &done, TRUE, TRUE, TRUE);
    if (IoCallDriver(top, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    const NTSTATUS status = irp->IoStatus.Status;
    if (information)
        *information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
}

// A file object the client opened; the close request goes with it.
struct OpenFile {
    FILE_OBJECT file{};
    std::vector<UCHAR> name; // FileName's buffer
    bool open = false;

    NTSTATUS Open(PDEVICE_OBJECT device, PFILE_OBJECT related) {
        file.DeviceObject = device;
        file.RelatedFileObject = related;
        file.FileName.Buffer = reinterpret_cast<PWCH>(name.data());
        file.FileName.Length = USHORT(name.size());
        file.FileName.MaximumLength = USHORT(name.size());
        const NTSTATUS status = Send(&file, {IRP_MJ_CREATE});
        open = NT_SUCCESS(status);
        return status;
    }
    ~OpenFile() {
        if (open) {
            Send(&file, {IRP_MJ_CLEANUP});
            Send(&file, {IRP_MJ_CLOSE});
        }
    }
};

void Append(std::vector<UCHAR>& buffer, const void* data, size_t bytes) {
    const auto* first = static_cast<const UCHAR*>(data);
    buffer.insert(buffer.end(), first, first + bytes);
}

NTSTATUS OpenFilter(OpenFile& filter, PDEVICE_OBJECT device, std::u16string_view filterName) {
    const std::u16string name = u"\\" + std::u16string(filterName);
    Append(filter.name, name.data(), name.size() * sizeof(char16_t));
    return filter.Open(device, nullptr);
}

} // namespace

// Members go in reverse order: the pin closes before its filter.
struct WaveClient::State {
    OpenFile filter;
    OpenFile pin;
    WaveQueue* queue = nullptr; // the pin's
};

WaveClient::WaveClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

WaveClient::~WaveClient() = default;

std::unique_ptr<WaveClient> WaveClient::Open(PDEVICE_OBJECT device, std::u16string_view filterName,
                                             ULONG pinId, const KSDATAFORMAT& format,
                                             size_t queueBytes, NTSTATUS* status) {
    auto state = std::make_unique<State>();
    *status = OpenFilter(state->filter, device, filterName);
    if (!NT_SUCCESS(*status))
        return nullptr;
    // The name, the connection and the format, laid out as the framework reads them.
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    std::vector<UCHAR>& name = state->pin.name;
    Append(name, kPinName, sizeof(kPinName) - sizeof(char16_t));
    Append(name, &connect, sizeof(connect));
    Append(name, &format, std::max<size_t>(format.FormatSize, sizeof(KSDATAFORMAT)));
    *status = state->pin.Open(device, &state->filter.file);
    if (!NT_SUCCESS(*status))
        return nullptr;
    state->queue = WaveQueueOfPin(&state->pin.file);
    *status = state->queue ? state->queue->Allocate(ULONG(queueBytes)) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status))
        return nullptr;
    return std::unique_ptr<WaveClient>(new WaveClient(std::move(state)));
}

NTSTATUS WaveClient::Intersect(PDEVICE_OBJECT device, std::u16string_view filterName, ULONG pinId,
                               const KSDATARANGE& clientRange, std::vector<UCHAR>* format) {
    format->clear();
    OpenFile filter;
    NTSTATUS status = OpenFilter(filter, device, filterName);
    if (!NT_SUCCESS(status))
        return status;
    KSP_PIN property{
        {KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, pinId, 0};
    const KSMULTIPLE_ITEM ranges{ULONG(sizeof(KSMULTIPLE_ITEM) + clientRange.FormatSize), 1};
    std::vector<UCHAR> input;
    Append(input, &property, sizeof(property));
    Append(input, &ranges, sizeof(ranges));
    Append(input, &clientRange, clientRange.FormatSize);
    // The first request asks for the size of the answer.
    ULONG_PTR length = 0;
    const Request sizeQuery{IRP_MJ_DEVICE_CONTROL, input.data(), ULONG(input.size())};
    status = Send(&filter.file, sizeQuery, &length);
    if (status != STATUS_BUFFER_OVERFLOW)
        return status;
    format->resize(length);
    Request query = sizeQuery;
    query.output = format->data();
    query.outputLength = ULONG(format->size());
    status = Send(&filter.file, query, &length);
    format->resize(NT_SUCCESS(status) ? std::min<size_t>(length, format->size()) : 0);
    return status;
}

NTSTATUS WaveClient::SetState(KSSTATE state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Send(&state_->pin.file,
                {IRP_MJ_DEVICE_CONTROL, &property, sizeof(property), &state, sizeof(state)});
}

size_t WaveClient::Write(const void* data, size_t bytes) {
    return state_->queue->Write(data, bytes);
}

size_t WaveClient::Read(void* data, size_t bytes) {
    return state_->queue->Read(data, bytes);
}

size_t WaveClient::Queued() const {
    return state_->queue->Queued();
}

size_t WaveClient::QueueCapacity() const {
    return state_->queue->Capacity();
}

uint64_t WaveClient::BytesMoved() const {
    return state_->queue->BytesMoved();
}

uint64_t WaveClient::BytesMissed() const {
    return state_->queue->BytesMissed();
}

ULONG WaveClient::BufferBytes() const {
    return state_->queue->BufferBytes();
}

ULONG WaveClient::Position() const {
    return state_->queue->Position();
}

ULONG WaveClient::FrameBytes() const {
    return state_->queue->FrameBytes();
}

PKEVENT WaveClient::DataMoved() {
    return state_->queue->DataMoved();
}

} // namespace sim
