/*
 * Builds and dismantles a simulated machine around each test: registry hive, bus and PnP manager,
 * with the driver under test installed by the constructor. Plug has to succeed before requests are
 * sent, because it sets fdo_, the device they are addressed to. The request helpers pick the
 * function codes and fill the stack location, then all go through Send.
 */
#include "PortClassTest.h"

PortClassTest::PortClassTest(const char* service, PDRIVER_INITIALIZE driverEntry) {
    hive_.emplace(folder_.Path());
    bus_.emplace(Kernel());
    pnp_.emplace(Kernel(), *bus_);
    pnp_->InstallDriver(kHardwareId, service, driverEntry);
}

void PortClassTest::TearDown() {
    // The PnP manager was built on *bus_, so it goes first; the hive outlives the base class
    // teardown.
    pnp_.reset();
    bus_.reset();
    KernelTest::TearDown();
    hive_.reset();
}

NTSTATUS PortClassTest::Plug() {
    device_ = pnp_->Plug(vdev_);
    EXPECT_NE(device_, nullptr);
    // EXPECT_NE records the failure without returning, so null needs its own exit before the
    // dereference below.
    if (!device_)
        return STATUS_NO_SUCH_DEVICE;
    fdo_ = device_->Pdo()->AttachedDevice;
    return device_->StartStatus();
}

void PortClassTest::Remove() {
    EXPECT_EQ(pnp_->Remove(*device_), STATUS_SUCCESS);
    fdo_ = nullptr;
}

std::vector<sim::DeviceInterface> PortClassTest::Interfaces(const GUID& category) const {
    return pnp_->Interfaces(category);
}

Reply PortClassTest::Pnp(UCHAR minor) {
    return Send(IRP_MJ_PNP, minor, [](PIRP, PIO_STACK_LOCATION) {});
}

Reply PortClassTest::FileRequest(UCHAR major, FILE_OBJECT& file) {
    return Send(major, 0, [&](PIRP, PIO_STACK_LOCATION stack) { stack->FileObject = &file; });
}

Reply PortClassTest::DeviceControl(FILE_OBJECT& file, ULONG code, PVOID input, ULONG inputLength,
                                   PVOID output, ULONG outputLength) {
    return Send(IRP_MJ_DEVICE_CONTROL, 0, [&](PIRP irp, PIO_STACK_LOCATION stack) {
        stack->FileObject = &file;
        stack->Parameters.DeviceIoControl.IoControlCode = code;
        stack->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        stack->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        stack->Parameters.DeviceIoControl.Type3InputBuffer = input;
        irp->UserBuffer = output;
    });
}
