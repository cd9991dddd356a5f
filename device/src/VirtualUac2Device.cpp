/*
 * Plays the device side of a USB audio interface in software: control requests come in through
 * Control and are passed down by type, recipient, interface and entity until a handler answers or
 * refuses them. Isochronous transfers go to the audio function and bulk transfers to the MIDI
 * port, both only while a configuration is set and the device is not in update mode. The
 * configuration, the alternate settings and the firmware mode are the state these paths share. A
 * bus reset clears the first two and may also reboot the device.
 */
#include "vdev/VirtualUac2Device.h"

#include "AudioFunction.h"
#include "Descriptors.h"
#include "MidiPort.h"
#include "vdev/DeviceLayout.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace vdev {

namespace {

// bmRequestType fields.
constexpr uint8_t kDirectionIn = 0x80;
constexpr uint8_t kTypeMask = 0x60;
constexpr uint8_t kTypeStandard = 0x00;
constexpr uint8_t kTypeClass = 0x20;
constexpr uint8_t kRecipientMask = 0x1F;
constexpr uint8_t kRecipientDevice = 0;
constexpr uint8_t kRecipientInterface = 1;
constexpr uint8_t kRecipientEndpoint = 2;
// The whole bmRequestType byte: direction, class type and interface recipient in one, so 0xA1 is
// 0x80 | 0x20 | 1.
constexpr uint8_t kClassInterfaceOut = 0x21;
constexpr uint8_t kClassInterfaceIn = 0xA1;

// Standard requests.
constexpr uint8_t kGetStatus = 0;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kSetAddress = 5;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint16_t kEndpointHalt = 0;

// Descriptor types the host may ask for.
constexpr uint8_t kDeviceDescriptor = 1;
constexpr uint8_t kConfigurationDescriptor = 2;
constexpr uint8_t kStringDescriptor = 3;
constexpr uint8_t kQualifierDescriptor = 6;

// Audio Class 2.0 requests and control selectors.
constexpr uint8_t kCur = 1;
constexpr uint8_t kRange = 2;
constexpr uint8_t kSamplingFrequencyControl = 1;
constexpr uint8_t kClockValidControl = 2;
constexpr uint8_t kMuteControl = 1;
constexpr uint8_t kVolumeControl = 2;

// Firmware-update class requests end at ABORT.
constexpr uint8_t kLastDfuRequest = 6;

// Vendor requests (class requests to an interface, host to device).
constexpr uint8_t kIdentify = 0xF0;          // interface 0
constexpr uint8_t kClearCounters = 0xF1;     // interface 0
constexpr uint8_t kSelfTest = 0xF2;          // firmware-update interface
constexpr uint8_t kRestoreFactory = 0xF3;    // firmware-update interface
constexpr uint8_t kBootAudioFirmware = 0xF5; // firmware-update interface
constexpr uint8_t kBootUpdateMode = 0xF6;    // firmware-update interface

// Cuts the answer to wLength, since a host may ask for just the start of a descriptor to learn its
// full size: 9 bytes wanted of a longer one give *actual = 9. A shorter answer than asked for is a
// success too.
bool Reply(const SetupPacket& setup, const uint8_t* bytes, size_t length, uint8_t* data,
           uint32_t* actual) {
    *actual = static_cast<uint32_t>(std::min<size_t>(length, setup.wLength));
    if (*actual > 0)
        std::memcpy(data, bytes, *actual);
    return true;
}

// Little-endian, as USB sends its fields. Bits above the low 16 are dropped, which Put32 relies on
// for its lower half.
void Put16(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
    Put16(at, v);
    Put16(at + 2, v >> 16);
}

// The reflected CRC-32, bit by bit. 0 - (crc & 1) is all ones when the low bit is set and zero
// otherwise, so the polynomial is mixed in without a branch. No bytes give 0.
uint32_t Crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFF;
    for (uint8_t b : bytes) {
        crc ^= b;
        for (int i = 0; i < 8; ++i)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

} // namespace

// The parameter is moved from, so the other members read config_, which must be declared before
// them because members are initialized in order of declaration. The configuration value is byte 5
// of a raw configuration descriptor, where USB puts bConfigurationValue, or 1 when there is no
// such byte.
VirtualUac2Device::VirtualUac2Device(DeviceConfig config)
    : config_(std::move(config)), runtimeDevice_(BuildDeviceDescriptor(config_, false)),
      updateDevice_(BuildDeviceDescriptor(config_, true)),
      audioConfiguration_(BuildAudioConfiguration(config_)),
      updateConfiguration_(BuildUpdateConfiguration()),
      configurationValue_(config_.rawConfigurationDescriptor.size() > 5
                              ? config_.rawConfigurationDescriptor[5]
                              : 1),
      firmware_(config_.firmwareImage, config_.startInUpdateMode),
      audio_(std::make_unique<AudioFunction>(config_)),
      midi_(std::make_unique<MidiPort>(config_.midiLoopback)) {
    if (!config_.midiInScript.empty())
        for (const TimedMidiBytes& bytes : ReadMidiScript(config_.midiInScript))
            midi_->Feed(bytes);
}

// Defaulted here, where AudioFunction and MidiPort are complete types, as their unique_ptr members
// need in order to delete them.
VirtualUac2Device::~VirtualUac2Device() = default;

// The port is kept as a plain pointer and not owned. It may be null: NotifyMidiIn then stays
// silent.
void VirtualUac2Device::Attach(UsbPort* port) {
    port_ = port;
}

void VirtualUac2Device::Reset() {
    // The firmware goes first, as its answer tells whether this reset is also a reboot. Address
    // and configuration return to 0 either way; audio state and waiting MIDI packets are given up
    // only at a reboot.
    const bool rebooted = firmware_.BusReset();
    address_ = 0;
    SetConfiguration(0);
    if (rebooted) {
        audio_->Reboot();
        midi_->DropPending();
    }
}

uint8_t VirtualUac2Device::InterfaceCount() const {
    // In update mode the firmware-update interface is the only one and has number 0, whatever its
    // number is beside the audio interfaces.
    return IsUpdateMode() ? 1 : AudioInterfaceCount(config_);
}

uint8_t VirtualUac2Device::AlternateSetting(uint8_t interfaceNumber) const {
    return interfaceNumber < std::size(alternate_) ? alternate_[interfaceNumber] : 0;
}

uint8_t VirtualUac2Device::MidiInterface() const {
    // 0xFF stands for no such interface, here and in FirmwareInterface.
    return config_.withMidi ? MidiInterfaceNumber(config_) : 0xFF;
}

uint8_t VirtualUac2Device::FirmwareInterface() const {
    return config_.withFirmwareUpdate ? FirmwareInterfaceNumber(config_) : 0xFF;
}

bool VirtualUac2Device::MidiActive() const {
    return config_.withMidi && configuration_ != 0 && !IsUpdateMode();
}

bool VirtualUac2Device::HasEndpoint(uint8_t endpointAddress) const {
    // Endpoint 0 exists in both directions (0x00 and 0x80) and before any configuration is set, so
    // requests to it pass in every state.
    if ((endpointAddress & 0x7F) == 0)
        return true;
    if (configuration_ == 0 || IsUpdateMode())
        return false;
    if (endpointAddress == kPlaybackEndpoint || endpointAddress == kCaptureEndpoint)
        return true;
    return config_.withMidi &&
           (endpointAddress == kMidiOutEndpoint || endpointAddress == kMidiInEndpoint);
}

// Returns false for a request the device refuses. *actual is cleared first, so requests without an
// answer report no bytes.
bool VirtualUac2Device::Control(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    *actual = 0;
    const uint8_t type = setup.bmRequestType & kTypeMask;
    if (type == kTypeStandard)
        return StandardRequest(setup, data, actual);
    if (type == kTypeClass && (setup.bmRequestType & kRecipientMask) == kRecipientInterface)
        return InterfaceClassRequest(setup, data, actual);
    return false;
}

bool VirtualUac2Device::StandardRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    const bool in = (setup.bmRequestType & kDirectionIn) != 0;
    const uint8_t recipient = setup.bmRequestType & kRecipientMask;
    // The low byte of wIndex is an interface number or an endpoint address, direction bit
    // included, depending on the recipient.
    const uint8_t index = static_cast<uint8_t>(setup.wIndex);
    switch (setup.bRequest) {
    case kGetStatus: {
        if (!in)
            return false;
        // The device itself can be asked for its status at any time, an interface only while
        // configured, an endpoint only while it exists.
        if ((recipient == kRecipientInterface &&
             (configuration_ == 0 || index >= InterfaceCount())) ||
            (recipient == kRecipientEndpoint && !HasEndpoint(index)) ||
            recipient > kRecipientEndpoint)
            return false;
        // Bus powered, no remote wake-up, no halted endpoint.
        const uint8_t status[2] = {0, 0};
        return Reply(setup, status, sizeof(status), data, actual);
    }
    case kClearFeature:
        // The halt of an endpoint is the only feature that can be cleared; device features such as
        // remote wake-up are refused.
        if (in || recipient != kRecipientEndpoint || setup.wValue != kEndpointHalt)
            return false;
        return ResetPipe(index);
    case kSetAddress:
        // USB addresses have seven bits.
        if (in || recipient != kRecipientDevice || setup.wValue > 127)
            return false;
        address_ = static_cast<uint8_t>(setup.wValue);
        return true;
    case kGetDescriptor:
        if (!in || recipient != kRecipientDevice)
            return false;
        return GetDescriptor(setup, data, actual);
    case kGetConfiguration:
        if (!in || recipient != kRecipientDevice)
            return false;
        return Reply(setup, &configuration_, 1, data, actual);
    case kSetConfiguration:
        if (in || recipient != kRecipientDevice || setup.wValue > 0xFF)
            return false;
        return SetConfiguration(static_cast<uint8_t>(setup.wValue));
    case kGetInterface:
        if (!in || recipient != kRecipientInterface || configuration_ == 0 ||
            index >= InterfaceCount())
            return false;
        return Reply(setup, &alternate_[index], 1, data, actual);
    case kSetInterface:
        if (in || recipient != kRecipientInterface || setup.wValue > 0xFF)
            return false;
        return SetInterface(index, static_cast<uint8_t>(setup.wValue));
    default:
        return false;
    }
}

