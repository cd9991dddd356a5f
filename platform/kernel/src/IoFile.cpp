// The I/O manager's side of a handle: symbolic links, the file objects that
// user mode (SysCreateFile) and kernel mode (ZwCreateFile) open through one
// path, and the create, device-control, cleanup and close requests sent for
// them.
#include "KernelImpl.h"

#include <sim/SystemCalls.h>

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Written to FILE_OBJECT's Type for each object that OpenFile makes.
constexpr CSHORT kIoTypeFile = 5;

constexpr std::u16string_view kLinkPrefix = u"\\??\\"; // of kernel-mode paths

// A file object with what the I/O manager keeps beside it.
struct FileBody {
    // Must stay the first member: the handle and reference calls are given the address of `file`,
    // and the two hooks below cast that same address back to FileBody.
    FILE_OBJECT file;
    KPROCESSOR_MODE mode; // the opener's: its requests' RequestorMode
    // False while the create request is under way and after a refusal. In both cases the file is
    // not in openFiles, and no cleanup or close request is sent for it.
    bool opened;          // the driver accepted the create request
    PEPROCESS closer;     // referenced: the process that closed the last handle
    // The one element counted in sizeof(FileBody) is the spare WCHAR after the name, so an
    // allocation of sizeof(FileBody) + nameBytes covers FileName's MaximumLength.
    WCHAR name[1];        // FileName's buffer
};

// Sends a create, cleanup or close request for the file as the thread's own
// request (with the opener's requestor mode) and waits for it.
NTSTATUS SendFileRequest(FileBody* body, UCHAR majorFunction, ULONG createOptions = 0) {
    SynchronousRequest request{majorFunction, 0, body->mode, &body->file};
    if (majorFunction == IRP_MJ_CREATE)
        request.parameters = [createOptions](PIO_STACK_LOCATION stack) {
            stack->Parameters.Create.Options = createOptions;
        };
    return SendSynchronousRequest(body->file.DeviceObject, request);
}

// Ends the program instead of returning a status when the caller runs in the system process, so
// the callers use the result unchecked.
PEPROCESS UserProcessFor(Kernel::Impl& k, const char* call) {
    PEPROCESS process = k.CurrentProcess();
    if (process == k.system)
        Fatal(std::string(call) + " called from a thread that is not in a user process (see "
                                  "sim::ProcessScope)");
    return process;
}

// Runs as handles to a file object are closed. Only the close that leaves none sends the cleanup
// request, and only if the driver had accepted the create.
void OnHandleClosed(PEPROCESS process, PVOID object, ULONG handlesLeft) {
    auto* body = static_cast<FileBody*>(object);
    if (handlesLeft || !body->opened)
        return;
    auto& k = KernelFor("IRP_MJ_CLEANUP");
    {
        ProcessScope scope(process);
        SendFileRequest(body, IRP_MJ_CLEANUP);
    }
    // The close request follows with the last reference, in this process when
    // nothing else holds the file object.
    ++HeaderOf(process)->references;
    // An earlier closer is here if the handle count had already dropped to zero once. The new
    // reference is taken first, so when both are the same process its count cannot touch zero in
    // between.
    if (body->closer)
        k.Dereference(body->closer);
    body->closer = process;
}

// Runs when the last reference goes, which also happens when a create was refused. The driver gets
// its close request first, while the device, the related file and the closer are all still
// referenced; only then are those references given back.
void OnFileDestroyed(PVOID object) {
    auto* body = static_cast<FileBody*>(object);
    auto& k = KernelFor("IRP_MJ_CLOSE");
    PDEVICE_OBJECT device = body->file.DeviceObject;
    if (body->opened) {
        // The close request is sent in the scope of the process that closed the last handle. There
        // is none if no handle ever came to exist, as when InsertHandle fails after an accepted
        // create; the request then goes out from whatever process is current.
        if (body->closer) {
            ProcessScope scope(body->closer);
            SendFileRequest(body, IRP_MJ_CLOSE);
        } else {
            SendFileRequest(body, IRP_MJ_CLOSE);
        }
    }
    if (body->closer)
        k.Dereference(body->closer);
    if (body->file.RelatedFileObject)
        k.Dereference(body->file.RelatedFileObject);
    const bool counted = body->opened;
    k.Dereference(device);
    if (!counted)
        return;
    auto it = k.openFiles.find(device);
    // With two files open on a device, the first close takes the count from 2 to 1 and stops here;
    // the second reaches 0. The entry is erased before the hook runs, so OpenFileCount already
    // gives 0 inside it.
    if (it != k.openFiles.end() && --it->second == 0) {
        k.openFiles.erase(it);
        if (k.lastFileClosed)
            k.lastFileClosed(device);
    }
}

