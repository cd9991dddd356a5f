// The driver's UsbDevice on a device stack over the virtual device.
#pragma once

#include "support/DeviceStack.h"
#include "support/KernelTest.h"
#include "support/UsbDeviceProbe.h"

#include "usb/UsbDevice.h"

// The driver object exists from Plug until teardown. Usb() and Inside() dereference it, so a test
// calls Plug first, and it calls Init itself because Plug does not.
class UsbDeviceTest : public KernelTest {
protected:
    void Plug(vdev::DeviceConfig config = {}) {
        stack_.Plug(std::move(config));
        CreateUsbDevice();
    }
    void PlugAgain() {
        // The old driver object goes before the stack is plugged again, and the new one is built
        // from the device objects that the stack has afterwards.
        DeleteUsbDevice();
        stack_.PlugAgain();
        CreateUsbDevice();
    }
    void TearDown() override {
        DeleteUsbDevice();
        stack_.Release();
        KernelTest::TearDown();
    }

    UsbDevice& Usb() { return *usb_; }
    UsbDeviceProbe Inside() { return UsbDeviceProbe(*usb_); }
    vdev::VirtualUac2Device& Device() { return stack_.Device(); }
    sim::UsbDevicePort& Port() { return stack_.Port(); }
    WireTap& Wire() { return stack_.Wire(); }
    vdev::HostileDevice& Hostile() { return stack_.Hostile(); }
    PDEVICE_OBJECT Lower() const { return stack_.Lower(); }

private:
    void CreateUsbDevice() {
        usb_ = new (NonPagedPool, POOL_TAG_DRIVER)
            UsbDevice(stack_.Fdo(), stack_.Pdo(), stack_.Lower(), nullptr);
        ASSERT_NE(usb_, nullptr);
    }
    void DeleteUsbDevice() {
        // Deleting a null pointer does nothing, so teardown also works for a test that did not
        // plug a device.
        delete usb_;
        usb_ = nullptr;
    }

    DeviceStack stack_{Kernel()};
    UsbDevice* usb_ = nullptr;
};