bool VirtualUac2Device::GetDescriptor(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    const uint8_t type = static_cast<uint8_t>(setup.wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(setup.wValue);
    const std::vector<uint8_t>* bytes = nullptr;
    // Holds a descriptor made for this request. It lives outside the switch because `bytes` may
    // point to it until Reply has copied it.
    std::vector<uint8_t> built;
    switch (type) {
    case kDeviceDescriptor:
        // A raw descriptor from the configuration replaces the built one in both modes, update
        // mode included.
        if (!config_.rawDeviceDescriptor.empty())
            bytes = &config_.rawDeviceDescriptor;
        else
            bytes = IsUpdateMode() ? &updateDevice_ : &runtimeDevice_;
        break;
    case kConfigurationDescriptor:
        // There is one configuration, so only index 0 has a descriptor.
        if (index != 0)
            return false;
        if (!config_.rawConfigurationDescriptor.empty())
            bytes = &config_.rawConfigurationDescriptor;
        else
            bytes = IsUpdateMode() ? &updateConfiguration_ : &audioConfiguration_;
        break;
    case kStringDescriptor:
        built = BuildString(config_, index);
        // An empty result means there is no string with this index, and the request is refused.
        if (built.empty())
            return false;
        bytes = &built;
        break;
    case kQualifierDescriptor:
        built = BuildDeviceQualifier(IsUpdateMode());
        bytes = &built;
        break;
    default:
        return false;
    }
    return Reply(setup, bytes->data(), bytes->size(), data, actual);
}

// Takes 0, which leaves the device unconfigured, or the one value the descriptor announces.
// Setting the current value again is not a no-op: it too returns the interfaces to setting 0 and
// stops both streams. Reset comes through here with 0.
bool VirtualUac2Device::SetConfiguration(uint8_t value) {
    if (value != 0 && value != configurationValue_)
        return false;
    configuration_ = value;
    // Every interface starts at alternate setting 0: no stream runs.
    std::fill(std::begin(alternate_), std::end(alternate_), 0);
    audio_->StopPlayback();
    audio_->StopCapture();
    return true;
}

bool VirtualUac2Device::SetInterface(uint8_t interfaceNumber, uint8_t alternate) {
    if (configuration_ == 0 || interfaceNumber >= InterfaceCount())
        return false;
    // Only the two streaming interfaces have an alternate setting 1; the others accept just 0. In
    // update mode nothing streams, so setting 1 is refused there for interface 0 as well.
    const bool streaming = !IsUpdateMode() && (interfaceNumber == kPlaybackInterface ||
                                               interfaceNumber == kCaptureInterface);
    if (alternate > (streaming ? 1 : 0))
        return false;
    alternate_[interfaceNumber] = alternate;
    if (!streaming)
        return true;
    // Selecting alternate setting 1 again restarts the stream.
    if (interfaceNumber == kPlaybackInterface) {
        if (alternate == 1)
            audio_->StartPlayback();
        else
            audio_->StopPlayback();
    } else {
        if (alternate == 1)
            audio_->StartCapture();
        else
            audio_->StopCapture();
    }
    return true;
}

bool VirtualUac2Device::ResetPipe(uint8_t endpointAddress) {
    // Control reaches this through a cleared endpoint halt. An endpoint that exists but whose
    // interface is at setting 0 succeeds without starting anything.
    if (!HasEndpoint(endpointAddress))
        return false;
    // An isochronous pipe reset restarts the stream on that endpoint.
    if (endpointAddress == kPlaybackEndpoint && alternate_[kPlaybackInterface] == 1)
        audio_->StartPlayback();
    if (endpointAddress == kCaptureEndpoint && alternate_[kCaptureInterface] == 1)
        audio_->StartCapture();
    return true;
}

bool VirtualUac2Device::InterfaceClassRequest(const SetupPacket& setup, uint8_t* data,
                                              uint32_t* actual) {
    if (configuration_ == 0)
        return false;
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex);
    // Taken out before the interface is looked at, because the firmware-update interface would
    // refuse these codes as being above ABORT. Codes in this range without a meaning, such as
    // 0xF4, are refused in VendorRequest.
    if (setup.bmRequestType == kClassInterfaceOut && setup.bRequest >= kIdentify)
        return VendorRequest(setup);
    const bool firmwareInterface =
        IsUpdateMode()
            ? interfaceNumber == 0
            : config_.withFirmwareUpdate && interfaceNumber == FirmwareInterfaceNumber(config_);
    // The range check comes first, so the firmware never sees a request beyond ABORT.
    if (firmwareInterface)
        return setup.bRequest <= kLastDfuRequest && firmware_.Request(setup, data, actual);
    if (IsUpdateMode() || interfaceNumber != kAudioControlInterface)
        return false;
    // For the audio control interface the high byte of wIndex names the clock or unit addressed,
    // and the low byte stays the interface number.
    const uint8_t entity = static_cast<uint8_t>(setup.wIndex >> 8);
    if (entity == kClockSourceId)
        return ClockSourceRequest(setup, data, actual);
    // FeatureUnitRequest dereferences this lookup without checking it again, so it may be called
    // only once the unit is known to exist.
    if (audio_->Unit(entity) != nullptr)
        return FeatureUnitRequest(setup, data, actual);
    return false;
}