// `name` is <link>[\<rest>]: the device the link names, and \<rest> (empty
// without one) in `rest`.
NTSTATUS ResolveLink(Kernel::Impl& k, std::u16string_view name, PDEVICE_OBJECT* device,
                     std::u16string_view* rest) {
    // Without a backslash, find gives npos, which min turns into the full length: the whole name
    // is the link and `rest` is empty. For dev0\a\b the split is 4, the link DEV0 and the rest
    // \a\b.
    const size_t split = std::min(name.find(u'\\'), name.size());
    auto link = k.links.find(UpperCase(name.substr(0, split)));
    if (link == k.links.end())
        return STATUS_OBJECT_NAME_NOT_FOUND;
    *device = link->second.device;
    *rest = name.substr(split);
    return STATUS_SUCCESS;
}

// What differs between the user-mode and kernel-mode callers of OpenFile. The process and the mode
// are separate because a kernel-mode caller may still get its handle in a user process's table.
struct Opener {
    PEPROCESS process; // whose table gets the handle
    KPROCESSOR_MODE mode;
    ACCESS_MASK access;
    ULONG createOptions; // IRP_MJ_CREATE's Options
};

// The object manager's open: a file object on `device` named by `nameBytes`
// at `name` (referencing `related` for its life), IRP_MJ_CREATE for it, and,
// once the driver accepts it, the open file counted and a handle in the
// opener's table.
NTSTATUS OpenFile(Kernel::Impl& k, const Opener& opener, PDEVICE_OBJECT device,
                  PFILE_OBJECT related, const void* name, size_t nameBytes, PHANDLE handle) {
    // The largest name is 65532 bytes, so that Length and MaximumLength, two bytes more, both fit
    // in a USHORT without being cut.
    if (nameBytes > 0xFFFE - sizeof(WCHAR))
        return STATUS_OBJECT_NAME_INVALID;
    auto* body = static_cast<FileBody*>(k.NewObject(k.fileType, sizeof(FileBody) + nameBytes));
    body->mode = opener.mode;
    PFILE_OBJECT file = &body->file;
    file->Type = kIoTypeFile;
    file->Size = sizeof(FILE_OBJECT);
    file->DeviceObject = device;
    // This reference and the one on `related` belong to the file object and are given back by
    // OnFileDestroyed, whether or not the create succeeds.
    ObReferenceObject(device);
    if (related) {
        file->RelatedFileObject = related;
        ObReferenceObject(related);
    }
    // The name is copied into the object, so the caller's buffer is not needed after the open.
    std::memcpy(body->name, name, nameBytes);
    file->FileName.Buffer = body->name;
    file->FileName.Length = USHORT(nameBytes);
    file->FileName.MaximumLength = USHORT(nameBytes + sizeof(WCHAR));
    file->ReadAccess = (opener.access & (GENERIC_READ | FILE_READ_DATA)) != 0;
    file->WriteAccess = (opener.access & (GENERIC_WRITE | FILE_WRITE_DATA)) != 0;

    // The driver is asked before a handle exists, so a refusal leaves nothing to undo in the
    // handle table.
    NTSTATUS status = SendFileRequest(body, IRP_MJ_CREATE, opener.createOptions);
    if (NT_SUCCESS(status)) {
        // Set and counted before the handle is inserted. If InsertHandle fails, the Dereference
        // below destroys the object, and OnFileDestroyed then sends the close request and takes
        // the count down again.
        body->opened = true;
        ++k.openFiles[device];
        status = k.InsertHandle(opener.process, file, opener.access, handle);
    }
    k.Dereference(file); // the handle holds the file object from here on
    return status;
}

