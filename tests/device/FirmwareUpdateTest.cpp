/*
 * Runs the firmware-update state machine of a virtual USB audio device through control requests
 * and compares the answers byte for byte. The device is either in run-time mode, where the update
 * function sits on interface 4, or in update mode, where it is interface 0. A request such as
 * DETACH only marks the change of mode, and the following bus reset carries it out. A reset also
 * drops the configuration, so the tests configure the device again before they send further class
 * requests. The last tests cover the vendor requests, which share this reset mechanism, and the
 * settings that a change of mode puts back.
 */
#include "DeviceWire.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace vdevtest;
using vdev::DeviceConfig;
using vdev::DfuState;
using vdev::DfuStatus;
using vdev::VirtualUac2Device;

namespace {

using Bytes = std::vector<uint8_t>;

// The enumerators are the request codes sent on the wire, numbered from 0 by their position:
// kDetach is 0, kDnload 1 and kAbort 6. Inserting or reordering names changes the requests the
// tests send.
enum : uint8_t { kDetach, kDnload, kUpload, kGetStatus, kClrStatus, kGetState, kAbort };

// The firmware-update requests of one interface.
struct Dfu {
    // Held by reference, so one Dfu can be used again after the device has been reset, as long as
    // the interface number fits the mode the device is then in.
    VirtualUac2Device& device;
    uint16_t interfaceNumber;