bool VirtualUac2Device::ClockSourceRequest(const SetupPacket& setup, uint8_t* data,
                                           uint32_t* actual) {
    // The high byte of wValue selects the control, the low byte the channel.
    const uint8_t control = static_cast<uint8_t>(setup.wValue >> 8);
    if ((setup.wValue & 0xFF) != 0)
        return false; // the clock has no channels
    const bool get = setup.bmRequestType == kClassInterfaceIn;
    if (control == kSamplingFrequencyControl && setup.bRequest == kCur) {
        if (get) {
            uint8_t rate[4];
            Put32(rate, audio_->SampleRate());
            return Reply(setup, rate, sizeof(rate), data, actual);
        }
        // The length is checked before data is read, as the four bytes are there only if the host
        // announced them.
        if (setup.wLength != 4)
            return false;
        // Little-endian: 80 BB 00 00 gives 0x80 | 0xBB00 = 48000. The top byte is widened to
        // unsigned first, because from 0x80 on its shift by 24 would not fit an int.
        const uint32_t rate = data[0] | data[1] << 8 | data[2] << 16 | uint32_t{data[3]} << 24;
        return audio_->SetSampleRate(rate);
    }
    if (control == kSamplingFrequencyControl && setup.bRequest == kRange && get) {
        // One discrete sub-range per rate: min = max, resolution 0.
        std::array<uint8_t, 2 + kSupportedRates.size() * 12> range{};
        // A 16-bit count, then 12 bytes a rate: minimum, maximum and resolution. The second rate
        // has its minimum at byte 14, its maximum at 18 and its resolution at 22, which stays zero
        // from the initializer.
        Put16(range.data(), kSupportedRates.size());
        for (size_t i = 0; i < kSupportedRates.size(); ++i) {
            Put32(&range[2 + i * 12], kSupportedRates[i]);
            Put32(&range[6 + i * 12], kSupportedRates[i]);
        }
        return Reply(setup, range.data(), range.size(), data, actual);
    }
    if (control == kClockValidControl && setup.bRequest == kCur && get) {
        const uint8_t valid = 1;
        return Reply(setup, &valid, 1, data, actual);
    }
    return false;
}

