/*
 * Wraps a device model and distorts what the host sees of it, to exercise the host's handling of
 * bad descriptors and packets. Control fetches the complete configuration descriptor from the
 * inner model, runs the registered mutations over a copy and cuts the result to the requested
 * length. IsoIn lets the model fill the packet and then changes the reported length. The mutate,
 * packets and completions namespaces build the functions that do the changing; the descriptor ones
 * carry a name as well and find their targets with WalkDescriptors.
 */
#include <vdev/HostileDevice.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace vdev {
namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kIsochronous = 1;
constexpr size_t kTotalLengthOffset = 2;
// This offset is in the configuration descriptor; the next two, though equal, are in the interface
// and endpoint descriptors.
constexpr size_t kInterfaceCountOffset = 4;
constexpr size_t kEndpointCountOffset = 4;
constexpr size_t kMaxPacketOffset = 4;

// Stores the low 16 bits, low byte first. A buffer too short to hold the field is left alone.
void SetTotalLength(std::vector<uint8_t>& bytes, size_t length) {
    if (bytes.size() >= kTotalLengthOffset + 2) {
        bytes[kTotalLengthOffset] = uint8_t(length);
        bytes[kTotalLengthOffset + 1] = uint8_t(length >> 8);
    }
}

// Removes every descriptor `remove` picks, and from each interface it picks,
// everything up to the next interface descriptor.
void Remove(std::vector<uint8_t>& bytes, const std::function<bool(const DescriptorAt&)>& remove) {
    // Collected in a second buffer, because the offsets from the walk and the reads in `remove`
    // refer to the unchanged bytes.
    std::vector<uint8_t> kept;
    bool inRemovedInterface = false;
    size_t end = 0;
    for (const DescriptorAt& d : WalkDescriptors(bytes)) {
        end = d.offset + d.length;
        // An interface descriptor ends the removed stretch before it; if it is picked itself, the
        // next test opens a new one.
        if (d.type == desc::kInterface)
            inRemovedInterface = false;
        if (remove(d)) {
            inRemovedInterface = d.type == desc::kInterface;
            continue;
        }
        if (inRemovedInterface)
            continue;
        kept.insert(kept.end(), bytes.begin() + std::ptrdiff_t(d.offset),
                    bytes.begin() + std::ptrdiff_t(d.offset + d.length));
    }
    // Bytes the walk could not parse, after a descriptor with a bad length, are kept as they are.
    kept.insert(kept.end(), bytes.begin() + std::ptrdiff_t(end), bytes.end());
    bytes = std::move(kept);
    // Keeps wTotalLength true to the new size, so the removal is the difference the host sees and
    // not a wrong length.
    SetTotalLength(bytes, bytes.size());
}

bool IsStreamingInterface(const std::vector<uint8_t>& bytes, const DescriptorAt& d) {
    // Class and subclass are bytes 5 and 6, hence the minimum length of 7.
    return d.type == desc::kInterface && d.length >= 7 &&
           bytes[d.offset + 5] == desc::kAudioClass && bytes[d.offset + 6] == desc::kAudioStreaming;
}

} // namespace

// Lists descriptors in order and stops at the first one that is shorter than its own two-byte
// header or runs past the end. The length check also keeps a length of 0 from looping forever.
// Mutations can thus be chained: a later one sees what is still walkable after an earlier one.
std::vector<DescriptorAt> WalkDescriptors(const std::vector<uint8_t>& bytes) {
    std::vector<DescriptorAt> found;
    for (size_t offset = 0; offset + 2 <= bytes.size();) {
        const uint8_t length = bytes[offset];
        if (length < 2 || offset + length > bytes.size())
            break;
        // A two-byte descriptor has no subtype byte and gets 0.
        found.push_back(
            {offset, length, bytes[offset + 1], length >= 3 ? bytes[offset + 2] : uint8_t(0)});
        offset += length;
    }
    return found;
}

