// A virtual device plugged into the machine's USB bus, with the driver's
// device object attached above its PDO and a UsbDevice on that stack.
#pragma once

#include "support/KernelTest.h"

#include "usb/UsbDevice.h"

#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include <memory>
#include <optional>

// Exposes what the driver keeps, for the tests.
class InspectableUsbDevice : public UsbDevice {
public:
    using UsbDevice::UsbDevice;
    using UsbDevice::bulkInMaxPacket;
    using UsbDevice::bulkInPipe;
    using UsbDevice::bulkOutMaxPacket;
    using UsbDevice::bulkOutPipe;
    using UsbDevice::clockSource;
    using UsbDevice::configDescriptor;
    using UsbDevice::configHandle;
    using UsbDevice::interfaces;
    using UsbDevice::pipeCount;
    using UsbDevice::pipeTable;
};

class UsbDeviceTest : public KernelTest {
protected:
    UsbDeviceTest() {
        bus_.emplace(Kernel());
        driverObject_ = Kernel().CreateDriverObject(u"\\Driver\\VDADRV");
    }

    // Plugs a device built from `config` and creates the driver's view of it.
    void Plug(vdev::DeviceConfig config = {}) {
        device_ = std::make_unique<vdev::VirtualUac2Device>(std::move(config));
        PlugAgain();
    }

    // The same device unplugged and plugged in again: a bus reset and a new
    // enumeration, as after a firmware-update detach.
    void PlugAgain() {
        Unplug();
        port_ = bus_->Plug(*device_);
        ASSERT_NE(port_, nullptr);
        ASSERT_EQ(IoCreateDevice(driverObject_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        ASSERT_NE(lower_, nullptr);
        usb_ = new (NonPagedPool, POOL_TAG_DRIVER) InspectableUsbDevice(fdo_, port_->Pdo(), lower_,
                                                                         nullptr);
        ASSERT_NE(usb_, nullptr);
    }

    void Unplug() {
        delete usb_;
        usb_ = nullptr;
        if (fdo_) {
            IoDetachDevice(lower_);
            IoDeleteDevice(fdo_);
            fdo_ = lower_ = nullptr;
        }
        if (port_)
            port_->Unplug();
        port_ = nullptr;
    }

    void TearDown() override {
        Unplug();
        Kernel().DeleteDriverObject(driverObject_);
        bus_.reset();
        KernelTest::TearDown();
    }

    InspectableUsbDevice& Usb() { return *usb_; }
    vdev::VirtualUac2Device& Device() { return *device_; }
    sim::UsbDevicePort& Port() { return *port_; }
    PDEVICE_OBJECT Lower() const { return lower_; }

private:
    std::optional<sim::UsbBus> bus_;
    PDRIVER_OBJECT driverObject_ = nullptr;
    std::unique_ptr<vdev::VirtualUac2Device> device_;
    sim::UsbDevicePort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    InspectableUsbDevice* usb_ = nullptr;
};
