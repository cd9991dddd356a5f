// The virtual two-channel USB Audio Class 2.0 interface: the hardware the
// driver talks to, seen only through the USB wire.
#pragma once

#include "vdev/DeviceConfig.h"
#include "vdev/DeviceState.h"
#include "vdev/FirmwareUpdate.h"
#include "vdev/OutputSink.h"
#include "vdev/UsbFunction.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vdev {

class AudioFunction;
class MidiPort;

class VirtualUac2Device final : public UsbFunction {
public:
    // Throws std::invalid_argument for an unusable configuration and
    // std::runtime_error when the input file cannot be opened or the output
    // recording cannot be created.
    explicit VirtualUac2Device(DeviceConfig config = {});
    ~VirtualUac2Device() override;
    VirtualUac2Device(const VirtualUac2Device&) = delete;
    VirtualUac2Device& operator=(const VirtualUac2Device&) = delete;

    void Attach(UsbPort* port) override;
    void Reset() override;
    bool Control(const SetupPacket& setup, uint8_t* data, uint32_t* actual) override;
    void IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                uint32_t length) override;
    uint32_t IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                   uint32_t maxLength) override;
    void IsoOutTransfer(uint8_t endpointAddress, uint64_t firstMicroframe, const uint8_t* buffer,
                        std::span<const IsoPacket> packets) override;
    void IsoInTransfer(uint8_t endpointAddress, uint64_t firstMicroframe, uint8_t* buffer,
                       std::span<const IsoPacket> packets, uint32_t* sent) override;
    void BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                 uint32_t length) override;
    uint32_t BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                    uint32_t maxLength) override;

    // Bus time has reached the start of `microframe`: the outputs play every
    // earlier microframe. The wire calls do this on their own; tests and the
    // rig call it to let the outputs play out without further packets.
    void AdvanceTo(uint64_t microframe);

    // What the device is, and what it is doing.
    const DeviceConfig& Config() const { return config_; }
    bool IsUpdateMode() const { return firmware_.UpdateMode(); }
    uint8_t Address() const { return address_; }
    uint8_t Configuration() const { return configuration_; }
    uint8_t AlternateSetting(uint8_t interfaceNumber) const;
    // Interface numbers in the audio configuration; 0xFF when absent.
    uint8_t MidiInterface() const;
    uint8_t FirmwareInterface() const;

    uint32_t SampleRate() const;
    FeatureUnitState FeatureUnitSettings(uint8_t unitId) const; // 0x0A or 0x0B
    const StreamCounters& Counters() const;
    uint32_t PlaybackFifoFrames() const;
    bool PlaybackStarted() const; // the FIFO reached its start level
    OutputSink& Outputs();

    // What arrived on MIDI OUT, in order, with the bus time of each packet.
    const std::vector<MidiOutEvent>& MidiReceived() const;
    // Packets waiting for the host, ready or still arriving.
    size_t MidiInPending() const;
    // A packet ready at once for the host to read.
    void InjectMidiIn(const MidiPacket& packet);
    // Bytes reaching the MIDI IN jack from their time on, at the wire rate.
    void FeedMidiIn(const TimedMidiBytes& bytes);

    const FirmwareUpdate& Firmware() const { return firmware_; }
    uint32_t IdentifyCount() const { return identifyCount_; }
    const SelfTestResult& LastSelfTest() const { return selfTest_; }

private:
    bool StandardRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool GetDescriptor(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool SetConfiguration(uint8_t value);
    bool SetInterface(uint8_t interfaceNumber, uint8_t alternate);
    bool ResetPipe(uint8_t endpointAddress);
    bool InterfaceClassRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool ClockSourceRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool FeatureUnitRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool VendorRequest(const SetupPacket& setup);
    uint8_t InterfaceCount() const;
    bool HasEndpoint(uint8_t endpointAddress) const;
    bool MidiActive() const;
    void NotifyMidiIn();

    DeviceConfig config_;
    std::vector<uint8_t> runtimeDevice_;
    std::vector<uint8_t> updateDevice_;
    std::vector<uint8_t> audioConfiguration_;
    std::vector<uint8_t> updateConfiguration_;
    uint8_t configurationValue_; // what SET_CONFIGURATION accepts

    FirmwareUpdate firmware_;
    std::unique_ptr<AudioFunction> audio_;
    std::unique_ptr<MidiPort> midi_;
    UsbPort* port_ = nullptr;

    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    uint8_t alternate_[5] = {};
    uint32_t identifyCount_ = 0;
    SelfTestResult selfTest_;
};

} // namespace vdev