bool VirtualUac2Device::FeatureUnitRequest(const SetupPacket& setup, uint8_t* data,
                                           uint32_t* actual) {
    vdev::FeatureUnit& unit = *audio_->Unit(static_cast<uint8_t>(setup.wIndex >> 8));
    const uint8_t control = static_cast<uint8_t>(setup.wValue >> 8);
    const unsigned channel = setup.wValue & 0xFF;
    // Channels count from 1; channel 0, the master channel, is refused.
    if (channel < 1 || channel > kChannels)
        return false; // controls are per channel only
    const bool get = setup.bmRequestType == kClassInterfaceIn;
    if (control == kMuteControl && setup.bRequest == kCur) {
        if (get) {
            const uint8_t muted = unit.Muted(channel) ? 1 : 0;
            return Reply(setup, &muted, 1, data, actual);
        }
        if (setup.wLength != 1)
            return false;
        // Any value but 0 mutes.
        unit.SetMute(channel, data[0] != 0);
        return true;
    }
    if (control == kVolumeControl && setup.bRequest == kCur) {
        if (get) {
            uint8_t volume[2];
            // The signed volume goes out as its two's complement: -256 becomes 0xFF00, sent as 00
            // FF. Setting the volume turns the two bytes back into a signed number the same way.
            Put16(volume, static_cast<uint16_t>(unit.Volume(channel)));
            return Reply(setup, volume, sizeof(volume), data, actual);
        }
        if (setup.wLength != 2)
            return false;
        unit.SetVolume(channel, static_cast<int16_t>(data[0] | data[1] << 8));
        return true;
    }
    if (control == kVolumeControl && setup.bRequest == kRange && get) {
        uint8_t range[8];
        // One sub-range for all channels: the count, then minimum, maximum and resolution, two
        // bytes each.
        Put16(range, 1);
        Put16(range + 2, static_cast<uint16_t>(vdev::FeatureUnit::kMinVolume));
        Put16(range + 4, static_cast<uint16_t>(vdev::FeatureUnit::kMaxVolume));
        Put16(range + 6, static_cast<uint16_t>(vdev::FeatureUnit::kVolumeResolution));
        return Reply(setup, range, sizeof(range), data, actual);
    }
    return false;
}

