// Kernel-mode opens through the I/O manager: ZwCreateFile by symbolic link or
// relative to an open file, ZwDeviceIoControlFile and ZwClose, against a
// device that records the requests it receives.
#include "support/KernelTest.h"

#include <sim/SystemCalls.h>
#include <wdm.h>

#include <cstring>
#include <string>
#include <vector>

using namespace sim;

namespace {

constexpr char16_t kLink[] = u"USB#VID_3123&PID_0A01#1#{5b0e2d6a-8c41-4f3b-9e27-1d6a0c5f8b93}";

// One request as Dispatch saw it. The values are copied while the IRP is still valid. The file
// pointers can outlive their file objects, so after a close they serve only for comparison.
struct Request {
    UCHAR major;
    PFILE_OBJECT file;
    PFILE_OBJECT related;
    std::vector<UCHAR> name; // FileName's bytes at the create
    KPROCESSOR_MODE mode;
    ULONG options;
};

// Dispatch is a plain function with no context argument, so it finds the running fixture's list
// through this pointer. SetUp points it at requests_ and TearDown clears it last, after the device
// is gone. Dispatch does not check it for null, so no request may arrive outside that span.
std::vector<Request>* g_requests = nullptr;

// Requests by major function and the file each was for, in order.
using Trace = std::vector<std::pair<UCHAR, PFILE_OBJECT>>;

// Gives the UTF-16 bytes of the text without a terminator, two for each character: u"\\Wave"
// becomes 10 bytes. Names are handled as bytes because some tests need an odd length or a binary
// tail, which a character string cannot express.
std::vector<UCHAR> Bytes(std::u16string_view text) {
    const auto* first = reinterpret_cast<const UCHAR*>(text.data());
    return {first, first + text.size() * sizeof(char16_t)};
}

// Records every request; refuses a create named \Refuse; a device control
// returns as many bytes as its output buffer holds.
NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PFILE_OBJECT file = stack->FileObject;
    // The name stays empty and the options stay 0 unless the request is a create.
    Request request{stack->MajorFunction, file, file->RelatedFileObject, {}, irp->RequestorMode, 0};
    NTSTATUS status = STATUS_SUCCESS;
    if (request.major == IRP_MJ_CREATE) {
        const auto* name = reinterpret_cast<const UCHAR*>(file->FileName.Buffer);
        // FileName.Length counts bytes, not characters, so this copies exactly what was counted,
        // with embedded NULs and an odd last byte.
        request.name.assign(name, name + file->FileName.Length);
        request.options = stack->Parameters.Create.Options;
        if (request.name == Bytes(u"\\Refuse"))
            status = STATUS_ACCESS_DENIED;
    }
    // Recorded before completion, so a refused create is in the list too.
    g_requests->push_back(std::move(request));
    irp->IoStatus.Status = status;
    // The request has been moved from, but major is a plain UCHAR that a move merely copies, so it
    // can still be read here.
    irp->IoStatus.Information = request.major == IRP_MJ_DEVICE_CONTROL
                                    ? stack->Parameters.DeviceIoControl.OutputBufferLength
                                    : 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returned from the local variable because the IRP no longer belongs to the driver once it has
    // been completed.
    return status;
}

