/*
 * Builds the descriptor bytes a USB host reads: device, qualifier, the audio and the firmware
 * update configuration, and strings. Each builder fills a Writer field by field and returns its
 * bytes; total lengths are written as 0 and patched once the block they cover is complete.
 * BuildAudioConfiguration appends the audio interfaces, then the optional MIDI and firmware ones.
 * The interface numbers and the interface count come from small functions of the configuration,
 * which have to agree with what is appended and in which order.
 */
#include "Descriptors.h"

#include "vdev/DeviceLayout.h"
#include "vdev/FirmwareUpdate.h"

#include <algorithm>
#include <string>

namespace vdev {

namespace {

// Descriptor types.
constexpr uint8_t kDevice = 0x01;
constexpr uint8_t kConfiguration = 0x02;
constexpr uint8_t kString = 0x03;
constexpr uint8_t kInterface = 0x04;
constexpr uint8_t kEndpoint = 0x05;
constexpr uint8_t kQualifier = 0x06;
constexpr uint8_t kInterfaceAssociation = 0x0B;
constexpr uint8_t kDfuFunctional = 0x21;
constexpr uint8_t kCsInterface = 0x24;
constexpr uint8_t kCsEndpoint = 0x25;

// Audio Control entities besides the public ones.
constexpr uint8_t kUsbPlaybackTerminalId = 0x01; // input terminal: the OUT stream
constexpr uint8_t kLineOutTerminalId = 0x02;
constexpr uint8_t kLineInTerminalId = 0x03;
constexpr uint8_t kUsbCaptureTerminalId = 0x04; // output terminal: the IN stream
constexpr uint16_t kUsbStreamingTerminal = 0x0101;
constexpr uint16_t kLineConnectorTerminal = 0x0603;
// One bit per channel position, so the number of bits set has to equal kChannels.
constexpr uint32_t kFrontLeftRight = 0x00000003;

// MIDI jacks.
constexpr uint8_t kEmbeddedInJack = 0x01;
constexpr uint8_t kExternalInJack = 0x02;
constexpr uint8_t kEmbeddedOutJack = 0x03;
constexpr uint8_t kExternalOutJack = 0x04;

constexpr uint8_t kAudioClass = 0x01;
constexpr uint8_t kAudioControlSubclass = 0x01;
constexpr uint8_t kAudioStreamingSubclass = 0x02;
constexpr uint8_t kMidiStreamingSubclass = 0x03;
constexpr uint8_t kAudioClass20 = 0x20;
constexpr uint8_t kApplicationSpecificClass = 0xFE;
constexpr uint8_t kFirmwareUpdateSubclass = 0x01;
constexpr uint8_t kDfuRuntimeProtocol = 0x01;
constexpr uint8_t kDfuModeProtocol = 0x02;
// Can download and upload; not manifestation tolerant, no self-detach.
constexpr uint8_t kDfuAttributes = 0x03;

// The order of the calls is the byte layout. Callers chain them with the comma operator, which
// runs strictly left to right, unlike function arguments.
class Writer {
public:
    // Keeps the low byte only, which lets U16 and U32 pass shifted values without masking.
    void U8(uint32_t v) { bytes_.push_back(static_cast<uint8_t>(v)); }
    // Low byte first, as USB wants it: 0x0409 becomes 09 04.
    void U16(uint32_t v) {
        U8(v);
        U8(v >> 8);
    }
    void U32(uint32_t v) {
        U16(v);
        U16(v >> 16);
    }
    size_t Size() const { return bytes_.size(); }
    // Overwrites a placeholder; both bytes must have been written already, as this indexes and
    // does not append.
    void Patch16(size_t at, uint32_t v) {
        bytes_[at] = static_cast<uint8_t>(v);
        bytes_[at + 1] = static_cast<uint8_t>(v >> 8);
    }
    // Moves the bytes out, so it has to be the last call on a Writer.
    std::vector<uint8_t> Take() { return std::move(bytes_); }

