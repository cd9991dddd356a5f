// The boot loader: which firmware the device runs (the audio firmware or the
// update mode), the firmware-update state machine and the flash it writes.
#pragma once

#include "vdev/UsbFunction.h"

#include <cstdint>
#include <span>
#include <vector>

namespace vdev {

enum class DfuState : uint8_t {
    AppIdle = 0,
    AppDetach = 1,
    DfuIdle = 2,
    DnloadSync = 3,
    Dnbusy = 4,
    DnloadIdle = 5,
    ManifestSync = 6,
    Manifest = 7,
    ManifestWaitReset = 8,
    UploadIdle = 9,
    Error = 10,
};

enum class DfuStatus : uint8_t {
    Ok = 0x00,
    ErrTarget = 0x01,
    ErrFile = 0x02,
    ErrWrite = 0x03,
    ErrErase = 0x04,
    ErrCheckErased = 0x05,
    ErrProg = 0x06,
    ErrVerify = 0x07,
    ErrAddress = 0x08,
    ErrNotDone = 0x09,
    ErrFirmware = 0x0A,
    ErrVendor = 0x0B,
    ErrUsbReset = 0x0C,
    ErrPowerOnReset = 0x0D,
    ErrUnknown = 0x0E,
    ErrStalledPacket = 0x0F,
};

class FirmwareUpdate {
public:
    static constexpr uint32_t kFlashSize = 64 * 1024;
    static constexpr uint16_t kTransferSize = 64; // bytes per DNLOAD or UPLOAD block
    static constexpr uint16_t kDetachTimeoutMs = 1000;
    // What GETSTATUS tells the host to wait while a block is programmed or
    // the image is manifested.
    static constexpr uint32_t kProgramPollMs = 5;
    static constexpr uint32_t kManifestPollMs = 20;

    // Throws std::invalid_argument when the image does not fit the flash.
    FirmwareUpdate(std::vector<uint8_t> factoryImage, bool startInUpdateMode);

    // A firmware-update class request (DETACH to ABORT) to the firmware-update
    // interface; false stalls it.
    bool Request(const SetupPacket& setup, uint8_t* data, uint32_t* actual);

    // Bus reset. Returns true when the device comes up in the other mode
    // (the device then reboots): update mode after DETACH or
    // BootAtNextReset(true); the audio firmware after a manifested image or
    // BootAtNextReset(false), provided the flash holds a valid image.
    bool BusReset();
    void BootAtNextReset(bool updateMode);

    bool UpdateMode() const { return updateMode_; }
    DfuState State() const { return state_; }
    DfuStatus Status() const { return status_; }
    // The image in the flash: what an upload returns.
    std::span<const uint8_t> Image() const { return {flash_.data(), imageBytes_}; }
    // False from the start of a download until the image is manifested.
    bool ImageValid() const { return imageValid_; }
    uint16_t LastDetachTimeout() const { return detachTimeout_; }

private:
    bool RuntimeRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool GetStatus(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool GetState(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    bool Download(const SetupPacket& setup, const uint8_t* data);
    bool Upload(const SetupPacket& setup, uint8_t* data, uint32_t* actual);
    void ProgramBlock();
    bool Fail(DfuStatus status);
    void EnterMode();

    bool updateMode_;
    bool bootRequested_ = false; // BootAtNextReset to the other mode
    DfuState state_ = DfuState::AppIdle;
    DfuStatus status_ = DfuStatus::Ok;
    uint16_t detachTimeout_ = 0;

    std::vector<uint8_t> flash_;
    uint32_t imageBytes_ = 0;
    bool imageValid_ = true;

    // The block received by the last DNLOAD, programmed at the next GETSTATUS.
    std::vector<uint8_t> block_;
    uint32_t blockOffset_ = 0;
    bool blockPending_ = false;
};

} // namespace vdev
