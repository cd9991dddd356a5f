// A device that lies on the wire, for the driver's hostile-device tests and
// fuzzers: it stands in front of a device model and changes what the host
// reads from it. Descriptor mutations change the configuration descriptor
// (lengths, counts, missing units, another answer on a later read);
// completion mutations change the isochronous IN packets the device sends
// (odd sizes, more than a packet may carry, nothing) and describe the
// per-packet lengths and statuses a host controller could report.
#pragma once

#include <vdev/UsbFunction.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vdev {

// Descriptor types and subtypes the mutations look for.
namespace desc {
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kClassInterface = 0x24;
constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioStreaming = 0x02;
constexpr uint8_t kClockSource = 0x0A;
} // namespace desc

// One descriptor inside a configuration descriptor, by its offset.
struct DescriptorAt {
    size_t offset;
    uint8_t length;
    uint8_t type;
    uint8_t subtype; // the third byte, 0 when the descriptor is shorter
};

// The descriptors as their bLength fields chain them, up to the first that
// is empty or runs past the bytes.
std::vector<DescriptorAt> WalkDescriptors(const std::vector<uint8_t>& bytes);

// A change made to a configuration descriptor; named for test tables.
struct DescriptorMutation {
    std::string name;
    std::function<void(std::vector<uint8_t>&)> apply;
};

namespace mutate {
// wTotalLength set to `value` (the bytes stay as they are).
DescriptorMutation TotalLength(uint16_t value);
// Only the first `length` bytes, wTotalLength unchanged.
DescriptorMutation Truncate(size_t length);
// The bLength of the `index`th descriptor set to `value`.
DescriptorMutation DescriptorLength(size_t index, uint8_t value);
// bNumInterfaces of the configuration.
DescriptorMutation InterfaceCount(uint8_t value);
// bNumEndpoints of every alternate setting that has endpoints.
DescriptorMutation EndpointCount(uint8_t value);
// wMaxPacketSize of every isochronous IN or OUT endpoint.
DescriptorMutation InPacketSize(uint16_t value);
DescriptorMutation OutPacketSize(uint16_t value);
// Missing units: the clock source; every audio-streaming interface (with
// what follows each up to the next interface); the endpoints of every
// alternate setting. wTotalLength follows what is removed.
DescriptorMutation WithoutClockSource();
DescriptorMutation WithoutStreamingInterfaces();
DescriptorMutation WithoutEndpoints();
// The table of every mutation above with values that matter for a
// descriptor of `length` bytes.
std::vector<DescriptorMutation> All(size_t length);
} // namespace mutate

// The isochronous IN packet the device sends, changed: `length` is what the
// device model produced, `maxLength` what the host offered.
using PacketMutation = std::function<uint32_t(uint32_t length, uint32_t maxLength)>;

namespace packets {
PacketMutation OddSize(); // 3 bytes short of what the model sent (at least 1)
PacketMutation Full();    // every byte the host offered
PacketMutation Nothing(); // an empty packet
} // namespace packets

namespace completions {
// Every packet claims `length` bytes, whatever its room.
CompletionMutation ClaimLength(uint32_t length);
// Every packet a whole frame and `extra` bytes more.
CompletionMutation OddLengths(uint32_t extra);
// Every packet fails with `status` and no data.
CompletionMutation Status(int32_t status);
// Every `every`-th packet (the first included) fails with `status`; it keeps
// the length it had (bytes that arrived damaged) or none.
CompletionMutation PacketStatus(int32_t status, uint32_t every, bool keepsLength);
} // namespace completions

class HostileDevice : public UsbFunction {
public:
    explicit HostileDevice(UsbFunction& inner) : inner_(inner) {}

    // Applies to reads of the configuration descriptor from read `fromRead`
    // on (0: every read; 1: every read but the first, an answer that changes
    // between the header read and the whole).
    void MutateConfiguration(DescriptorMutation mutation, unsigned fromRead = 0);
    void MutateIsoIn(uint8_t endpointAddress, PacketMutation mutation);
    unsigned ConfigurationReads() const { return configurationReads_; }

    void Attach(UsbPort* port) override { inner_.Attach(port); }
    void Reset() override { inner_.Reset(); }
    bool Control(const SetupPacket& setup, uint8_t* data, uint32_t* actual) override;
    void IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                uint32_t length) override {
        inner_.IsoOut(endpointAddress, microframe, data, length);
    }
    uint32_t IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                   uint32_t maxLength) override;
    void BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                 uint32_t length) override {
        inner_.BulkOut(endpointAddress, microframe, data, length);
    }
    uint32_t BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                    uint32_t maxLength) override {
        return inner_.BulkIn(endpointAddress, microframe, data, maxLength);
    }

private:
    UsbFunction& inner_;
    std::vector<std::pair<DescriptorMutation, unsigned>> configurationMutations_;
    std::map<uint8_t, PacketMutation> isoInMutations_;
    unsigned configurationReads_ = 0;
    std::unique_ptr<uint8_t[]> wholeAnswer_; // room for the model's whole descriptor
};

} // namespace vdev
