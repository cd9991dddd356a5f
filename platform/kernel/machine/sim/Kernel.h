// The machine's side of the kernel stand-in: one Kernel per machine, the
// verifier, driver objects, processes, object types and handles.
#pragma once

#include <wdm.h>

#include <sim/Scheduler.h>
#include <sim/Verifier.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

class Kernel {
public:
    // Constructed and destroyed on a simulated thread of `scheduler`; one at a time.
    explicit Kernel(Scheduler& scheduler);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // The kernel of the calling simulated thread; a clear error outside the machine.
    static Kernel& Current(const char* caller);

    Scheduler& Clock() const;
    sim::Verifier& Verifier();

    // A driver object as the PnP manager creates it for a loaded driver: every
    // MajorFunction entry starts as a routine that fails the request with
    // STATUS_INVALID_DEVICE_REQUEST.
    PDRIVER_OBJECT CreateDriverObject(std::u16string_view name);
    void DeleteDriverObject(PDRIVER_OBJECT driver);

    // Simulated processes: each has its own handle table and its own mappings.
    PEPROCESS SystemProcess() const;
    PEPROCESS CreateProcess(std::string name);
    // Closes every handle and mapping of the process and drops the creation
    // reference; the process object lives on while others reference it.
    void CloseProcess(PEPROCESS process);
    struct Mapping {
        PVOID userAddress;
        SIZE_T length;
        PMDL mdl;
    };
    std::vector<Mapping> Mappings(PEPROCESS process) const;

    // Object types with the hooks a type needs when its objects go away.
    struct ObjectTypeHooks {
        // A handle was closed; handlesLeft handles to the object remain.
        std::function<void(PEPROCESS process, PVOID object, ULONG handlesLeft)> close;
        // The last reference went; the body is freed afterwards.
        std::function<void(PVOID object)> destroy;
    };
    POBJECT_TYPE CreateObjectType(std::string name, ObjectTypeHooks hooks = {});
    // A zeroed body of `bodySize` bytes holding one reference.
    PVOID CreateObject(POBJECT_TYPE type, SIZE_T bodySize);
    // Adds a handle (and a reference) to the object in the process's table.
    NTSTATUS InsertHandle(PEPROCESS process, PVOID object, ACCESS_MASK grantedAccess,
                          PHANDLE handle);
    NTSTATUS CloseHandle(PEPROCESS process, HANDLE handle);

    // The object manager's links: SysCreateFile on \\?\<link>\<rest> and
    // ZwCreateFile on \??\<link>\<rest> open `device`. Names compare
    // case-insensitively; a link created n times goes with its n-th delete.
    NTSTATUS CreateSymbolicLink(std::u16string_view link, PDEVICE_OBJECT device);
    void DeleteSymbolicLink(std::u16string_view link);
    // File objects opened on `device` whose close request has not been sent yet.
    ULONG OpenFileCount(PDEVICE_OBJECT device) const;
    // Runs after the close request of the last file object opened on a device
    // (the PnP manager waits for it to finish a surprise removal).
    void SetLastFileClosedHook(std::function<void(PDEVICE_OBJECT device)> hook);

    struct Impl;
    Impl& Internals() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// ASCII case folding, as the object manager compares names (and the PnP
// manager hardware ids and interface links).
std::u16string UpperCase(std::u16string_view text);

// A request the system itself sends: the I/O manager's create, cleanup and
// close, the PnP manager's PnP and power requests. It goes in a new IRP to
// the top of the stack the device is in, from the calling thread, and is
// waited for.
struct SynchronousRequest {
    UCHAR majorFunction = 0;
    UCHAR minorFunction = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    PFILE_OBJECT file = nullptr; // the stack location's, and the IRP's original file object
    std::function<void(PIO_STACK_LOCATION)> parameters = {}; // fills in the stack location
};

// The status the request completed with. PnP and power requests start as
// STATUS_NOT_SUPPORTED, what a stack that handles none of them leaves; power
// requests go through PoCallDriver.
NTSTATUS SendSynchronousRequest(PDEVICE_OBJECT device, const SynchronousRequest& request);

// RAII: the calling simulated thread runs in `process` (its handle table and
// its address space for mappings) until the scope ends.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    PEPROCESS process_;
    PEPROCESS previous_;
};

} // namespace sim