class IoFileTest : public KernelTest {
protected:
    void SetUp() override {
        // Set before the device exists, so that the first request already finds the list.
        g_requests = &requests_;
        driver_ = Kernel().CreateDriverObject(u"\\Driver\\Files");
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL})
            driver_->MajorFunction[major] = Dispatch;
        ASSERT_EQ(IoCreateDevice(driver_, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &device_),
                  STATUS_SUCCESS);
        ASSERT_EQ(Kernel().CreateSymbolicLink(kLink, device_), STATUS_SUCCESS);
        // Counts how often the device is reported to have lost its last open file. The tests use
        // the count to tell closing one file of several from closing the last one.
        Kernel().SetLastFileClosedHook([this](PDEVICE_OBJECT device) {
            EXPECT_EQ(device, device_);
            ++lastClosed_;
        });
    }

    // The hook goes first because it captures this fixture. The link and the device follow, then
    // the driver that owns the device, and the base class is torn down last.
    void TearDown() override {
        Kernel().SetLastFileClosedHook({});
        Kernel().DeleteSymbolicLink(kLink);
        IoDeleteDevice(device_);
        Kernel().DeleteDriverObject(driver_);
        g_requests = nullptr;
        KernelTest::TearDown();
    }

    // ZwCreateFile with `name` (bytes), relative to `root` when given.
    NTSTATUS Create(HANDLE* handle, const std::vector<UCHAR>& name, HANDLE root = nullptr,
                    ULONG attributes = OBJ_KERNEL_HANDLE) {
        // Length and MaximumLength are both the exact byte count, so the name has no terminator to
        // fall back on. Both are USHORT, which limits a name to 65535 bytes.
        UNICODE_STRING objectName{USHORT(name.size()), USHORT(name.size()),
                                  reinterpret_cast<PWCH>(const_cast<UCHAR*>(name.data()))};
        OBJECT_ATTRIBUTES object;
        InitializeObjectAttributes(&object, &objectName, attributes, root, nullptr);
        IO_STATUS_BLOCK io{};
        // Preset to a value that none of these opens should return, so the comparison below shows
        // that the call filled in the status block, on refusals as well as on success.
        io.Status = STATUS_PENDING;
        *handle = nullptr;
        // The handle was set to null just before, which lets callers check that a refused open
        // left no handle behind.
        const NTSTATUS status = ZwCreateFile(handle, GENERIC_READ | GENERIC_WRITE, &object, &io,
                                             nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0);
        EXPECT_EQ(io.Status, status);
        return status;
    }
    // A failed open is recorded as a test failure but does not stop the test. The caller then gets
    // whatever Create left in the handle, so a test that cannot go on without it needs its own
    // ASSERT.
    HANDLE Open(std::u16string_view path) {
        HANDLE handle;
        EXPECT_EQ(Create(&handle, Bytes(path)), STATUS_SUCCESS);
        return handle;
    }

    // Resolves a handle as the given mode would, in the current process, and gives null if that
    // fails. The reference is dropped at once, so the returned pointer stays valid only as long as
    // something else, normally the handle, keeps the file open.
    PFILE_OBJECT FileOf(HANDLE handle, KPROCESSOR_MODE mode = KernelMode) {
        PVOID object = nullptr;
        if (!NT_SUCCESS(
                ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, mode, &object, nullptr)))
            return nullptr;
        ObDereferenceObject(object);
        return static_cast<PFILE_OBJECT>(object);
    }

    // Reduces the records to major function and file, so that one comparison checks the whole
    // order of requests.
    Trace Seen() const {
        Trace trace;
        for (const Request& r : requests_)
            trace.emplace_back(r.major, r.file);
        return trace;
    }

    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT device_ = nullptr;
    std::vector<Request> requests_;
    int lastClosed_ = 0;
};

