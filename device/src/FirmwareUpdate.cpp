/*
 * Models a USB DFU device: a runtime mode that waits to be detached and an update mode that reads
 * and writes a simulated flash. Request steers by state_, and the reply to GETSTATUS is what moves
 * a download on: Download merely stages a block, the next GETSTATUS programs it, and the one after
 * a zero-length download declares the image valid. BusReset is the point where the two modes swap,
 * and EnterMode then sets the starting state. A false return from a request stands for a stall.
 */
#include "vdev/FirmwareUpdate.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vdev {

namespace {

enum DfuRequest : uint8_t {
    kDetach = 0,
    kDnload = 1,
    kUpload = 2,
    kGetStatus = 3,
    kClrStatus = 4,
    kGetState = 5,
    kAbort = 6,
};

constexpr uint8_t kErasedByte = 0xFF;

bool IsIn(const SetupPacket& setup) {
    return (setup.bmRequestType & 0x80) != 0;
}

// Uploads and the two queries send data to the host, the other requests do not. Callers turn a
// request with the wrong direction into 0xFF, which matches no request and so takes the path of an
// unknown one.
bool HasRightDirection(const SetupPacket& setup) {
    const bool wantsIn =
        setup.bRequest == kUpload || setup.bRequest == kGetStatus || setup.bRequest == kGetState;
    return IsIn(setup) == wantsIn;
}

} // namespace

FirmwareUpdate::FirmwareUpdate(std::vector<uint8_t> factoryImage, bool startInUpdateMode)
    : updateMode_(startInUpdateMode), flash_(kFlashSize, kErasedByte) {
    if (factoryImage.size() > kFlashSize)
        throw std::invalid_argument("the firmware image does not fit the flash");
    // Flash past the end of the image keeps the erased value; imageBytes_ remembers where the
    // image stops, and uploads end there.
    std::copy(factoryImage.begin(), factoryImage.end(), flash_.begin());
    imageBytes_ = static_cast<uint32_t>(factoryImage.size());
    block_.reserve(kTransferSize);
    EnterMode();
}

// Runs at construction and on each bus reset, so a reset drops a staged block and clears an
// earlier error, unless the image in flash is invalid.
void FirmwareUpdate::EnterMode() {
    blockPending_ = false;
    if (!updateMode_) {
        state_ = DfuState::AppIdle;
        status_ = DfuStatus::Ok;
    } else if (imageValid_) {
        state_ = DfuState::DfuIdle;
        status_ = DfuStatus::Ok;
    } else {
        // A download was interrupted: the flash holds no runnable image.
        state_ = DfuState::Error;
        status_ = DfuStatus::ErrFirmware;
    }
}

void FirmwareUpdate::BootAtNextReset(bool updateMode) {
    // Asking for the mode the device is already in cancels an earlier request.
    bootRequested_ = updateMode != updateMode_;
}

bool FirmwareUpdate::BusReset() {
    // The reset may come without another request after the last GETSTATUS, so manifestation has to
    // be finished here as well as in Request.
    if (state_ == DfuState::Manifest)
        state_ = DfuState::ManifestWaitReset;
    bool other;
    // Leaving the runtime mode takes a detach or a boot request. Leaving update mode also takes a
    // valid image, so an interrupted download keeps the device in update mode.
    if (!updateMode_)
        other = state_ == DfuState::AppDetach || bootRequested_;
    else
        other = (state_ == DfuState::ManifestWaitReset || bootRequested_) && imageValid_;
    // Used up by this reset even when an invalid image kept the mode from changing.
    bootRequested_ = false;
    if (other)
        updateMode_ = !updateMode_;
    EnterMode();
    return other;
}

// Returns false so that a request handler can pass the result straight on as its stall.
bool FirmwareUpdate::Fail(DfuStatus status) {
    state_ = DfuState::Error;
    status_ = status;
    blockPending_ = false;
    return false;
}

bool FirmwareUpdate::Request(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    *actual = 0;
    if (!updateMode_)
        return RuntimeRequest(setup, data, actual);

    // The host waits the poll time-out GETSTATUS gave it before its next
    // request, so by then programming or manifestation is over.
    if (state_ == DfuState::Dnbusy)
        state_ = DfuState::DnloadSync;
    else if (state_ == DfuState::Manifest)
        state_ = DfuState::ManifestWaitReset; // not manifestation tolerant

    const uint8_t request = HasRightDirection(setup) ? setup.bRequest : 0xFF;
    if (request == kGetStatus)
        return GetStatus(setup, data, actual);
    if (request == kGetState)
        return GetState(setup, data, actual);

    switch (state_) {
    case DfuState::ManifestWaitReset:
        return false; // only a bus reset helps now
    case DfuState::Error:
        if (request != kClrStatus)
            return false;
        // Clearing the error does not make the image valid; it lets the host start a new download.
        state_ = DfuState::DfuIdle;
        status_ = DfuStatus::Ok;
        return true;
    case DfuState::DfuIdle:
        if (request == kDnload && setup.wLength > 0) {
            // A new image: the flash is erased first.
            std::fill(flash_.begin(), flash_.end(), kErasedByte);
            imageBytes_ = 0;
            // Stays false until manifestation. Aborting after the first block therefore leaves
            // DfuIdle for now, but the next bus reset ends in Error with ErrFirmware.
            imageValid_ = false;
            return Download(setup, data);
        }
        if (request == kUpload)
            return Upload(setup, data, actual);
        if (request == kAbort)
            return true;
        break;
    case DfuState::DnloadSync:
        if (request == kAbort) {
            // Aborting before GETSTATUS discards the staged block, so it is not programmed.
            blockPending_ = false;
            state_ = DfuState::DfuIdle;
            return true;
        }
        break;
    case DfuState::DnloadIdle:
        // A zero-length download marks the end of the image. The next GETSTATUS does the
        // manifestation.
        if (request == kDnload && setup.wLength == 0) {
            state_ = DfuState::ManifestSync;
            return true;
        }
        if (request == kDnload)
            return Download(setup, data);
        if (request == kAbort) {
            state_ = DfuState::DfuIdle;
            return true;
        }
        break;
    case DfuState::UploadIdle:
        if (request == kUpload)
            return Upload(setup, data, actual);
        if (request == kAbort) {
            state_ = DfuState::DfuIdle;
            return true;
        }
        break;
    default:
        break;
    }
    // Requests the current state does not allow end here; the host has to send CLRSTATUS before it
    // can go on.
    return Fail(DfuStatus::ErrStalledPacket);
}

