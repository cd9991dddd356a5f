// A virtual device plugged into the machine's USB bus, with the driver's
// device object attached above its PDO and a UsbDevice on that stack.
#pragma once

#include "support/KernelTest.h"

#include "usb/UsbDevice.h"

#include <sim/UsbBus.h>
#include <vdev/VirtualUac2Device.h>

#include <memory>
#include <optional>
#include <vector>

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

// Sits between the bus and the device and records every control request
// with its data stage, as a bus analyser would.
class WireTap : public vdev::UsbFunction {
public:
    struct ControlTransfer {
        vdev::SetupPacket setup;
        std::vector<uint8_t> data; // OUT: what the host sent; IN: what the device answered
    };

    explicit WireTap(vdev::UsbFunction& device) : device_(device) {}

    void Attach(vdev::UsbPort* port) override { device_.Attach(port); }
    void Reset() override { device_.Reset(); }
    bool Control(const vdev::SetupPacket& setup, uint8_t* data, uint32_t* actual) override {
        const bool in = (setup.bmRequestType & 0x80) != 0;
        ControlTransfer& t = log_.emplace_back(ControlTransfer{setup, {}});
        if (!in)
            t.data.assign(data, data + setup.wLength);
        const bool accepted = device_.Control(setup, data, actual);
        if (in && accepted)
            t.data.assign(data, data + *actual);
        return accepted;
    }
    void IsoOut(uint8_t ep, uint64_t microframe, const uint8_t* data, uint32_t length) override {
        device_.IsoOut(ep, microframe, data, length);
    }
    uint32_t IsoIn(uint8_t ep, uint64_t microframe, uint8_t* data, uint32_t maxLength) override {
        return device_.IsoIn(ep, microframe, data, maxLength);
    }
    void BulkOut(uint8_t ep, const uint8_t* data, uint32_t length) override {
        device_.BulkOut(ep, data, length);
    }
    uint32_t BulkIn(uint8_t ep, uint8_t* data, uint32_t maxLength) override {
        return device_.BulkIn(ep, data, maxLength);
    }

    const std::vector<ControlTransfer>& Log() const { return log_; }
    void Clear() { log_.clear(); }

private:
    vdev::UsbFunction& device_;
    std::vector<ControlTransfer> log_;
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
        tap_ = std::make_unique<WireTap>(*device_);
        PlugAgain();
    }

    // The same device unplugged and plugged in again: a bus reset and a new
    // enumeration, as after a firmware-update detach.
    void PlugAgain() {
        Unplug();
        port_ = bus_->Plug(*tap_);
        ASSERT_NE(port_, nullptr);
        ASSERT_EQ(IoCreateDevice(driverObject_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        ASSERT_NE(lower_, nullptr);
        usb_ = new (NonPagedPool, POOL_TAG_DRIVER)
            InspectableUsbDevice(fdo_, port_->Pdo(), lower_, nullptr);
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
    WireTap& Wire() { return *tap_; }
    PDEVICE_OBJECT Lower() const { return lower_; }

private:
    std::optional<sim::UsbBus> bus_;
    PDRIVER_OBJECT driverObject_ = nullptr;
    std::unique_ptr<vdev::VirtualUac2Device> device_;
    std::unique_ptr<WireTap> tap_;
    sim::UsbDevicePort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
    InspectableUsbDevice* usb_ = nullptr;
};