// IRP_MJ_DEVICE_CONTROL on the handle's file object, sent with the
// requestor mode of the caller and waited for. A handle that is no file
// object's is refused before any request; otherwise the request's status.
NTSTATUS DeviceIoControlOnHandle(HANDLE handle, KPROCESSOR_MODE mode, ULONG ioControlCode,
                                 PVOID inputBuffer, ULONG inputBufferLength, PVOID outputBuffer,
                                 ULONG outputBufferLength, PIO_STATUS_BLOCK ioStatus) {
    PVOID object;
    // The desired access is 0, so no particular right is asked of the handle. The reference keeps
    // the file object alive through the request, even if the handle is closed meanwhile.
    NTSTATUS status =
        ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* fileObject = static_cast<PFILE_OBJECT>(object);
    // The request enters at the top of the device stack, so devices attached above the file's own
    // see it first. The reference taken here is dropped after the wait.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(fileObject->DeviceObject);
    // The event lives in this stack frame, and the driver's completion signals it. That is why the
    // wait below has no time-out and is not alertable: the frame must outlast the request.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp =
        IoBuildDeviceIoControlRequest(ioControlCode, top, inputBuffer, inputBufferLength,
                                      outputBuffer, outputBufferLength, FALSE, &done, ioStatus);
    if (!irp) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // These fields have to be filled before IoCallDriver, as the IRP belongs to the driver
        // from then on. The next stack location is the one the top driver will find as its current
        // one.
        irp->RequestorMode = mode;
        irp->Tail.Overlay.OriginalFileObject = fileObject;
        IoGetNextIrpStackLocation(irp)->FileObject = fileObject;
        IoCallDriver(top, irp);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus->Status;
    }
    ObDereferenceObject(top);
    ObDereferenceObject(fileObject);
    return status;
}

} // namespace

// Folds only a to z; other letters stay as they are, so two link names that differ in the case of
// an accented letter are two links.
std::u16string UpperCase(std::u16string_view text) {
    std::u16string upper(text);
    for (char16_t& c : upper)
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
    return upper;
}

Kernel::ObjectTypeHooks FileObjectHooks() {
    return {&OnHandleClosed, &OnFileDestroyed};
}

// Links are counted: creating one again for the same device, in any ASCII case, adds one to its
// count, and it takes as many deletes to remove it. A link that names another device is left
// unchanged and the call fails. The entry stores the device pointer without taking a reference.
NTSTATUS Kernel::CreateSymbolicLink(std::u16string_view link, PDEVICE_OBJECT device) {
    auto [it, created] = impl_->links.try_emplace(UpperCase(link), Impl::SymbolicLink{device, 0});
    if (!created && it->second.device != device)
        return STATUS_OBJECT_NAME_COLLISION;
    ++it->second.count;
    return STATUS_SUCCESS;
}

// An unknown link is ignored, and one created twice survives the first call.
void Kernel::DeleteSymbolicLink(std::u16string_view link) {
    auto it = impl_->links.find(UpperCase(link));
    if (it != impl_->links.end() && --it->second.count == 0)
        impl_->links.erase(it);
}

ULONG Kernel::OpenFileCount(PDEVICE_OBJECT device) const {
    auto it = impl_->openFiles.find(device);
    return it == impl_->openFiles.end() ? 0 : it->second;
}

// Replaces the earlier hook; an empty function turns the call off, as OnFileDestroyed tests it
// first.
void Kernel::SetLastFileClosedHook(std::function<void(PDEVICE_OBJECT device)> hook) {
    impl_->lastFileClosed = std::move(hook);
}

NTSTATUS SysCreateFile(PHANDLE handle, PCWSTR path, ACCESS_MASK access) {
    auto& k = KernelFor("SysCreateFile");
    PEPROCESS process = UserProcessFor(k, "SysCreateFile");
    if (!handle || !path)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view name(path);
    if (name.size() < 4 || name[0] != u'\\' || name[1] != u'\\' ||
        (name[2] != u'?' && name[2] != u'.') || name[3] != u'\\')
        return STATUS_OBJECT_NAME_INVALID;
    PDEVICE_OBJECT device;
    // `name` is passed by value and also receives the rest: \\.\dev0\x becomes dev0\x, which
    // resolves DEV0 and leaves \x as the file's name.
    const NTSTATUS status = ResolveLink(k, name.substr(4), &device, &name);
    if (!NT_SUCCESS(status))
        return status;
    return OpenFile(k, {process, UserMode, access, FILE_OPEN << 24}, device, nullptr, name.data(),
                    name.size() * sizeof(WCHAR), handle);
}