// None of these requests reads or returns data, so neither the buffer nor a length is passed on. A
// request sent to the wrong interface is refused and changes nothing.
bool VirtualUac2Device::VendorRequest(const SetupPacket& setup) {
    const uint8_t interfaceNumber = static_cast<uint8_t>(setup.wIndex);
    const uint8_t firmwareInterface = IsUpdateMode() ? 0 : FirmwareInterface();
    switch (setup.bRequest) {
    case kIdentify:
        if (interfaceNumber != 0)
            return false;
        ++identifyCount_;
        return true;
    case kClearCounters:
        if (interfaceNumber != 0)
            return false;
        audio_->ResetCounters();
        return true;
    case kSelfTest:
        if (interfaceNumber != firmwareInterface)
            return false;
        // The request succeeds even when the image is not valid; the outcome is in selfTest_. The
        // run count lets a reader tell a new result from an equal earlier one.
        ++selfTest_.runs;
        selfTest_.passed = firmware_.ImageValid();
        selfTest_.crc32 = Crc32(firmware_.Image());
        selfTest_.imageBytes = static_cast<uint32_t>(firmware_.Image().size());
        return true;
    case kRestoreFactory:
        if (interfaceNumber != firmwareInterface)
            return false;
        audio_->RestoreFactorySettings();
        return true;
    case kBootAudioFirmware:
    case kBootUpdateMode:
        if (interfaceNumber != firmwareInterface)
            return false;
        // Only notes which firmware to boot. The device goes on in its present mode until Reset
        // passes the bus reset to the firmware.
        firmware_.BootAtNextReset(setup.bRequest == kBootUpdateMode);
        return true;
    default:
        return false;
    }
}