TEST_F(IoFileTest, OpenByLinkSendsTheRestAsTheFileNameAndGivesAKernelHandle) {
    // Link names compare without regard to case.
    HANDLE handle = Open(u"\\??\\" + std::u16string(kLink).replace(0, 3, u"usb") + u"\\Wave");
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(requests_.size(), 1u);
    // A copy, not a reference: the requests sent by ZwClose are appended to the same vector, which
    // may move its elements.
    const Request create = requests_[0];
    EXPECT_EQ(create.major, IRP_MJ_CREATE);
    EXPECT_EQ(create.name, Bytes(u"\\Wave"));
    EXPECT_EQ(create.related, nullptr);
    EXPECT_EQ(create.mode, KernelMode);
    // The create's Options carry the disposition in the top byte and the create options in the
    // lower 24 bits. Create passes no options and FILE_OPEN is 1, so the value is 0x01000000.
    EXPECT_EQ(create.options, ULONG(FILE_OPEN) << 24);
    EXPECT_EQ(create.file->DeviceObject, device_);
    EXPECT_EQ(Kernel().OpenFileCount(device_), 1u);

    // The handle is the kernel's, reachable from any process in kernel mode only.
    EXPECT_EQ(FileOf(handle), create.file);
    PEPROCESS app = Kernel().CreateProcess("app");
    {
        ProcessScope scope(app);
        EXPECT_EQ(FileOf(handle), create.file);
        EXPECT_EQ(FileOf(handle, UserMode), nullptr);
    }
    Kernel().CloseProcess(app);
    EXPECT_EQ(Kernel().OpenFileCount(device_), 1u) << "the process had no handle to close";

    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // Cleanup is sent when the last handle to the file closes, close when its last reference goes.
    // Nothing else refers to this file, so a single ZwClose causes both.
    EXPECT_EQ(Seen(), (Trace{{IRP_MJ_CREATE, create.file},
                             {IRP_MJ_CLEANUP, create.file},
                             {IRP_MJ_CLOSE, create.file}}));
    EXPECT_EQ(Kernel().OpenFileCount(device_), 0u);
    EXPECT_EQ(lastClosed_, 1);
}

// Passes 0 for the attributes, so OBJ_KERNEL_HANDLE is absent and the handle goes into the table
// of the process in scope. User mode can therefore resolve it, unlike the handle in the test
// above.
TEST_F(IoFileTest, AHandleWithoutTheKernelFlagBelongsToTheCallersProcess) {
    PEPROCESS app = Kernel().CreateProcess("app");
    {
        ProcessScope scope(app);
        HANDLE handle;
        ASSERT_EQ(Create(&handle, Bytes(u"\\??\\" + std::u16string(kLink)), nullptr, 0),
                  STATUS_SUCCESS);
        EXPECT_NE(FileOf(handle, UserMode), nullptr);
    }
    // The dying process closes it.
    Kernel().CloseProcess(app);
    // Create, cleanup and close: the last two come from CloseProcess, since the test never calls
    // ZwClose.
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[2].major, IRP_MJ_CLOSE);
    EXPECT_EQ(lastClosed_, 1);
}

