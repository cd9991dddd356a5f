// A capture file of the USB traffic on the machine's bus: every URB's
// submission and completion as the Linux usbmon memory-mapped interface
// records them, in a pcap file (link type 220) that Wireshark and tshark
// open. Attach it with UsbBus::Capture. Records are written through a large
// buffer; once the file would grow past its limit the capture stops and says
// so, so that a long run cannot fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace sim {

namespace usb {
struct UsbmonEvent;
}

class UsbCapture {
public:
    // Creates (or empties) the file; throws std::runtime_error when it cannot.
    UsbCapture(std::filesystem::path path, uint64_t limitBytes);
    // Closes the file; a write error goes unreported here (see Close).
    ~UsbCapture();
    UsbCapture(const UsbCapture&) = delete;
    UsbCapture& operator=(const UsbCapture&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // URBs whose submission (or refusal) the file holds.
    uint64_t Urbs() const { return urbs_; }
    // A record did not fit under the limit; nothing was recorded after it.
    bool LimitReached() const { return limitReached_; }

    // Writes what is buffered and closes the file; later events are dropped.
    // Throws std::runtime_error when the file could not be written.
    void Close();

    // The bus's side: one event of a URB.
    void Record(const usb::UsbmonEvent& event);

private:
    struct File;

    std::filesystem::path path_;
    uint64_t limitBytes_;
    uint64_t urbs_ = 0;
    uint64_t bytes_ = 0; // the file's length so far
    bool limitReached_ = false;
    std::unique_ptr<File> file_;
};

} // namespace sim
