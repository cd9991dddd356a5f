#include <sim/UsbCapture.h>

#include "UsbmonRecord.h"

#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim {

namespace {

// The largest record; longer data is cut, as usbmon cuts it. Large enough
// for any control transfer and for every isochronous transfer the driver
// builds.
constexpr int SnapLength = 256 * 1024;
// Records reach the disk in blocks this large.
constexpr size_t WriteBufferBytes = 1 << 20;
constexpr uint64_t FileHeaderBytes = 24;
constexpr uint64_t RecordHeaderBytes = 16;

} // namespace

struct UsbCapture::File {
    pcap_t* format = nullptr;
    pcap_dumper_t* dumper = nullptr;
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(WriteBufferBytes);
    std::vector<uint8_t> record;

    // Flushes and closes; false when anything failed to reach the file.
    bool Close() {
        bool good = true;
        if (dumper) {
            good = pcap_dump_flush(dumper) == 0 && !std::ferror(pcap_dump_file(dumper));
            pcap_dump_close(dumper);
            dumper = nullptr;
        }
        if (format) {
            pcap_close(format);
            format = nullptr;
        }
        return good;
    }
    ~File() { Close(); }
};

UsbCapture::UsbCapture(std::filesystem::path path, uint64_t limitBytes)
    : path_(std::move(path)), limitBytes_(limitBytes), file_(std::make_unique<File>()) {
    auto fail = [this](const std::string& why) {
        throw std::runtime_error(path_.string() + ": cannot write the capture: " + why);
    };
    if (limitBytes_ < FileHeaderBytes)
        fail("the limit leaves no room for the file header");
    file_->format = pcap_open_dead_with_tstamp_precision(DLT_USB_LINUX_MMAPPED, SnapLength,
                                                         PCAP_TSTAMP_PRECISION_MICRO);
    if (!file_->format)
        fail("no pcap writer");
    std::FILE* stream = std::fopen(path_.c_str(), "wb");
    if (!stream)
        fail(std::strerror(errno));
    std::setvbuf(stream, file_->buffer.get(), _IOFBF, WriteBufferBytes);
    file_->dumper = pcap_dump_fopen(file_->format, stream);
    if (!file_->dumper) {
        const std::string why = pcap_geterr(file_->format);
        std::fclose(stream);
        fail(why);
    }
    bytes_ = FileHeaderBytes;
}

UsbCapture::~UsbCapture() = default;

void UsbCapture::Close() {
    if (!file_)
        return;
    const bool good = file_->Close();
    file_.reset();
    if (!good)
        throw std::runtime_error(path_.string() + ": the capture could not be written");
}

void UsbCapture::Record(const usb::UsbmonEvent& event) {
    if (!file_ || limitReached_)
        return;
    std::vector<uint8_t>& record = file_->record;
    record.clear();
    const size_t fullLength = usb::AppendUsbmonRecord(event, SnapLength, record);
    if (bytes_ + RecordHeaderBytes + record.size() > limitBytes_) {
        limitReached_ = true;
        return;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = event.seconds;
    header.ts.tv_usec = event.microseconds;
    header.caplen = bpf_u_int32(record.size());
    header.len = bpf_u_int32(fullLength);
    pcap_dump(reinterpret_cast<u_char*>(file_->dumper), &header, record.data());
    bytes_ += RecordHeaderBytes + record.size();
    if (event.type != usb::UsbmonEventType::Completion)
        ++urbs_;
}

} // namespace sim