    void Interface(uint8_t number, uint8_t alternate, uint8_t endpoints, uint8_t cls,
                   uint8_t subclass, uint8_t protocol) {
        U8(9), U8(kInterface), U8(number), U8(alternate), U8(endpoints), U8(cls), U8(subclass),
            U8(protocol), U8(0);
    }
    void DfuFunctional() {
        U8(9), U8(kDfuFunctional), U8(kDfuAttributes), U16(FirmwareUpdate::kDetachTimeoutMs),
            U16(FirmwareUpdate::kTransferSize), U16(0x0110);
    }
    // Returns where wTotalLength goes.
    size_t ConfigurationHeader(uint8_t interfaces) {
        U8(9), U8(kConfiguration);
        const size_t total = Size();
        U16(0), U8(interfaces), U8(1), U8(0), U8(0x80), U8(250); // bus powered, 500 mA
        return total;
    }

private:
    std::vector<uint8_t> bytes_;
};

// Describes two chains on one clock: USB stream, playback unit, line out; and line in, capture
// unit, USB stream. Each entity names its source by id, so an id changed in one place breaks the
// chain unless its consumer follows.
void AudioControl(Writer& w) {
    w.Interface(kAudioControlInterface, 0, 0, kAudioClass, kAudioControlSubclass, kAudioClass20);
    // Taken after the standard interface descriptor, because this total length starts at the
    // class-specific header. With two channels it comes to 9 + 8 + 2 * 17 + 2 * 18 + 2 * 12 = 111
    // bytes.
    const size_t start = w.Size();
    w.U8(9), w.U8(kCsInterface), w.U8(0x01), w.U16(0x0200), w.U8(0x08); // header, I/O box
    const size_t total = w.Size();
    w.U16(0), w.U8(0);
    // Internal programmable clock; frequency host programmable, validity readable.
    w.U8(8), w.U8(kCsInterface), w.U8(0x0A), w.U8(kClockSourceId), w.U8(0x03), w.U8(0x07), w.U8(0),
        w.U8(0);

    auto inputTerminal = [&](uint8_t id, uint16_t type) {
        w.U8(17), w.U8(kCsInterface), w.U8(0x02), w.U8(id), w.U16(type), w.U8(0),
            w.U8(kClockSourceId), w.U8(kChannels), w.U32(kFrontLeftRight), w.U8(0), w.U16(0),
            w.U8(0);
    };
    // Two channels give a length of 6 + 3 * 4 = 18. The control words are written out one by one,
    // so another kChannels needs their number changed here as well.
    auto featureUnit = [&](uint8_t id, uint8_t source) {
        // Master: nothing; each channel: mute and volume, host programmable.
        w.U8(6 + (kChannels + 1) * 4), w.U8(kCsInterface), w.U8(0x06), w.U8(id), w.U8(source),
            w.U32(0), w.U32(0x0F), w.U32(0x0F), w.U8(0);
    };
    auto outputTerminal = [&](uint8_t id, uint16_t type, uint8_t source) {
        w.U8(12), w.U8(kCsInterface), w.U8(0x03), w.U8(id), w.U16(type), w.U8(0), w.U8(source),
            w.U8(kClockSourceId), w.U16(0), w.U8(0);
    };
    inputTerminal(kUsbPlaybackTerminalId, kUsbStreamingTerminal);
    featureUnit(kPlaybackFeatureUnitId, kUsbPlaybackTerminalId);
    outputTerminal(kLineOutTerminalId, kLineConnectorTerminal, kPlaybackFeatureUnitId);
    inputTerminal(kLineInTerminalId, kLineConnectorTerminal);
    featureUnit(kCaptureFeatureUnitId, kLineInTerminalId);
    outputTerminal(kUsbCaptureTerminalId, kUsbStreamingTerminal, kCaptureFeatureUnitId);
    w.Patch16(total, static_cast<uint32_t>(w.Size() - start));
}

void AudioStreaming(Writer& w, uint8_t number, uint8_t terminal, uint8_t endpoint,
                    uint8_t attributes) {
    // Alternate 0 has no endpoint and so reserves no isochronous bandwidth while the stream is
    // idle. Everything after the second call belongs to alternate 1.
    w.Interface(number, 0, 0, kAudioClass, kAudioStreamingSubclass, kAudioClass20);
    w.Interface(number, 1, 1, kAudioClass, kAudioStreamingSubclass, kAudioClass20);
    // General: PCM, two channels; format type I with 4-byte subslots of 32 bits.
    w.U8(16), w.U8(kCsInterface), w.U8(0x01), w.U8(terminal), w.U8(0), w.U8(0x01), w.U32(0x01),
        w.U8(kChannels), w.U32(kFrontLeftRight), w.U8(0);
    w.U8(6), w.U8(kCsInterface), w.U8(0x02), w.U8(0x01), w.U8(4), w.U8(32);
    // Interval 1 means a packet in every microframe at high speed, the pace at which the audio
    // function consumes and fills packets.
    w.U8(7), w.U8(kEndpoint), w.U8(endpoint), w.U8(attributes), w.U16(kIsoMaxPacketBytes), w.U8(1);
    w.U8(8), w.U8(kCsEndpoint), w.U8(0x01), w.U8(0), w.U8(0), w.U8(0), w.U16(0);
}

void MidiStreaming(Writer& w, uint8_t number) {
    w.Interface(number, 0, 2, kAudioClass, kMidiStreamingSubclass, 0);
    // Unlike in AudioControl, the endpoints count towards this total: 7 + 2 * 6 + 2 * 9 + 2 * (9 +
    // 5) = 65 bytes.
    const size_t start = w.Size();
    w.U8(7), w.U8(kCsInterface), w.U8(0x01), w.U16(0x0100);
    const size_t total = w.Size();
    w.U16(0);
    w.U8(6), w.U8(kCsInterface), w.U8(0x02), w.U8(0x01), w.U8(kEmbeddedInJack), w.U8(0);
    w.U8(6), w.U8(kCsInterface), w.U8(0x02), w.U8(0x02), w.U8(kExternalInJack), w.U8(0);
    // The jacks are wired crosswise: the external in jack feeds the embedded out jack, and the
    // embedded in jack feeds the external out jack.
    w.U8(9), w.U8(kCsInterface), w.U8(0x03), w.U8(0x01), w.U8(kEmbeddedOutJack), w.U8(1),
        w.U8(kExternalInJack), w.U8(1), w.U8(0);
    w.U8(9), w.U8(kCsInterface), w.U8(0x03), w.U8(0x02), w.U8(kExternalOutJack), w.U8(1),
        w.U8(kEmbeddedInJack), w.U8(1), w.U8(0);
    auto bulk = [&](uint8_t endpoint, uint8_t jack) {
        // Audio-class endpoint layout: bRefresh and bSynchAddress follow.
        w.U8(9), w.U8(kEndpoint), w.U8(endpoint), w.U8(0x02), w.U16(kBulkMaxPacketBytes), w.U8(0),
            w.U8(0), w.U8(0);
        w.U8(5), w.U8(kCsEndpoint), w.U8(0x01), w.U8(1), w.U8(jack);
    };
    // Jack directions are seen from the device, so what the host sends on its OUT endpoint arrives
    // at an embedded in jack.
    bulk(kMidiOutEndpoint, kEmbeddedInJack);
    bulk(kMidiInEndpoint, kEmbeddedOutJack);
    w.Patch16(total, static_cast<uint32_t>(w.Size() - start));
}

} // namespace

// Follows the three audio interfaces, 0 to 2. The number means something only when the
// configuration has MIDI.
uint8_t MidiInterfaceNumber(const DeviceConfig&) {
    return 3;
}

// Moves down to 3 without MIDI, because interface numbers must run without gaps.
uint8_t FirmwareInterfaceNumber(const DeviceConfig& config) {
    return config.withMidi ? 4 : 3;
}

// Three audio interfaces plus the options, 5 with both. It goes into the configuration header, so
// an interface added to BuildAudioConfiguration has to be counted here.
uint8_t AudioInterfaceCount(const DeviceConfig& config) {
    return 3 + (config.withMidi ? 1 : 0) + (config.withFirmwareUpdate ? 1 : 0);
}

std::vector<uint8_t> BuildDeviceDescriptor(const DeviceConfig& config, bool updateMode) {
    Writer w;
    w.U8(18), w.U8(kDevice), w.U16(0x0200);
    // Zero class codes leave the class to the interface; the update configuration has a single one
    // and no association.
    if (updateMode)
        w.U8(0), w.U8(0), w.U8(0);
    else
        w.U8(0xEF), w.U8(0x02), w.U8(0x01); // interface association descriptors follow
    w.U8(64), w.U16(config.vendorId), w.U16(config.productId), w.U16(config.bcdDevice);
    // String indexes for manufacturer, product and serial number, which BuildString resolves, then
    // the number of configurations.
    w.U8(1), w.U8(2), w.U8(3), w.U8(1);
    return w.Take();
}

// The class codes must follow the same updateMode choice as BuildDeviceDescriptor, so change both
// together.
std::vector<uint8_t> BuildDeviceQualifier(bool updateMode) {
    Writer w;
    w.U8(10), w.U8(kQualifier), w.U16(0x0200);
    if (updateMode)
        w.U8(0), w.U8(0), w.U8(0);
    else
        w.U8(0xEF), w.U8(0x02), w.U8(0x01);
    w.U8(64), w.U8(1), w.U8(0);
    return w.Take();
}

std::vector<uint8_t> BuildAudioConfiguration(const DeviceConfig& config) {
    Writer w;
    const size_t total = w.ConfigurationHeader(AudioInterfaceCount(config));
    // Groups just the three audio interfaces into one function; MIDI and firmware update stay
    // outside it. The closing 2 names the product string.
    w.U8(8), w.U8(kInterfaceAssociation), w.U8(kAudioControlInterface), w.U8(3), w.U8(kAudioClass),
        w.U8(0), w.U8(kAudioClass20), w.U8(2);
    AudioControl(w);
    AudioStreaming(w, kPlaybackInterface, kUsbPlaybackTerminalId, kPlaybackEndpoint,
                   0x05); // asynchronous
    // The OUT interface has no feedback endpoint of its own: the host sizes its OUT packets after
    // the packets of this IN stream.
    AudioStreaming(w, kCaptureInterface, kUsbCaptureTerminalId, kCaptureEndpoint,
                   0x25); // asynchronous, implicit feedback for the OUT stream
    // MIDI has to come before firmware update to match the numbers 3 and 4.
    if (config.withMidi)
        MidiStreaming(w, MidiInterfaceNumber(config));
    if (config.withFirmwareUpdate) {
        w.Interface(FirmwareInterfaceNumber(config), 0, 0, kApplicationSpecificClass,
                    kFirmwareUpdateSubclass, kDfuRuntimeProtocol);
        w.DfuFunctional();
    }
    // This total counts from the first byte, the configuration header included.
    w.Patch16(total, static_cast<uint32_t>(w.Size()));
    return w.Take();
}

// The lone interface is number 0 here, whatever number it has in the audio configuration, and it
// carries the DFU mode protocol instead of the runtime one.
std::vector<uint8_t> BuildUpdateConfiguration() {
    Writer w;
    const size_t total = w.ConfigurationHeader(1);
    w.Interface(0, 0, 0, kApplicationSpecificClass, kFirmwareUpdateSubclass, kDfuModeProtocol);
    w.DfuFunctional();
    w.Patch16(total, static_cast<uint32_t>(w.Size()));
    return w.Take();
}

// Index 0 is the list of languages, not a text. An unknown index gives an empty vector, while an
// empty text still gives a two-byte descriptor.
std::vector<uint8_t> BuildString(const DeviceConfig& config, uint8_t index) {
    Writer w;
    if (index == 0) {
        w.U8(4), w.U8(kString), w.U16(0x0409); // English (United States)
        return w.Take();
    }
    const std::string* text = index == 1   ? &config.manufacturer
                              : index == 2 ? &config.product
                              : index == 3 ? &config.serialNumber
                                           : nullptr;
    if (text == nullptr)
        return {};
    // Strings are ASCII; a descriptor holds at most 126 characters.
    const size_t chars = std::min<size_t>(text->size(), 126);
    w.U8(2 + chars * 2), w.U8(kString);
    // Each character becomes a 16-bit unit. The cast keeps a negative char from being
    // sign-extended into the high byte.
    for (size_t i = 0; i < chars; ++i)
        w.U16(static_cast<uint8_t>((*text)[i]));
    return w.Take();
}

} // namespace vdev
