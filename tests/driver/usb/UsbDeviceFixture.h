// The driver's UsbDevice on a device stack over the virtual device.
#pragma once

#include "support/DeviceStack.h"
#include "support/KernelTest.h"

#include "usb/UsbDevice.h"

// Exposes what the driver keeps, for the tests.
class InspectableUsbDevice : public UsbDevice {
public:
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
    using UsbDevice::UsbDevice;
};

class UsbDeviceTest : public KernelTest {
protected:
    void Plug(vdev::DeviceConfig config = {}) {
        stack_.Plug(std::move(config));
        CreateUsbDevice();
    }
    void PlugAgain() {
        DeleteUsbDevice();
        stack_.PlugAgain();
        CreateUsbDevice();
    }
    void TearDown() override {
        DeleteUsbDevice();
        stack_.Release();
        KernelTest::TearDown();
    }

    InspectableUsbDevice& Usb() { return *usb_; }
    vdev::VirtualUac2Device& Device() { return stack_.Device(); }
    sim::UsbDevicePort& Port() { return stack_.Port(); }
    WireTap& Wire() { return stack_.Wire(); }
    vdev::HostileDevice& Hostile() { return stack_.Hostile(); }
    PDEVICE_OBJECT Lower() const { return stack_.Lower(); }

private:
    void CreateUsbDevice() {
        usb_ = new (NonPagedPool, POOL_TAG_DRIVER)
            InspectableUsbDevice(stack_.Fdo(), stack_.Pdo(), stack_.Lower(), nullptr);
        ASSERT_NE(usb_, nullptr);
    }
    void DeleteUsbDevice() {
        delete usb_;
        usb_ = nullptr;
    }

    DeviceStack stack_{Kernel()};
    InspectableUsbDevice* usb_ = nullptr;
};