bool FirmwareUpdate::RuntimeRequest(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    const uint8_t request = HasRightDirection(setup) ? setup.bRequest : 0xFF;
    if (request == kGetStatus)
        return GetStatus(setup, data, actual);
    if (request == kGetState)
        return GetState(setup, data, actual);
    if (request == kDetach && state_ == DfuState::AppIdle) {
        // The host resets the bus within the time-out; the device waits for it
        // however long it takes.
        detachTimeout_ = setup.wValue;
        state_ = DfuState::AppDetach;
        return true;
    }
    // Any other request, a second detach included, stalls and cancels a pending detach.
    state_ = DfuState::AppIdle;
    return false;
}

// Advances the download before it answers, so the reply carries the new state: with a block
// staged, DnloadSync becomes Dnbusy, or Error if the block does not fit. With none staged it
// becomes DnloadIdle.
bool FirmwareUpdate::GetStatus(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    uint32_t poll = 0;
    if (state_ == DfuState::DnloadSync) {
        if (blockPending_) {
            ProgramBlock();
            if (state_ == DfuState::Dnbusy)
                poll = kProgramPollMs;
        } else {
            state_ = DfuState::DnloadIdle;
        }
    } else if (state_ == DfuState::ManifestSync) {
        imageValid_ = true;
        state_ = DfuState::Manifest;
        poll = kManifestPollMs;
    }
    // Status, a poll time-out of three bytes with the lowest first, the state and a string index
    // of 0; a shorter wLength cuts the reply.
    const uint8_t reply[6] = {static_cast<uint8_t>(status_),   static_cast<uint8_t>(poll),
                              static_cast<uint8_t>(poll >> 8), static_cast<uint8_t>(poll >> 16),
                              static_cast<uint8_t>(state_),    0};
    *actual = std::min<uint32_t>(setup.wLength, sizeof(reply));
    if (*actual > 0)
        std::memcpy(data, reply, *actual);
    return true;
}

bool FirmwareUpdate::GetState(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    if (setup.wLength == 0)
        return true;
    data[0] = static_cast<uint8_t>(state_);
    *actual = 1;
    return true;
}

bool FirmwareUpdate::Download(const SetupPacket& setup, const uint8_t* data) {
    if (setup.wLength > kTransferSize)
        return Fail(DfuStatus::ErrStalledPacket);
    block_.assign(data, data + setup.wLength);
    // The block number alone gives the place: block 3 starts at 3 * kTransferSize, whatever was
    // sent before it.
    blockOffset_ = uint32_t{setup.wValue} * kTransferSize;
    blockPending_ = true;
    state_ = DfuState::DnloadSync;
    return true;
}

void FirmwareUpdate::ProgramBlock() {
    blockPending_ = false;
    // Checked before copying, so a block that crosses the end of the flash is refused whole.
    if (blockOffset_ + block_.size() > kFlashSize) {
        Fail(DfuStatus::ErrAddress);
        return;
    }
    std::copy(block_.begin(), block_.end(), flash_.begin() + blockOffset_);
    // The image ends at its highest programmed byte; sending an earlier block again does not
    // shorten it.
    imageBytes_ = std::max(imageBytes_, blockOffset_ + static_cast<uint32_t>(block_.size()));
    state_ = DfuState::Dnbusy;
}

bool FirmwareUpdate::Upload(const SetupPacket& setup, uint8_t* data, uint32_t* actual) {
    if (setup.wLength == 0 || setup.wLength > kTransferSize)
        return Fail(DfuStatus::ErrStalledPacket);
    const uint32_t offset = uint32_t{setup.wValue} * kTransferSize;
    // Past the image n is 0, which also counts as a short block. An image of an exact multiple of
    // the request size thus ends with an empty answer.
    const uint32_t n =
        offset < imageBytes_ ? std::min<uint32_t>(setup.wLength, imageBytes_ - offset) : 0;
    if (n > 0)
        std::memcpy(data, flash_.data() + offset, n);
    *actual = n;
    // A short block ends the upload.
    state_ = n < setup.wLength ? DfuState::DfuIdle : DfuState::UploadIdle;
    return true;
}

} // namespace vdev
