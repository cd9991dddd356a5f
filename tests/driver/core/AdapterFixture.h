// The device adapter on a device stack over the virtual device, with the
// machine's registry hive in a fresh state folder.
#pragma once

#include "support/AdapterVdaProbe.h"
#include "support/DeviceStack.h"
#include "support/KernelTest.h"
#include "support/StateFolder.h"

#include "core/AdapterVda.h"
#include "usb/UsbVda.h"

#include <sim/RegistryHive.h>
#include <sim/SoftwareKeys.h>
#include <sim/SystemCalls.h>

#include <filesystem>
#include <memory>
#include <vector>

// One ASIO host process with its open handle (a file object) and its event.
struct AsioHost {
    PEPROCESS process = nullptr;
    FILE_OBJECT file{};
    HANDLE event = nullptr;
    ULONGLONG user = 0; // the shared region in the process
};

class AdapterTest : public KernelTest {
protected:
    AdapterTest() { hive_ = std::make_unique<sim::RegistryHive>(state_.Path()); }

    void TearDown() override {
        // As at driver unload: the processes are gone, then the adapter.
        for (PEPROCESS process : processes_)
            Kernel().CloseProcess(process);
        Destroy();
        stack_.Release();
        hive_.reset();
        KernelTest::TearDown();
    }

    // A zeroed adapter with one reference.
    AdapterVda* Create() {
        auto* adapter = new (NonPagedPool, POOL_TAG_PORTCLASS) AdapterVda(nullptr);
        adapter->NonDelegatingAddRef();
        return adapter;
    }

    // Plugs the device and starts the adapter on it as StartDevice does.
    NTSTATUS Start(vdev::DeviceConfig config = {}) {
        stack_.Plug(std::move(config));
        return Init();
    }

    // The previous adapter destroyed and the device plugged in again, as when
    // the machine starts the next time.
    NTSTATUS Restart() {
        Destroy();
        stack_.PlugAgain();
        Wire().Clear();
        return Init();
    }

    NTSTATUS Init() {
        // The same device keeps its software key across plugs, as PnP keeps it.
        EXPECT_EQ(sim::AssignSoftwareKey(stack_.Pdo(), 0), sim::RegistryStatus::Ok);
        adapter_ = Create();
        return adapter_->Init(nullptr, stack_.Fdo());
    }

    void Destroy() {
        if (adapter_)
            static_cast<IAdapterCommon*>(adapter_)->Release();
        adapter_ = nullptr;
    }

    AdapterVda& Adapter() { return *adapter_; }
    // The engine streams: both streaming interfaces are on their active setting.
    bool EngineStreams() {
        return Device().AlternateSetting(PLAYBACK_INTERFACE) == STREAMING_SETTING_ACTIVE &&
               Device().AlternateSetting(CAPTURE_INTERFACE) == STREAMING_SETTING_ACTIVE;
    }
    IAdapterCommon& Common() { return *adapter_; }
    vdev::VirtualUac2Device& Device() { return stack_.Device(); }
    WireTap& Wire() { return stack_.Wire(); }

    PEPROCESS NewProcess(const char* name) {
        processes_.push_back(Kernel().CreateProcess(name));
        return processes_.back();
    }

    // Registered and mapped, as the ASIO driver leaves a handle before createBuffers.
    void Register(AsioHost& host, const char* name) {
        host.process = NewProcess(name);
        sim::ProcessScope scope(host.process);
        ASSERT_EQ(sim::SysCreateEvent(&host.event, EVENT_ALL_ACCESS, SynchronizationEvent, FALSE),
                  STATUS_SUCCESS);
        ASSERT_TRUE(Common().SetClientEvent(1, 2, host.event, &host.file));
        ControlValue value{};
        ASSERT_EQ(Common().MapAsioSharedRegion(1, &value, &host.file), STATUS_SUCCESS);
        host.user = value.AsioShared.UserAddress;
        ASSERT_NE(host.user, 0u);
    }

    void Unregister(AsioHost& host) {
        sim::ProcessScope scope(host.process);
        Common().MapAsioSharedRegion(0, nullptr, &host.file);
        Common().SetClientEvent(0, 2, nullptr, &host.file);
    }

    // The adapter's device object is the one the framework adds, as under AddDevice.
    DeviceStack stack_{Kernel(), FunctionDevice::PortClass};

private:
    StateFolder state_;
    std::unique_ptr<sim::RegistryHive> hive_;
    AdapterVda* adapter_ = nullptr;
    std::vector<PEPROCESS> processes_;
};