    // Returns false when the device stalls the request. The meaning of value depends on the
    // request: the block number for DNLOAD, the timeout for DETACH.
    bool Out(uint8_t request, uint16_t value = 0, Bytes data = {}) {
        return ControlOut(device, kClassOut, request, value, interfaceNumber, std::move(data));
    }
    // The six bytes are the status code, a 24-bit little-endian poll timeout in milliseconds, the
    // state and a string index. Reading them is not passive: after a DNLOAD the poll itself moves
    // the state machine on, so an extra or a missing call changes what follows.
    std::optional<Bytes> Status() {
        return ControlIn(device, kClassIn, kGetStatus, 0, interfaceNumber, 6);
    }
    uint8_t State() {
        const auto b = ControlIn(device, kClassIn, kGetState, 0, interfaceNumber, 1);
        EXPECT_TRUE(b && b->size() == 1);
        // On a stall the fallback lets the caller's comparison run instead of dereferencing an
        // empty optional; the failure is already recorded above.
        return b && !b->empty() ? (*b)[0] : 0xFF;
    }
    // The default length of 64 is the largest transfer the device accepts; asking for 65 is one of
    // the stalled cases below.
    std::optional<Bytes> Upload(uint16_t block, uint16_t length = 64) {
        return ControlIn(device, kClassIn, kUpload, block, interfaceNumber, length);
    }
    // DNLOAD of one block and the status polls a host makes until it is written.
    void DownloadBlock(uint16_t block, const Bytes& data) {
        // ASSERT macros need a function returning void, and they leave only that function. After a
        // failure here the calling test carries on, so later failures may be consequences of this
        // one.
        ASSERT_TRUE(Out(kDnload, block, data));
        // The first poll reports the write in progress with a 5 ms timeout, the second that the
        // next block may come. Both are needed, since a DNLOAD sent before polling is stalled.
        EXPECT_EQ(Status(), (Bytes{0, 5, 0, 0, uint8_t(DfuState::Dnbusy), 0}));
        EXPECT_EQ(Status(), (Bytes{0, 0, 0, 0, uint8_t(DfuState::DnloadIdle), 0}));
    }
    void Download(const Bytes& image) {
        // Cuts the image into 64-byte blocks numbered from 0, the last one possibly shorter. For
        // 1000 bytes that is blocks 0 to 15, with block 15 starting at byte 960 and holding 40
        // bytes.
        for (size_t at = 0, block = 0; at < image.size(); at += 64, ++block)
            DownloadBlock(static_cast<uint16_t>(block),
                          {image.begin() + at, image.begin() + std::min(at + 64, image.size())});
        // An empty DNLOAD ends the transfer. Its block number continues the sequence: (1000 + 63)
        // / 64 gives 16, the number after block 15. An empty image would fail here, as an empty
        // DNLOAD is refused in dfuIDLE.
        ASSERT_TRUE(Out(kDnload, static_cast<uint16_t>((image.size() + 63) / 64)));
        EXPECT_EQ(Status(), (Bytes{0, 20, 0, 0, uint8_t(DfuState::Manifest), 0}));
        // After manifestation the device waits for a bus reset, so a caller has to reset it before
        // going on.
        EXPECT_EQ(State(), uint8_t(DfuState::ManifestWaitReset));
    }
    // Collects blocks until one is shorter than 64 bytes. An image of 300 bytes ends with 44 bytes
    // in block 4, while one whose size is a multiple of 64 needs a further, empty block to end the
    // loop.
    Bytes UploadAll() {
        Bytes image;
        for (uint16_t block = 0;; ++block) {
            const auto part = Upload(block);
            EXPECT_TRUE(part);
            // A stall ends the loop too; otherwise it would go on asking. The caller then gets the
            // part read so far.
            if (!part)
                return image;
            image.insert(image.end(), part->begin(), part->end());
            if (part->size() < 64)
                return image;
        }
    }
};

// Builds test data in which a misplaced block shows. The i * 7 term alone would repeat after 256
// bytes, so i >> 8 shifts each following page: with seed 42, byte 0 is 42 and byte 256 is 43.
Bytes Image(size_t size, uint8_t seed) {
    Bytes image(size);
    for (size_t i = 0; i < size; ++i)
        image[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return image;
}

// Skips the DETACH and reset that a test would otherwise need, so the update function is on
// interface 0 from the start. Without an argument the device has no factory image.
DeviceConfig InUpdateMode(Bytes factoryImage = {}) {
    DeviceConfig config;
    config.startInUpdateMode = true;
    config.firmwareImage = std::move(factoryImage);
    return config;
}

} // namespace

// Follows the device from run-time mode through DETACH and reset into update mode, then checks
// that the descriptors and the requests it answers have changed accordingly.
TEST(FirmwareUpdate, DetachAndResetEnterUpdateMode) {
    VirtualUac2Device device;
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu runtime{device, 4};
    EXPECT_EQ(runtime.Status(), (Bytes{0, 0, 0, 0, uint8_t(DfuState::AppIdle), 0}));
    EXPECT_FALSE(runtime.Out(kDnload, 0, {1, 2, 3})) << "no download in run-time mode";
    // A refused request leaves the run-time state as it was, whereas in update mode it would lead
    // to dfuERROR.
    EXPECT_EQ(runtime.State(), uint8_t(DfuState::AppIdle));
    ASSERT_TRUE(runtime.Out(kDetach, 1000));
    EXPECT_EQ(runtime.State(), uint8_t(DfuState::AppDetach));
    EXPECT_EQ(device.Firmware().LastDetachTimeout(), 1000);

    device.Reset();
    EXPECT_TRUE(device.IsUpdateMode());
    const Bytes config = ConfigurationDescriptor(device);
    // Nine bytes of configuration header plus nine of the first interface descriptor, the part
    // indexed below.
    ASSERT_GE(config.size(), 18u);
    // Byte 4 of the configuration header is the number of interfaces.
    EXPECT_EQ(config[4], 1);
    EXPECT_EQ(config[9 + 5], 0xFE); // the only interface: firmware update, DFU mode
    EXPECT_EQ(config[9 + 7], 0x02);
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu dfu{device, 0};
    EXPECT_EQ(dfu.Status(), (Bytes{0, 0, 0, 0, uint8_t(DfuState::DfuIdle), 0}));
    // The audio function is gone.
    EXPECT_FALSE(ControlIn(device, kClassIn, 1, 0x0100, 0x0900, 4));

    // Without DETACH a reset leaves the device as it is.
    VirtualUac2Device other;
    other.Reset();
    EXPECT_FALSE(other.IsUpdateMode());
}

TEST(FirmwareUpdate, DownloadedImageIsWhatAnUploadReturns) {
    const Bytes factory = Image(300, 1);
    VirtualUac2Device device(InUpdateMode(factory));
    ASSERT_TRUE(SetConfiguration(device, 1));
    // This object serves both before and after the resets below, because the update function is on
    // interface 0 each time the device is in update mode.
    Dfu dfu{device, 0};
    EXPECT_EQ(dfu.UploadAll(), factory);
    EXPECT_EQ(dfu.State(), uint8_t(DfuState::DfuIdle)) << "a short block ends the upload";

    const Bytes image = Image(1000, 42);
    dfu.Download(image);
    EXPECT_TRUE(device.Firmware().ImageValid());

    // The manifested image runs after a reset; back in update mode it uploads.
    device.Reset();
    EXPECT_FALSE(device.IsUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu runtime{device, 4};
    ASSERT_TRUE(runtime.Out(kDetach, 500));
    device.Reset();
    ASSERT_TRUE(device.IsUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_EQ(dfu.UploadAll(), image);
    const auto span = device.Firmware().Image();
    EXPECT_EQ(Bytes(span.begin(), span.end()), image);
}

// The image is exactly two blocks long, so neither block is short and the end of the upload shows
// only as an empty third one.
TEST(FirmwareUpdate, UploadOfAWholeBlockStaysInUploadIdle) {
    VirtualUac2Device device(InUpdateMode(Image(128, 3)));
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu dfu{device, 0};
    EXPECT_EQ(dfu.Upload(0)->size(), 64u);
    EXPECT_EQ(dfu.State(), uint8_t(DfuState::UploadIdle));
    EXPECT_EQ(dfu.Upload(1)->size(), 64u);
    EXPECT_EQ(dfu.Upload(2)->size(), 0u);
    EXPECT_EQ(dfu.State(), uint8_t(DfuState::DfuIdle));
    EXPECT_EQ(dfu.Upload(0, 10)->size(), 10u);
    EXPECT_TRUE(dfu.Out(kAbort));
    EXPECT_EQ(dfu.State(), uint8_t(DfuState::DfuIdle));
}

// Each case brings a fresh device into a state, sends one request that does not belong there, and
// expects a stall, dfuERROR with the given status, and recovery through CLRSTATUS.
TEST(FirmwareUpdate, InvalidRequestsLeadToErrorAndClearStatusRecovers) {
    struct Case {
        std::string name;
        std::function<void(Dfu&)> reach; // brings the machine into the state
        // Returns whether the device accepted the request, so the expected result is false.
        std::function<bool(Dfu&)> invalid;
        DfuStatus status;
    };
    // Leaves out the status poll on purpose: the device stays in dfuDNLOAD-SYNC until it is asked.
    auto dnloadSync = [](Dfu& d) { ASSERT_TRUE(d.Out(kDnload, 0, Bytes(64, 1))); };
    auto dnloadIdle = [](Dfu& d) { d.DownloadBlock(0, Bytes(64, 1)); };
    // One block is written completely, then the empty DNLOAD is left unpolled, which holds the
    // machine in dfuMANIFEST-SYNC.
    auto manifestSync = [](Dfu& d) {
        d.DownloadBlock(0, Bytes(64, 1));
        ASSERT_TRUE(d.Out(kDnload, 1));
    };
    auto uploadIdle = [](Dfu& d) { ASSERT_EQ(d.Upload(0)->size(), 64u); };
    auto idle = [](Dfu&) {};
    const Case cases[] = {
        {"empty DNLOAD in dfuIDLE", idle, [](Dfu& d) { return d.Out(kDnload, 0); },
         DfuStatus::ErrStalledPacket},
        {"DETACH in dfuIDLE", idle, [](Dfu& d) { return d.Out(kDetach, 100); },
         DfuStatus::ErrStalledPacket},
        {"CLRSTATUS in dfuIDLE", idle, [](Dfu& d) { return d.Out(kClrStatus); },
         DfuStatus::ErrStalledPacket},
        {"block larger than wTransferSize", idle,
         [](Dfu& d) { return d.Out(kDnload, 0, Bytes(65, 0)); }, DfuStatus::ErrStalledPacket},
        {"upload larger than wTransferSize", idle,
         [](Dfu& d) { return d.Upload(0, 65).has_value(); }, DfuStatus::ErrStalledPacket},
        {"GETSTATUS as an OUT request", idle, [](Dfu& d) { return d.Out(kGetStatus); },
         DfuStatus::ErrStalledPacket},
        {"DNLOAD in dfuDNLOAD-SYNC", dnloadSync,
         [](Dfu& d) { return d.Out(kDnload, 1, Bytes(8, 0)); }, DfuStatus::ErrStalledPacket},
        {"UPLOAD in dfuDNLOAD-IDLE", dnloadIdle, [](Dfu& d) { return d.Upload(0).has_value(); },
         DfuStatus::ErrStalledPacket},
        {"ABORT in dfuMANIFEST-SYNC", manifestSync, [](Dfu& d) { return d.Out(kAbort); },
         DfuStatus::ErrStalledPacket},
        {"DNLOAD in dfuUPLOAD-IDLE", uploadIdle,
         [](Dfu& d) { return d.Out(kDnload, 0, Bytes(8, 0)); }, DfuStatus::ErrStalledPacket},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 200-byte image fills block 0, which uploadIdle relies on: a short block would end
        // the upload and return to dfuIDLE.
        VirtualUac2Device device(InUpdateMode(Image(200, 9)));
        ASSERT_TRUE(SetConfiguration(device, 1));
        Dfu dfu{device, 0};
        c.reach(dfu);
        EXPECT_FALSE(c.invalid(dfu)) << "stalled";
        EXPECT_EQ(dfu.Status(), (Bytes{uint8_t(c.status), 0, 0, 0, uint8_t(DfuState::Error), 0}));
        EXPECT_EQ(device.Firmware().State(), DfuState::Error);
        EXPECT_FALSE(dfu.Out(kAbort)) << "only CLRSTATUS leaves dfuERROR";
        ASSERT_TRUE(dfu.Out(kClrStatus));
        EXPECT_EQ(dfu.Status(), (Bytes{0, 0, 0, 0, uint8_t(DfuState::DfuIdle), 0}));
    }
}

// The flash holds 64 KiB, so block 1024 of 64 bytes starts at 65536, the first byte beyond it. The
// DNLOAD itself is accepted, and the error appears with the next status poll.
TEST(FirmwareUpdate, ABlockPastTheFlashFailsWithAnAddressError) {
    VirtualUac2Device device(InUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu dfu{device, 0};
    ASSERT_TRUE(dfu.Out(kDnload, 1024, Bytes(64, 0xEE))); // offset 64 KiB
    EXPECT_EQ(dfu.Status(),
              (Bytes{uint8_t(DfuStatus::ErrAddress), 0, 0, 0, uint8_t(DfuState::Error), 0}));
}

TEST(FirmwareUpdate, AnInterruptedDownloadKeepsTheDeviceInUpdateMode) {
    VirtualUac2Device device(InUpdateMode(Image(100, 5)));
    ASSERT_TRUE(SetConfiguration(device, 1));
    Dfu dfu{device, 0};
    dfu.DownloadBlock(0, Bytes(64, 0x55));
    ASSERT_TRUE(dfu.Out(kAbort));
    // One written block is enough to make the stored image invalid, although 100 valid bytes were
    // there before.
    EXPECT_FALSE(device.Firmware().ImageValid());
    // Even when asked to boot the audio firmware, there is none to boot.
    ASSERT_TRUE(dfu.Out(0xF5));
    device.Reset();
    EXPECT_TRUE(device.IsUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    // Without a valid image the device comes up in dfuERROR, so CLRSTATUS has to precede the new
    // download.
    EXPECT_EQ(dfu.Status(),
              (Bytes{uint8_t(DfuStatus::ErrFirmware), 0, 0, 0, uint8_t(DfuState::Error), 0}));
    ASSERT_TRUE(dfu.Out(kClrStatus));
    dfu.Download(Image(70, 8));
    device.Reset();
    EXPECT_FALSE(device.IsUpdateMode());
}

TEST(VendorRequests, AreAcceptedAndObservable) {
    DeviceConfig config;
    config.firmwareImage = Image(256, 4);
    config.initialSampleRate = 48000;
    VirtualUac2Device device(config);
    ASSERT_TRUE(SetConfiguration(device, 1));
    const uint16_t fw = device.FirmwareInterface();

    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF0, 0, 0)); // identify
    EXPECT_EQ(device.IdentifyCount(), 1u);

    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF2, 0, fw)); // self-test
    EXPECT_EQ(device.LastSelfTest().runs, 1u);
    EXPECT_TRUE(device.LastSelfTest().passed);
    EXPECT_EQ(device.LastSelfTest().imageBytes, 256u);
    // Runs the self-test a second time on the same image; the checksum read next is the one
    // compared with the other device's.
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF2, 0, fw));
    const uint32_t crc = device.LastSelfTest().crc32;
    // The two images have the same length and differ only in their seed, so a checksum over the
    // length alone would not tell them apart.
    VirtualUac2Device otherImage([] {
        DeviceConfig c;
        c.firmwareImage = Image(256, 5);
        return c;
    }());
    ASSERT_TRUE(SetConfiguration(otherImage, 1));
    ASSERT_TRUE(ControlOut(otherImage, kClassOut, 0xF2, 0, fw));
    EXPECT_NE(otherImage.LastSelfTest().crc32, crc) << "the checksum covers the image";

    // Restore factory settings: rate and units.
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0100, 0x0900, Le32Bytes(96000)));
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0101, 0x0A00, {1}));
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF3, 0, fw));
    // The rate goes back to the configured initialSampleRate, not to the 96000 set above.
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_FALSE(device.FeatureUnitSettings(0x0A).muted[0]);

    // Update mode at the next reset, and back.
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF6, 0, fw));
    // The request only selects the mode for later; the device keeps running the audio firmware
    // until the reset.
    EXPECT_FALSE(device.IsUpdateMode());
    device.Reset();
    ASSERT_TRUE(device.IsUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF0, 0, 0)) << "interface 0 in update mode";
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF5, 0, 0));
    device.Reset();
    EXPECT_FALSE(device.IsUpdateMode());

    // Each goes to its own interface.
    ASSERT_TRUE(SetConfiguration(device, 1));
    EXPECT_FALSE(ControlOut(device, kClassOut, 0xF0, 0, fw));
    EXPECT_FALSE(ControlOut(device, kClassOut, 0xF2, 0, 0));
    EXPECT_FALSE(ControlIn(device, kClassIn, 0xF2, 0, fw, 1)) << "host to device only";

    // Without a firmware-update interface only 0xF0 and 0xF1 remain.
    DeviceConfig bare;
    bare.withFirmwareUpdate = false;
    VirtualUac2Device noFirmware(bare);
    ASSERT_TRUE(SetConfiguration(noFirmware, 1));
    EXPECT_TRUE(ControlOut(noFirmware, kClassOut, 0xF1, 0, 0));
    for (uint16_t index : {3, 4})
        EXPECT_FALSE(ControlOut(noFirmware, kClassOut, 0xF2, 0, index));
}

TEST(FirmwareUpdate, RebootingIntoTheOtherModeRestoresFactorySettings) {
    VirtualUac2Device device;
    StartStreams(device);
    ASSERT_TRUE(ControlOut(device, kClassOut, 1, 0x0100, 0x0900, Le32Bytes(192000)));
    Capture(device, 0);
    Capture(device, 5);
    ASSERT_TRUE(ControlOut(device, kClassOut, kDetach, 1000, 4));
    device.Reset();
    device.Reset(); // a plain reset in update mode changes nothing
    ASSERT_TRUE(device.IsUpdateMode());
    ASSERT_TRUE(SetConfiguration(device, 1));
    ASSERT_TRUE(ControlOut(device, kClassOut, 0xF5, 0, 0));
    device.Reset();
    EXPECT_FALSE(device.IsUpdateMode());
    // The change of mode discards the 192000 Hz set above. A bus reset without such a change keeps
    // the rate.
    EXPECT_EQ(device.SampleRate(), 48000u);
    EXPECT_EQ(device.Counters().missedCaptureMicroframes, 0u);
}