namespace mutate {

// Changes the field alone; the bytes sent stay the same, so the two disagree.
DescriptorMutation TotalLength(uint16_t value) {
    return {"wTotalLength " + std::to_string(value),
            [value](std::vector<uint8_t>& bytes) { SetTotalLength(bytes, value); }};
}

// The opposite case: the bytes go, but wTotalLength still claims them. A length above the current
// size changes nothing.
DescriptorMutation Truncate(size_t length) {
    return {"truncated to " + std::to_string(length), [length](std::vector<uint8_t>& bytes) {
                bytes.resize(std::min(bytes.size(), length));
            }};
}

// The index counts in walk order, with the configuration descriptor as 0; an index past the end
// changes nothing. A wrong length also shifts where a reader looks for every descriptor after it.
DescriptorMutation DescriptorLength(size_t index, uint8_t value) {
    return {"descriptor " + std::to_string(index) + " bLength " + std::to_string(value),
            [index, value](std::vector<uint8_t>& bytes) {
                const auto all = WalkDescriptors(bytes);
                if (index < all.size())
                    bytes[all[index].offset] = value;
            }};
}

DescriptorMutation InterfaceCount(uint8_t value) {
    return {"bNumInterfaces " + std::to_string(value), [value](std::vector<uint8_t>& bytes) {
                if (bytes.size() > kInterfaceCountOffset)
                    bytes[kInterfaceCountOffset] = value;
            }};
}

DescriptorMutation EndpointCount(uint8_t value) {
    return {"bNumEndpoints " + std::to_string(value), [value](std::vector<uint8_t>& bytes) {
                for (const DescriptorAt& d : WalkDescriptors(bytes))
                    if (d.type == desc::kInterface && d.length >= 5 &&
                        bytes[d.offset + kEndpointCountOffset] != 0)
                        bytes[d.offset + kEndpointCountOffset] = value;
            }};
}

// Direction is the top bit of the endpoint address and the transfer type the low two bits of the
// attributes. The other attribute bits are ignored, so an isochronous feedback endpoint of that
// direction changes too.
DescriptorMutation IsoPacketSize(bool in, uint16_t value) {
    return {std::string(in ? "IN" : "OUT") + " wMaxPacketSize " + std::to_string(value),
            [in, value](std::vector<uint8_t>& bytes) {
                for (const DescriptorAt& d : WalkDescriptors(bytes))
                    if (d.type == desc::kEndpoint && d.length >= 7 &&
                        bool(bytes[d.offset + 2] & 0x80) == in &&
                        (bytes[d.offset + 3] & 3) == kIsochronous) {
                        bytes[d.offset + kMaxPacketOffset] = uint8_t(value);
                        bytes[d.offset + kMaxPacketOffset + 1] = uint8_t(value >> 8);
                    }
            }};
}

DescriptorMutation InPacketSize(uint16_t value) {
    return IsoPacketSize(true, value);
}

DescriptorMutation OutPacketSize(uint16_t value) {
    return IsoPacketSize(false, value);
}

// Takes out the clock source alone; descriptors that refer to its ID stay.
DescriptorMutation WithoutClockSource() {
    return {"without clock source", [](std::vector<uint8_t>& bytes) {
                Remove(bytes, [](const DescriptorAt& d) {
                    return d.type == desc::kClassInterface && d.subtype == desc::kClockSource;
                });
            }};
}

DescriptorMutation WithoutStreamingInterfaces() {
    return {"without streaming interfaces", [](std::vector<uint8_t>& bytes) {
                // The predicate looks up class bytes by offset, and those offsets belong to the
                // descriptor as it was before the removal.
                const std::vector<uint8_t> original = bytes;
                Remove(bytes,
                       [&](const DescriptorAt& d) { return IsStreamingInterface(original, d); });
                // The configuration counts the interfaces that are left.
                uint8_t interfaces = 0;
                // Counts alternate setting 0 alone, so an interface with several settings counts
                // once.
                for (const DescriptorAt& d : WalkDescriptors(bytes))
                    if (d.type == desc::kInterface && d.length >= 4 && bytes[d.offset + 3] == 0)
                        ++interfaces;
                if (bytes.size() > kInterfaceCountOffset)
                    bytes[kInterfaceCountOffset] = interfaces;
            }};
}

DescriptorMutation WithoutEndpoints() {
    return {"without endpoints", [](std::vector<uint8_t>& bytes) {
                // Class-specific endpoint descriptors have another type and remain. The endpoint
                // counts are then zeroed to agree with the removal.
                Remove(bytes, [](const DescriptorAt& d) { return d.type == desc::kEndpoint; });
                for (const DescriptorAt& d : WalkDescriptors(bytes))
                    if (d.type == desc::kInterface && d.length >= 5)
                        bytes[d.offset + kEndpointCountOffset] = 0;
            }};
}

// `length` is the size of the unchanged configuration descriptor; it places the cases one byte
// below and above the true total. The result has 18 fixed cases and 3 * 4 = 12 with a wrong
// bLength.
std::vector<DescriptorMutation> All(size_t length) {
    std::vector<DescriptorMutation> all = {
        TotalLength(0),
        TotalLength(9),
        TotalLength(uint16_t(length - 1)),
        TotalLength(uint16_t(length + 1)),
        TotalLength(0xFFFF),
        Truncate(9),
        Truncate(length / 2),
        InterfaceCount(0),
        InterfaceCount(0xFF),
        EndpointCount(0),
        EndpointCount(0xFF),
        InPacketSize(0),
        InPacketSize(0x7FF),
        OutPacketSize(0),
        OutPacketSize(8),
        WithoutClockSource(),
        WithoutStreamingInterfaces(),
        WithoutEndpoints(),
    };
    // Lengths 0 and 1 are shorter than a descriptor header, 2 is the smallest that still holds
    // one, and 0xFF is the largest the field can claim.
    for (size_t index : {size_t(1), size_t(3), size_t(8)})
        for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(2), uint8_t(0xFF)})
            all.push_back(DescriptorLength(index, value));
    return all;
}

} // namespace mutate