// A pin's create: its name's characters, then a binary block, all counted by
// the name's length; relative to the filter's handle.
TEST_F(IoFileTest, ARelativeOpenCarriesItsWholeNameAndHoldsTheRootUntilItCloses) {
    struct Case {
        const char* name;
        bool rootFirst; // the root's handle closes before the relative file's
    } cases[] = {{"relative file closed first", false}, {"root closed first", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requests_.clear();
        lastClosed_ = 0;
        HANDLE root = Open(u"\\??\\" + std::u16string(kLink) + u"\\Wave");
        // The name is 39 characters, or 78 bytes, and the block adds 7, so the create must arrive
        // with all 85 bytes. Stopping at a NUL, splitting at the backslash or rounding to whole
        // characters would each make the comparison below fail.
        std::vector<UCHAR> name = Bytes(u"\\{146F1A80-4791-11D0-A5D6-28DB04C10000}");
        const UCHAR block[] = {0x00, 0x01, 0x00, 0x00, 0x5C, 0x00, 0xFF}; // NULs, a '\', odd size
        name.insert(name.end(), std::begin(block), std::end(block));
        HANDLE relative;
        ASSERT_EQ(Create(&relative, name, root), STATUS_SUCCESS);
        ASSERT_EQ(requests_.size(), 2u);
        // Taken while both files are open. After the closes these pointers are only compared with
        // the trace, never followed.
        const PFILE_OBJECT rootFile = requests_[0].file;
        const PFILE_OBJECT file = requests_[1].file;
        EXPECT_EQ(requests_[1].name, name);
        EXPECT_EQ(requests_[1].related, rootFile);
        EXPECT_EQ(file->DeviceObject, device_);
        EXPECT_EQ(FileOf(relative), file);
        EXPECT_EQ(Kernel().OpenFileCount(device_), 2u);

        Trace expected{{IRP_MJ_CREATE, rootFile}, {IRP_MJ_CREATE, file}};
        // Closing the root's only handle sends its cleanup at once, but the relative file still
        // refers to it. Its close therefore waits until the relative file has been closed, and the
        // device does not lose its last file before then.
        if (c.rootFirst) {
            EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
            EXPECT_EQ(lastClosed_, 0);
            EXPECT_EQ(ZwClose(relative), STATUS_SUCCESS);
            expected.insert(expected.end(), {{IRP_MJ_CLEANUP, rootFile},
                                             {IRP_MJ_CLEANUP, file},
                                             {IRP_MJ_CLOSE, file},
                                             {IRP_MJ_CLOSE, rootFile}});
        } else {
            // In this order nothing holds either file back, so each one's cleanup is followed
            // directly by its close, and the root stays open in between.
            EXPECT_EQ(ZwClose(relative), STATUS_SUCCESS);
            EXPECT_EQ(lastClosed_, 0);
            EXPECT_EQ(Kernel().OpenFileCount(device_), 1u);
            EXPECT_EQ(ZwClose(root), STATUS_SUCCESS);
            expected.insert(expected.end(), {{IRP_MJ_CLEANUP, file},
                                             {IRP_MJ_CLOSE, file},
                                             {IRP_MJ_CLEANUP, rootFile},
                                             {IRP_MJ_CLOSE, rootFile}});
        }
        EXPECT_EQ(Seen(), expected);
        EXPECT_EQ(lastClosed_, 1) << "after the last close only";
        EXPECT_EQ(Kernel().OpenFileCount(device_), 0u);
    }
}

TEST_F(IoFileTest, NamesAndRootsThatDoNotNameAnOpenableFileAreRefused) {
    // An event's handle in the caller's process, to stand where a file's should.
    PEPROCESS app = Kernel().CreateProcess("app");
    // Stays in force to the end of the test, so the event's handle resolves in the same process in
    // which it was created.
    ProcessScope scope(app);
    HANDLE event;
    ASSERT_EQ(SysCreateEvent(&event, EVENT_ALL_ACCESS, NotificationEvent, FALSE), STATUS_SUCCESS);
    const std::u16string link = u"\\??\\" + std::u16string(kLink);
    std::vector<UCHAR> odd = Bytes(link + u"\\Wave");
    // Removes half of the final character, which leaves a byte count that is not a whole number of
    // UTF-16 units.
    odd.pop_back();
    struct Case {
        const char* what;
        std::vector<UCHAR> name;
        HANDLE root;
        NTSTATUS status;
        size_t requests; // the driver sees only the refused create
    } cases[] = {
        {"no link prefix", Bytes(u"\\Device\\Files\\Wave"), nullptr, STATUS_OBJECT_NAME_INVALID, 0},
        {"user-mode prefix", Bytes(u"\\\\?\\" + std::u16string(kLink)), nullptr,
         STATUS_OBJECT_NAME_INVALID, 0},
        {"odd length", odd, nullptr, STATUS_OBJECT_NAME_INVALID, 0},
        {"unknown link",
         Bytes(u"\\??\\USB#VID_3123&PID_0A01#9#{5b0e2d6a-8c41-4f3b-9e27-1d6a0c5f8b93}\\Wave"),
         nullptr, STATUS_OBJECT_NAME_NOT_FOUND, 0},
        {"driver refuses", Bytes(link + u"\\Refuse"), nullptr, STATUS_ACCESS_DENIED, 1},
        {"root not a handle", Bytes(u"\\Pin"), reinterpret_cast<HANDLE>(0x7FF0),
         STATUS_INVALID_HANDLE, 0},
        {"root not a file", Bytes(u"\\Pin"), event, STATUS_OBJECT_TYPE_MISMATCH, 0},
    };
    // Only the \Refuse case gets as far as the driver. Its count of 1 also shows that a failed
    // create is followed by neither cleanup nor close, which agrees with lastClosed_ staying 0
    // below.
    for (const Case& c : cases) {
        requests_.clear();
        HANDLE handle;
        EXPECT_EQ(Create(&handle, c.name, c.root), c.status) << c.what;
        EXPECT_EQ(handle, nullptr) << c.what;
        EXPECT_EQ(requests_.size(), c.requests) << c.what;
    }
    EXPECT_EQ(Kernel().OpenFileCount(device_), 0u);
    EXPECT_EQ(lastClosed_, 0);

    // Missing arguments and extended attributes.
    HANDLE handle;
    IO_STATUS_BLOCK io{};
    OBJECT_ATTRIBUTES unnamed;
    // No object name and no root, so there is nothing to open.
    InitializeObjectAttributes(&unnamed, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(
        ZwCreateFile(&handle, GENERIC_READ, &unnamed, &io, nullptr, 0, 0, FILE_OPEN, 0, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, link.c_str());
    OBJECT_ATTRIBUTES named;
    InitializeObjectAttributes(&named, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    char ea[8] = {};
    EXPECT_EQ(ZwCreateFile(&handle, GENERIC_READ, &named, &io, nullptr, 0, 0, FILE_OPEN, 0, ea,
                           sizeof ea),
              STATUS_INVALID_PARAMETER);
    // The name is valid here; only the status block is missing.
    EXPECT_EQ(ZwCreateFile(&handle, GENERIC_READ, &named, nullptr, nullptr, 0, 0, FILE_OPEN, 0,
                           nullptr, 0),
              STATUS_INVALID_PARAMETER);
    // The last pass of the loop left the list empty, so this shows that none of the three calls
    // above reached the driver.
    EXPECT_TRUE(requests_.empty());
    Kernel().CloseProcess(app);
}

TEST_F(IoFileTest, DeviceControlOnAKernelHandleReachesItsFileAsAKernelModeRequest) {
    const HANDLE handle = Open(std::u16string(u"\\??\\") + kLink);
    // Drops the create, so that index 0 below is the device control.
    requests_.clear();
    constexpr ULONG code = CTL_CODE(FILE_DEVICE_KS, 0x001, METHOD_NEITHER, FILE_ANY_ACCESS);
    ULONG input = 7;
    UCHAR output[12] = {};

    IO_STATUS_BLOCK io{};
    EXPECT_EQ(ZwDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &io, code, &input,
                                    sizeof(input), output, sizeof(output)),
              STATUS_SUCCESS);
    EXPECT_EQ(io.Status, STATUS_SUCCESS);
    // Dispatch reports the output length it was given, so getting 12 back shows that the length
    // reached the driver and that Information came back to the caller.
    EXPECT_EQ(io.Information, sizeof(output));
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].major, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(requests_[0].file, FileOf(handle));
    EXPECT_EQ(requests_[0].mode, KernelMode);

    // Only the synchronous form is served, and only on a file's handle.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    EXPECT_EQ(
        ZwDeviceIoControlFile(handle, &event, nullptr, nullptr, &io, code, nullptr, 0, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    // Any failure will do here, since the value is just a number that no open returned.
    EXPECT_NE(ZwDeviceIoControlFile(reinterpret_cast<HANDLE>(0x1234), nullptr, nullptr, nullptr,
                                    &io, code, nullptr, 0, nullptr, 0),
              STATUS_SUCCESS);
    // Still the one request from the first call: both refusals came before the driver.
    EXPECT_EQ(requests_.size(), 1u);
    ZwClose(handle);
}

} // namespace