void VirtualUac2Device::IsoOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                               uint32_t length) {
    // A single packet is a transfer of one that covers the whole buffer, so IsoOutTransfer makes
    // the checks for both.
    const IsoPacket packet{0, length};
    IsoOutTransfer(endpointAddress, microframe, data, {&packet, 1});
}

uint32_t VirtualUac2Device::IsoIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                                  uint32_t maxLength) {
    const IsoPacket packet{0, maxLength};
    uint32_t sent = 0;
    IsoInTransfer(endpointAddress, microframe, data, {&packet, 1}, &sent);
    return sent;
}

void VirtualUac2Device::IsoOutTransfer(uint8_t endpointAddress, uint64_t firstMicroframe,
                                       const uint8_t* buffer, std::span<const IsoPacket> packets) {
    if (endpointAddress == kPlaybackEndpoint && configuration_ != 0 && !IsUpdateMode())
        audio_->PlaybackTransfer(firstMicroframe, buffer, packets);
}

void VirtualUac2Device::IsoInTransfer(uint8_t endpointAddress, uint64_t firstMicroframe,
                                      uint8_t* buffer, std::span<const IsoPacket> packets,
                                      uint32_t* sent) {
    // Without a running configuration each packet is answered with 0 bytes, so `sent` is filled in
    // on every path and IsoIn can return it.
    if (endpointAddress != kCaptureEndpoint || configuration_ == 0 || IsUpdateMode())
        std::fill_n(sent, packets.size(), 0u);
    else
        audio_->CaptureTransfer(firstMicroframe, buffer, packets, sent);
}

