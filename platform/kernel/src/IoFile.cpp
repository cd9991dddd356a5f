// The I/O manager's side of a handle: symbolic links, file objects and the
// create, device-control, cleanup and close requests sent for them.
#include "KernelImpl.h"

#include <sim/SystemCalls.h>

#include <algorithm>

namespace sim {

namespace {

constexpr CSHORT kIoTypeFile = 5;
constexpr ULONG kFileOpen = 0x00000001; // FILE_OPEN, the create disposition in Options' top byte

// A file object with what the I/O manager keeps beside it.
struct FileBody {
    FILE_OBJECT file;
    bool opened;      // the driver accepted the create request
    PEPROCESS closer; // referenced: the process that closed the last handle
    WCHAR name[1];    // FileName's buffer
};

std::u16string Upper(std::u16string_view text) {
    std::u16string upper(text);
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return upper;
}

// Sends a create, cleanup or close request for the file to the top of its
// device's stack, as the thread's own request, and waits for it.
NTSTATUS SendFileRequest(PFILE_OBJECT file, UCHAR majorFunction) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp) {
        ObDereferenceObject(top);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    irp->RequestorMode = UserMode;
    irp->UserIosb = &status;
    irp->UserEvent = &done;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(CurrentThread());
    irp->Tail.Overlay.OriginalFileObject = file;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = majorFunction;
    stack->FileObject = file;
    if (majorFunction == IRP_MJ_CREATE)
        stack->Parameters.Create.Options = kFileOpen << 24;
    IoCallDriver(top, irp);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(top);
    return status.Status;
}

PEPROCESS UserProcessFor(Kernel::Impl& k, const char* call) {
    PEPROCESS process = k.CurrentProcess();
    if (process == k.system)
        Fatal(std::string(call) + " called from a thread that is not in a user process (see "
                                  "sim::ProcessScope)");
    return process;
}

void OnHandleClosed(PEPROCESS process, PVOID object, ULONG handlesLeft) {
    auto* body = static_cast<FileBody*>(object);
    if (handlesLeft || !body->opened)
        return;
    auto& k = KernelFor("IRP_MJ_CLEANUP");
    {
        ProcessScope scope(process);
        SendFileRequest(&body->file, IRP_MJ_CLEANUP);
    }
    // The close request follows with the last reference, in this process when
    // nothing else holds the file object.
    ++HeaderOf(process)->references;
    if (body->closer)
        k.Dereference(body->closer);
    body->closer = process;
}

void OnFileDestroyed(PVOID object) {
    auto* body = static_cast<FileBody*>(object);
    auto& k = KernelFor("IRP_MJ_CLOSE");
    PDEVICE_OBJECT device = body->file.DeviceObject;
    if (body->opened) {
        if (body->closer) {
            ProcessScope scope(body->closer);
            SendFileRequest(&body->file, IRP_MJ_CLOSE);
        } else {
            SendFileRequest(&body->file, IRP_MJ_CLOSE);
        }
    }
    if (body->closer)
        k.Dereference(body->closer);
    const bool counted = body->opened;
    k.Dereference(device);
    if (!counted)
        return;
    auto it = k.openFiles.find(device);
    if (it != k.openFiles.end() && --it->second == 0) {
        k.openFiles.erase(it);
        if (k.lastFileClosed)
            k.lastFileClosed(device);
    }
}

} // namespace

Kernel::ObjectTypeHooks FileObjectHooks() {
    return {&OnHandleClosed, &OnFileDestroyed};
}

NTSTATUS Kernel::CreateSymbolicLink(std::u16string_view link, PDEVICE_OBJECT device) {
    auto [it, created] = impl_->links.try_emplace(Upper(link), Impl::SymbolicLink{device, 0});
    if (!created && it->second.device != device)
        return STATUS_OBJECT_NAME_COLLISION;
    ++it->second.count;
    return STATUS_SUCCESS;
}

void Kernel::DeleteSymbolicLink(std::u16string_view link) {
    auto it = impl_->links.find(Upper(link));
    if (it != impl_->links.end() && --it->second.count == 0)
        impl_->links.erase(it);
}

ULONG Kernel::OpenFileCount(PDEVICE_OBJECT device) const {
    auto it = impl_->openFiles.find(device);
    return it == impl_->openFiles.end() ? 0 : it->second;
}

void Kernel::SetLastFileClosedHook(std::function<void(PDEVICE_OBJECT device)> hook) {
    impl_->lastFileClosed = std::move(hook);
}

NTSTATUS SysCreateFile(PHANDLE handle, PCWSTR path, ACCESS_MASK access) {
    auto& k = KernelFor("SysCreateFile");
    PEPROCESS process = UserProcessFor(k, "SysCreateFile");
    if (!handle || !path)
        return STATUS_INVALID_PARAMETER;
    const std::u16string_view full(path);
    if (full.size() < 4 || full[0] != u'\\' || full[1] != u'\\' ||
        (full[2] != u'?' && full[2] != u'.') || full[3] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    const std::u16string_view name = full.substr(4);
    const size_t split = std::min(name.find(u'\\'), name.size());
    auto link = k.links.find(Upper(name.substr(0, split)));
    if (link == k.links.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    const std::u16string_view rest = name.substr(split);
    if (rest.size() * sizeof(WCHAR) > 0xFFFE)
        return STATUS_OBJECT_NAME_INVALID;

    PDEVICE_OBJECT device = link->second.device;
    auto* body = static_cast<FileBody*>(
        k.NewObject(k.fileType, sizeof(FileBody) + rest.size() * sizeof(WCHAR)));
    PFILE_OBJECT file = &body->file;
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    ObReferenceObject(device);
    std::copy(rest.begin(), rest.end(), body->name);
    file->FileName.Buffer = body->name;
    file->FileName.Length = USHORT(rest.size() * sizeof(WCHAR));
    file->FileName.MaximumLength = USHORT(file->FileName.Length + sizeof(WCHAR));
    file->ReadAccess = (access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    file->WriteAccess = (access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;

    NTSTATUS status = SendFileRequest(file, IRP_MJ_CREATE);
    if (NT_SUCCESS(status)) {
        body->opened = true;
        ++k.openFiles[device];
        status = k.InsertHandle(process, file, access, handle);
    }
    k.Dereference(file); // the handle holds the file object from here on
    return status;
}

NTSTATUS SysDeviceIoControl(HANDLE file, ULONG ioControlCode, PVOID inputBuffer,
                            ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                            PULONG bytesReturned) {
    auto& k = KernelFor("SysDeviceIoControl");
    UserProcessFor(k, "SysDeviceIoControl");
    if (bytesReturned)
        *bytesReturned = 0;
    PVOID object;
    NTSTATUS status =
        ObReferenceObjectByHandle(file, 0, *IoFileObjectType, UserMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* fileObject = static_cast<PFILE_OBJECT>(object);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fileObject->DeviceObject);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus{};
    PIRP irp =
        IoBuildDeviceIoControlRequest(ioControlCode, top, inputBuffer, inputBufferLength,
                                      outputBuffer, outputBufferLength, FALSE, &done, &ioStatus);
    if (!irp) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        irp->RequestorMode = UserMode;
        irp->Tail.Overlay.OriginalFileObject = fileObject;
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        IoCallDriver(top, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
        if (bytesReturned)
            *bytesReturned = ULONG(ioStatus.Information);
    }
    ObDereferenceObject(top);
    ObDereferenceObject(fileObject);
    return status;
}

} // namespace sim