NTSTATUS SysDeviceIoControl(HANDLE file, ULONG ioControlCode, PVOID inputBuffer,
                            ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                            PULONG bytesReturned) {
    auto& k = KernelFor("SysDeviceIoControl");
    UserProcessFor(k, "SysDeviceIoControl");
    // Zeroed so that a handle refused before any request yields 0 in `bytesReturned`.
    IO_STATUS_BLOCK ioStatus{};
    const NTSTATUS status =
        DeviceIoControlOnHandle(file, UserMode, ioControlCode, inputBuffer, inputBufferLength,
                                outputBuffer, outputBufferLength, &ioStatus);
    if (bytesReturned)
        *bytesReturned = ULONG(ioStatus.Information);
    return status;
}

} // namespace sim

using namespace sim;

NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess,
                      POBJECT_ATTRIBUTES ObjectAttributes, PIO_STATUS_BLOCK IoStatusBlock,
                      PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition, ULONG CreateOptions,
                      PVOID EaBuffer, ULONG EaLength) {
    auto& k = KernelFor("ZwCreateFile");
    PAGED_CODE();
    if (!FileHandle || !IoStatusBlock || !ObjectAttributes || !ObjectAttributes->ObjectName ||
        EaBuffer || EaLength)
        return STATUS_INVALID_PARAMETER;
    const UNICODE_STRING& objectName = *ObjectAttributes->ObjectName;
    if (objectName.Length && !objectName.Buffer)
        return STATUS_INVALID_PARAMETER;
    // The handle goes to the system process's table if the caller asks for that or already runs
    // there, else to the current process's.
    const bool kernelHandle =
        (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE) || k.CurrentProcess() == k.system;
    // The disposition takes the top 8 bits and the options the low 24: disposition 1 with options
    // 0x20 gives 0x01000020. The mode is KernelMode even for a handle in a user process's table.
    const Opener opener{kernelHandle ? k.system : k.CurrentProcess(), KernelMode, DesiredAccess,
                        (CreateDisposition << 24) | (CreateOptions & 0x00FFFFFF)};

    NTSTATUS status;
    if (ObjectAttributes->RootDirectory) {
        PVOID root;
        status = ObReferenceObjectByHandle(ObjectAttributes->RootDirectory, 0, *IoFileObjectType,
                                           KernelMode, &root, nullptr);
        if (NT_SUCCESS(status)) {
            auto* related = static_cast<PFILE_OBJECT>(root);
            // A relative open skips the links: the device is the root file's and the name goes to
            // the driver as given. OpenFile takes its own reference on the root, so the local one
            // can go right after.
            status = OpenFile(k, opener, related->DeviceObject, related, objectName.Buffer,
                              objectName.Length, FileHandle);
            ObDereferenceObject(related);
        }
    } else {
        std::u16string_view name(objectName.Buffer, objectName.Length / sizeof(WCHAR));
        PDEVICE_OBJECT device = nullptr;
        status = objectName.Length % sizeof(WCHAR) || !name.starts_with(kLinkPrefix)
                     ? STATUS_OBJECT_NAME_INVALID
                     : ResolveLink(k, name.substr(kLinkPrefix.size()), &device, &name);
        if (NT_SUCCESS(status))
            status = OpenFile(k, opener, device, nullptr, name.data(), name.size() * sizeof(WCHAR),
                              FileHandle);
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = 0;
    return status;
}

NTSTATUS ZwDeviceIoControlFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine,
                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                               ULONG IoControlCode, PVOID InputBuffer, ULONG InputBufferLength,
                               PVOID OutputBuffer, ULONG OutputBufferLength) {
    KernelFor("ZwDeviceIoControlFile");
    // Only the synchronous form is served: the call returns after the request has completed, so an
    // event, APC routine or context is refused.
    if (!IoStatusBlock || Event || ApcRoutine || ApcContext)
        return STATUS_INVALID_PARAMETER;
    *IoStatusBlock = {};
    return DeviceIoControlOnHandle(FileHandle, KernelMode, IoControlCode, InputBuffer,
                                   InputBufferLength, OutputBuffer, OutputBufferLength,
                                   IoStatusBlock);
}