void VirtualUac2Device::BulkOut(uint8_t endpointAddress, uint64_t microframe, const uint8_t* data,
                                uint32_t length) {
    if (endpointAddress != kMidiOutEndpoint || !MidiActive())
        return;
    // Microframe 8 starts at 8 * 125000 = 1000000 ns, the time at which the packets count as
    // arrived.
    midi_->Receive(microframe * kMicroframeNs, data, length);
    // With the cable in place, bytes played out come back to the MIDI IN jack, so a packet may now
    // be waiting for the host.
    NotifyMidiIn();
}

uint32_t VirtualUac2Device::BulkIn(uint8_t endpointAddress, uint64_t microframe, uint8_t* data,
                                   uint32_t maxLength) {
    if (endpointAddress != kMidiInEndpoint || !MidiActive())
        return 0;
    // The transfer ends with its microframe, hence the + 1: a packet that becomes ready during the
    // microframe can still go out in it.
    const uint32_t sent = midi_->Send((microframe + 1) * kMicroframeNs, data, maxLength);
    NotifyMidiIn(); // what is still on its way
    return sent;
}

void VirtualUac2Device::InjectMidiIn(const MidiPacket& packet) {
    // Time 0 has passed in any microframe, so the packet needs no wait of its own, but it queues
    // behind those already there.
    midi_->Queue(0, packet);
    NotifyMidiIn();
}

void VirtualUac2Device::FeedMidiIn(const TimedMidiBytes& bytes) {
    midi_->Feed(bytes);
    NotifyMidiIn();
}

// Tells the port in which microframe the oldest waiting packet becomes ready. Rounding down fits
// BulkIn, which sends what is ready by the end of the microframe: a packet ready at 1050000 ns is
// announced for microframe 8, which ends at 1125000 ns. Called after each bulk transfer and each
// new input, as these change what waits.
void VirtualUac2Device::NotifyMidiIn() {
    const std::optional<uint64_t> next = midi_->NextReady();
    if (port_ != nullptr && MidiActive() && next)
        port_->BulkInReady(kMidiInEndpoint, *next / kMicroframeNs);
}

void VirtualUac2Device::AdvanceTo(uint64_t microframe) {
    // Only the audio side has to be moved along; MIDI packets carry the times at which they are
    // ready.
    audio_->AdvanceTo(microframe);
}

uint32_t VirtualUac2Device::SampleRate() const {
    return audio_->SampleRate();
}

FeatureUnitState VirtualUac2Device::FeatureUnitSettings(uint8_t unitId) const {
    FeatureUnitState state;
    // An unknown unit gives the default state, not an error. The unit counts channels from 1, the
    // state's arrays from 0.
    if (const vdev::FeatureUnit* unit = audio_->Unit(unitId)) {
        for (unsigned c = 1; c <= kChannels; ++c) {
            state.muted[c - 1] = unit->Muted(c);
            state.volume[c - 1] = unit->Volume(c);
        }
    }
    return state;
}

const StreamCounters& VirtualUac2Device::Counters() const {
    return audio_->Counters();
}

uint32_t VirtualUac2Device::PlaybackFifoFrames() const {
    // Whole frames only: bytes of a frame still being put together are not counted.
    return audio_->Fifo().Frames();
}

bool VirtualUac2Device::PlaybackStarted() const {
    // Remains true when the FIFO runs empty, until it is cleared.
    return audio_->Fifo().Started();
}

OutputSink& VirtualUac2Device::Outputs() {
    return audio_->Outputs();
}

const std::vector<MidiOutEvent>& VirtualUac2Device::MidiReceived() const {
    // Refers to the port's own list, which grows with later bulk OUT transfers; iterators into it
    // do not survive that.
    return midi_->Received();
}

size_t VirtualUac2Device::MidiInPending() const {
    // Counts every packet in the queue, also those whose time has not come yet.
    return midi_->Pending();
}

} // namespace vdev