namespace packets {

// Takes three bytes off: 192 becomes 189. Lengths 1 to 3 become 1, and an empty packet stays
// empty.
PacketMutation OddSize() {
    return [](uint32_t length, uint32_t) { return length > 3 ? length - 3 : std::min(length, 1u); };
}

// Claims the whole room whatever the model wrote; the bytes themselves are not filled in.
PacketMutation Full() {
    return [](uint32_t, uint32_t maxLength) { return maxLength; };
}

PacketMutation Nothing() {
    return [](uint32_t, uint32_t) { return 0u; };
}

} // namespace packets

namespace completions {

CompletionMutation ClaimLength(uint32_t length) {
    return [length](std::vector<PacketReport>& reports) {
        for (PacketReport& r : reports)
            r.length = length;
    };
}

// Rounds down to a multiple of 8 and adds `extra`: 196 with an extra of 3 becomes 192 + 3 = 195.
CompletionMutation OddLengths(uint32_t extra) {
    return [extra](std::vector<PacketReport>& reports) {
        for (PacketReport& r : reports)
            r.length = r.length / 8 * 8 + extra;
    };
}

CompletionMutation Status(int32_t status) {
    return [status](std::vector<PacketReport>& reports) {
        for (PacketReport& r : reports)
            r = {0, status};
    };
}

CompletionMutation PacketStatus(int32_t status, uint32_t every, bool keepsLength) {
    return [=](std::vector<PacketReport>& reports) {
        // With `every` 4 this hits packets 0, 4, 8 and so on. 0 is taken as 1, since a step of 0
        // would not end.
        for (size_t i = 0; i < reports.size(); i += every ? every : 1)
            reports[i] = {keepsLength ? reports[i].length : 0, status};
    };
}

} // namespace completions

// Reads count from 0, and reads made while no mutation is registered are not counted. A `fromRead`
// of 1 therefore spares the first counted read.
void HostileDevice::MutateConfiguration(DescriptorMutation mutation, unsigned fromRead) {
    configurationMutations_.emplace_back(std::move(mutation), fromRead);
}

void HostileDevice::MutateIsoIn(uint8_t endpointAddress, PacketMutation mutation) {
    // A second mutation for the same endpoint replaces the first.
    isoInMutations_[endpointAddress] = std::move(mutation);
}

bool HostileDevice::Control(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    // 0x80 is a standard request to the device with data to the host; the high byte of wValue is
    // the descriptor type.
    const bool configurationRead = setup.bmRequestType == 0x80 &&
                                   setup.bRequest == kGetDescriptor &&
                                   (setup.wValue >> 8) == desc::kConfiguration;
    if (!configurationRead || configurationMutations_.empty())
        return inner_.Control(setup, data, actual);
    // The whole descriptor, changed, then cut to what the host asked for.
    SetupPacket whole = setup;
    // Hosts commonly read the 9-byte header first. Mutating that piece alone would miss later
    // descriptors and give lengths that differ from read to read.
    whole.wLength = 0xFFFF;
    // The model writes what it answers, so the room needs no clearing.
    if (!wholeAnswer_)
        wholeAnswer_ = std::make_unique_for_overwrite<uint8_t[]>(whole.wLength);
    uint32_t length = 0;
    if (!inner_.Control(whole, wholeAnswer_.get(), &length))
        return false;
    std::vector<uint8_t> bytes(wholeAnswer_.get(),
                               wholeAnswer_.get() + std::min<uint32_t>(length, whole.wLength));
    // A read the model refuses has returned by now and is not counted.
    const unsigned read = configurationReads_++;
    // Applied in the order they were registered, each to the result of those before it.
    for (const auto& [mutation, fromRead] : configurationMutations_)
        if (read >= fromRead)
            mutation.apply(bytes);
    *actual = uint32_t(std::min<size_t>(bytes.size(), setup.wLength));
    std::memcpy(data, bytes.data(), *actual);
    return true;
}

uint32_t HostileDevice::IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                              uint32_t maxLength) {
    const uint32_t length = inner_.IsoIn(endpointAddress, microframe, data, maxLength);
    auto it = isoInMutations_.find(endpointAddress);
    if (it == isoInMutations_.end())
        return length;
    // A mutation may return any length; the cap keeps the report within the host's buffer.
    return std::min(it->second(length, maxLength), maxLength);
}

} // namespace vdev
