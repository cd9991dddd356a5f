// A virtual device plugged into the machine's USB bus, seen through a wire
// tap, with the driver's functional device object attached above its PDO, as
// the PnP manager would build the stack. Lives on a KernelTest's machine;
// Release() must run before the kernel's leak check.
#pragma once

#include "support/IrpRequest.h"

#include <portcls.h>

#include <sim/Kernel.h>
#include <sim/UsbBus.h>
#include <vdev/HostileDevice.h>
#include <vdev/VirtualUac2Device.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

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
    void BulkOut(uint8_t ep, uint64_t microframe, const uint8_t* data, uint32_t length) override {
        device_.BulkOut(ep, microframe, data, length);
    }
    uint32_t BulkIn(uint8_t ep, uint64_t microframe, uint8_t* data, uint32_t maxLength) override {
        return device_.BulkIn(ep, microframe, data, maxLength);
    }

    const std::vector<ControlTransfer>& Log() const { return log_; }
    void Clear() { log_.clear(); }

private:
    vdev::UsbFunction& device_;
    std::vector<ControlTransfer> log_;
};

// The functional device object: a plain one, or the one the port-class
// framework adds for an adapter driver (never started here).
enum class FunctionDevice { Plain, PortClass };

class DeviceStack {
public:
    explicit DeviceStack(sim::Kernel& kernel, FunctionDevice kind = FunctionDevice::Plain)
        : kernel_(kernel), kind_(kind) {
        bus_.emplace(kernel);
        driverObject_ = kernel.CreateDriverObject(u"\\Driver\\VDADRV");
        // The framework's dispatch serves the device it adds.
        if (kind == FunctionDevice::PortClass)
            PcInitializeAdapterDriver(driverObject_, nullptr, NotAdded);
    }
    ~DeviceStack() { Release(); }

    // Plugs a device built from `config` and attaches the driver's device object.
    void Plug(vdev::DeviceConfig config = {}) {
        device_ = std::make_unique<vdev::VirtualUac2Device>(std::move(config));
        hostile_ = std::make_unique<vdev::HostileDevice>(*device_);
        tap_ = std::make_unique<WireTap>(*hostile_);
        PlugAgain();
    }

    // The same device unplugged and plugged in again: a bus reset and a new
    // enumeration, as after a firmware-update detach. The caller has let go of
    // the old stack.
    void PlugAgain() {
        Detach();
        port_ = bus_->Plug(*tap_);
        ASSERT_NE(port_, nullptr);
        if (kind_ == FunctionDevice::PortClass) {
            ASSERT_EQ(PcAddAdapterDevice(driverObject_, port_->Pdo(), NeverStarted, 1,
                                         PORT_CLASS_DEVICE_EXTENSION_SIZE),
                      STATUS_SUCCESS);
            fdo_ = port_->Pdo()->AttachedDevice;
            lower_ = port_->Pdo();
            return;
        }
        ASSERT_EQ(IoCreateDevice(driverObject_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo_),
                  STATUS_SUCCESS);
        lower_ = IoAttachDeviceToDeviceStack(fdo_, port_->Pdo());
        ASSERT_NE(lower_, nullptr);
    }

    // Takes the driver's device object off the stack and unplugs the device.
    void Detach() {
        if (fdo_ && kind_ == FunctionDevice::PortClass) {
            // The framework detaches and deletes its device at the removal.
            SendIrp(fdo_, IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, [](PIRP, PIO_STACK_LOCATION) {});
            fdo_ = lower_ = nullptr;
        }
        if (fdo_) {
            IoDetachDevice(lower_);
            IoDeleteDevice(fdo_);
            fdo_ = lower_ = nullptr;
        }
        if (port_)
            port_->Unplug();
        port_ = nullptr;
    }

    // Everything, the bus included.
    void Release() {
        if (!bus_)
            return;
        Detach();
        kernel_.DeleteDriverObject(driverObject_);
        bus_.reset();
    }

    vdev::VirtualUac2Device& Device() { return *device_; }
    // In front of the device; it lies only when told to.
    vdev::HostileDevice& Hostile() { return *hostile_; }
    WireTap& Wire() { return *tap_; }
    sim::UsbDevicePort& Port() { return *port_; }
    PDEVICE_OBJECT Fdo() const { return fdo_; }
    PDEVICE_OBJECT Pdo() const { return port_->Pdo(); }
    PDEVICE_OBJECT Lower() const { return lower_; }

private:
    static NTSTATUS NotAdded(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_UNSUCCESSFUL; }
    static NTSTATUS NeverStarted(PDEVICE_OBJECT, PIRP, PRESOURCELIST) {
        return STATUS_UNSUCCESSFUL;
    }

    sim::Kernel& kernel_;
    FunctionDevice kind_;
    std::optional<sim::UsbBus> bus_;
    PDRIVER_OBJECT driverObject_ = nullptr;
    std::unique_ptr<vdev::VirtualUac2Device> device_;
    std::unique_ptr<vdev::HostileDevice> hostile_;
    std::unique_ptr<WireTap> tap_;
    sim::UsbDevicePort* port_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    PDEVICE_OBJECT lower_ = nullptr;
};
