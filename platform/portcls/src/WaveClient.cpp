// The audio engine's requests, as a kernel-mode client sends them: the filter
// and the pin opened and their properties sent through the I/O manager.
#include <sim/WaveClient.h>

#include "WaveQueue.h"

#include <algorithm>
#include <string>

namespace sim {

namespace {

constexpr char16_t kPinName[] = u"\\" KSSTRING_Pin;

// A file the client opened through the I/O manager, with its file object (a
// pin's leads to its queue); closing the handle sends the cleanup and close
// requests.
struct KernelFile {
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr; // referenced

    // `name` (`bytes` long) names the file by a symbolic link, or, with `root`,
    // relative to that file.
    NTSTATUS Open(HANDLE root, const void* name, size_t bytes) {
        UNICODE_STRING objectName{USHORT(bytes), USHORT(bytes),
                                  static_cast<PWCH>(const_cast<void*>(name))};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &objectName,
                                   OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        IO_STATUS_BLOCK io;
        NTSTATUS status = ZwCreateFile(&handle, GENERIC_READ | GENERIC_WRITE, &attributes, &io,
                                       nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
        if (!NT_SUCCESS(status)) {
            handle = nullptr;
            return status;
        }
        PVOID object;
        status =
            ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
        if (NT_SUCCESS(status))
            file = static_cast<PFILE_OBJECT>(object);
        return status;
    }
    ~KernelFile() {
        if (file)
            ObDereferenceObject(file);
        if (handle)
            ZwClose(handle);
    }
};

// One IOCTL_KS_PROPERTY on the file, waited for; `information` receives the
// length of the value the request returned or asks for.
NTSTATUS Property(const KernelFile& file, PVOID request, ULONG requestLength, PVOID value,
                  ULONG valueLength, ULONG_PTR* information = nullptr) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        ZwDeviceIoControlFile(file.handle, nullptr, nullptr, nullptr, &io, IOCTL_KS_PROPERTY,
                              request, requestLength, value, valueLength);
    if (information)
        *information = io.Information;
    return status;
}

void Append(std::vector<UCHAR>& buffer, const void* data, size_t bytes) {
    const auto* first = static_cast<const UCHAR*>(data);
    buffer.insert(buffer.end(), first, first + bytes);
}

NTSTATUS OpenFilter(KernelFile& filter, std::u16string_view filterLink) {
    return filter.Open(nullptr, filterLink.data(), filterLink.size() * sizeof(char16_t));
}

} // namespace

// Members go in reverse order: the pin closes before its filter.
struct WaveClient::State {
    KernelFile filter;
    KernelFile pin;
    WaveQueue* queue = nullptr; // the pin's
};

WaveClient::WaveClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

WaveClient::~WaveClient() = default;

std::unique_ptr<WaveClient> WaveClient::Open(std::u16string_view filterLink, ULONG pinId,
                                             const KSDATAFORMAT& format, size_t queueBytes,
                                             NTSTATUS* status) {
    auto state = std::make_unique<State>();
    *status = OpenFilter(state->filter, filterLink);
    if (!NT_SUCCESS(*status))
        return nullptr;
    // The name, the connection and the format, laid out as the framework reads them.
    KSPIN_CONNECT connect{};
    connect.PinId = pinId;
    std::vector<UCHAR> name;
    Append(name, kPinName, sizeof(kPinName) - sizeof(char16_t));
    Append(name, &connect, sizeof(connect));
    Append(name, &format, std::max<size_t>(format.FormatSize, sizeof(KSDATAFORMAT)));
    *status = state->pin.Open(state->filter.handle, name.data(), name.size());
    if (!NT_SUCCESS(*status))
        return nullptr;
    state->queue = WaveQueueOfPin(state->pin.file);
    *status = state->queue ? state->queue->Allocate(ULONG(queueBytes)) : STATUS_UNSUCCESSFUL;
    if (!NT_SUCCESS(*status))
        return nullptr;
    return std::unique_ptr<WaveClient>(new WaveClient(std::move(state)));
}

NTSTATUS WaveClient::Intersect(std::u16string_view filterLink, ULONG pinId,
                               const KSDATARANGE& clientRange, std::vector<UCHAR>* format) {
    format->clear();
    KernelFile filter;
    NTSTATUS status = OpenFilter(filter, filterLink);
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
    status = Property(filter, input.data(), ULONG(input.size()), nullptr, 0, &length);
    if (status != STATUS_BUFFER_OVERFLOW)
        return status;
    format->resize(length);
    status = Property(filter, input.data(), ULONG(input.size()), format->data(),
                      ULONG(format->size()), &length);
    format->resize(NT_SUCCESS(status) ? std::min<size_t>(length, format->size()) : 0);
    return status;
}

NTSTATUS WaveClient::SetState(KSSTATE state) {
    KSPROPERTY property{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    return Property(state_->pin, &property, sizeof(property), &state, sizeof(state));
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
