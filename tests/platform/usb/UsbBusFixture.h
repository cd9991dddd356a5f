// A machine with the USB bus and the fake device plugged in, and a stand-in
// for the function driver above the PDO: it sends URBs down in IRPs of its
// own, as a driver does, and records how each one completes.
#pragma once

#include "platform/usb/FakeUsbFunction.h"

#include <usbdlib.h>
#include <usbioctl.h>

#include <sim/Kernel.h>
#include <sim/UsbBus.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>

namespace usbtest {

// One IRP of the function driver, reused for every URB it carries.
struct Submission {
    PIRP irp = nullptr;
    PURB urb = nullptr;
    NTSTATUS returned = 0; // what IoCallDriver returned
    bool done = false;
    NTSTATUS status = 0;
    sim::TimeNs completedAt = 0;
    KIRQL irql = 0;
    bool onInterruptThread = false;
    uint32_t completions = 0;
    // Runs inside the completion routine (at its IRQL, on its thread).
    std::function<void(Submission&)> onComplete;
};

// A URB of any size, zeroed. The storage is never smaller than the URB union,
// so that the compiler sees every member access land inside it.
class UrbBlock {
public:
    explicit UrbBlock(size_t bytes)
        : storage_((std::max(bytes, sizeof(URB)) + 7) / 8, 0), bytes_(bytes) {}
    PURB Urb() { return reinterpret_cast<PURB>(storage_.data()); }
    PURB operator->() { return Urb(); }
    size_t Bytes() const { return bytes_; }

private:
    std::vector<uint64_t> storage_;
    size_t bytes_;
};

// An isochronous transfer with its buffer: `lengths` give the packets, laid
// out back to back.
struct IsoTransfer {
    IsoTransfer(USBD_PIPE_HANDLE pipe, bool in, const std::vector<ULONG>& lengths);
    UrbBlock block;
    std::vector<uint8_t> buffer;
    _URB_ISOCH_TRANSFER& Iso() { return block->UrbIsochronousTransfer; }
    USBD_ISO_PACKET_DESCRIPTOR& Packet(size_t i) {
        PUSBD_ISO_PACKET_DESCRIPTOR packets = Iso().IsoPacket; // NumberOfPackets of them
        return packets[i];
    }
};

// One packet's time on a high-speed isochronous pipe.
constexpr sim::TimeNs Microframe = 125 * sim::kMicrosecond;

class UsbBusTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    sim::TimeNs Now() const { return scheduler.Now(); }

    // Sends the URB down in a new IRP.
    Submission& Submit(PURB urb);
    // Sends it again in the same IRP (from a completion routine too).
    void Resubmit(Submission& submission, PURB urb);
    // Runs the machine until the request completes (at most `limit`).
    void RunUntilDone(Submission& submission, sim::TimeNs limit = 100 * sim::kMillisecond);
    // Submits and runs until done; the IRP status.
    NTSTATUS Run(PURB urb);

    // Every interface of `configuration` at alternate setting 0, then the
    // empty entry that ends the list a select-configuration request is built from.
    static std::vector<USBD_INTERFACE_LIST_ENTRY>
    InterfaceList(PUSB_CONFIGURATION_DESCRIPTOR configuration);
    // Configuration 1 with every interface at alternate setting 0.
    NTSTATUS SelectConfiguration();
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    // Configuration 1 with both streaming interfaces at alternate setting 1.
    NTSTATUS SelectStreaming();
    USBD_PIPE_HANDLE Pipe(UCHAR endpointAddress) { return pipes[endpointAddress].PipeHandle; }

    UrbBlock ClassRequest(USHORT function, ULONG flags, UCHAR request, USHORT value, USHORT index,
                          void* buffer, ULONG length);
    UrbBlock DescriptorRequest(USHORT function, UCHAR type, UCHAR index, USHORT languageId,
                               void* buffer, ULONG length);
    UrbBlock PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe);
    UrbBlock BulkTransfer(USBD_PIPE_HANDLE pipe, ULONG flags, void* buffer, ULONG length);

    sim::Scheduler scheduler;
    sim::Kernel kernel{scheduler};
    std::vector<sim::Violation> violations;
    FakeUsbFunction device;
    std::deque<Submission> submissions;
    std::unique_ptr<sim::UsbBus> bus;
    sim::UsbDevicePort* port = nullptr;

    USBD_CONFIGURATION_HANDLE configurationHandle = nullptr;
    std::map<UCHAR, USBD_PIPE_INFORMATION> pipes; // of the current alternate settings
    std::map<UCHAR, USBD_INTERFACE_HANDLE> interfaceHandles;
    std::map<UCHAR, UCHAR> pipeInterface; // endpoint address -> interface number

private:
    static NTSTATUS OnComplete(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    void Record(const USBD_INTERFACE_INFORMATION& entry);
};

// Both streaming interfaces at alternate setting 1, with the control requests
// that took forgotten.
class UsbStreamingTest : public UsbBusTest {
protected:
    void SetUp() override {
        UsbBusTest::SetUp();
        ASSERT_EQ(SelectStreaming(), STATUS_SUCCESS);
        device.controls.clear();
    }
};

} // namespace usbtest
