// The kernel driver's topology filter on a started device: the PnP manager
// loads a driver whose start routine creates the adapter over the virtual
// device (one the tests can inspect) and installs the "Topology" subdevice
// with the start-up code's InstallSubdevice; the test then holds one open
// handle on the filter in a process of its own, as the control panel does.
#pragma once

#include "core/DriverEntry.h"
#include "filters/MiniportTopology.h"

#include "driver/core/AdapterFixture.h"
#include "support/IrpRequest.h"
#include "support/StateFolder.h"

#include <ks.h>
#include <ksmedia.h>
#include <portcls.h>

#include <TopologyControl.h>
#include <sim/PnpManager.h>

#include <gtest/gtest.h>

class TopologyTest : public KernelTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // One IOCTL_KS_PROPERTY on the open filter; `value` is the output buffer.
    Reply Property(PVOID request, ULONG requestSize, PVOID value, ULONG valueSize);

    // A request of the private set.
    Reply Control(ULONG id, ULONG verb, PVOID value, ULONG valueSize);

    // An audio property of a node, addressed to one channel.
    Reply Node(ULONG node, ULONG id, ULONG verb, LONG channel, PVOID value, ULONG valueSize) {
        KSNODEPROPERTY_AUDIO_CHANNEL property{};
        property.NodeProperty.Property = {KSPROPSETID_Audio, id, verb | KSPROPERTY_TYPE_TOPOLOGY};
        property.NodeProperty.NodeId = node;
        property.Channel = channel;
        return Property(&property, sizeof(property), value, valueSize);
    }

    IAdapterCommon& Common() { return *adapter_; }
    AdapterVda& Adapter() { return *adapter_; }
    vdev::VirtualUac2Device& Device() { return *device_; }

private:
    static NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
    static NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);
    static NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources);

    static TopologyTest* current_;
    StateFolder state_;
    std::unique_ptr<sim::RegistryHive> hive_;
    std::unique_ptr<vdev::VirtualUac2Device> device_;
    std::unique_ptr<sim::UsbBus> bus_;
    std::unique_ptr<sim::PnpManager> pnp_;
    sim::PnpDevice* pnpDevice_ = nullptr;
    PDEVICE_OBJECT fdo_ = nullptr;
    AdapterVda* adapter_ = nullptr; // kept alive by the miniport
    PEPROCESS panel_ = nullptr;     // holds the open filter
    HANDLE topology_ = nullptr;
};
