/*
 * Writes USB events to a pcap file through libpcap, which is loaded at run time. The constructor
 * loads the library, opens the file and sets up its buffer; `Record` then formats each event into
 * a reused vector and dumps it until the size limit is reached. `Close` flushes and is the one
 * place where a failed write is reported, since the destructor discards that result.
 */
#include <sim/UsbCapture.h>

#include "UsbmonRecord.h"

#include <pcap/pcap.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace sim {

namespace {

// The largest record; longer data is cut, as usbmon cuts it. Large enough
// for any control transfer and for every isochronous transfer the driver
// builds.
constexpr int SnapLength = 256 * 1024;
// Records reach the disk in blocks this large.
constexpr size_t WriteBufferBytes = 1 << 20;
// Sizes of the pcap file header and of the header before each packet, counted here so the limit
// can be checked before a record is written.
constexpr uint64_t FileHeaderBytes = 24;
constexpr uint64_t RecordHeaderBytes = 16;

// libpcap, loaded when the first capture opens: a machine that records
// nothing does not load it and the eight libraries it needs.
struct Pcap {
    // `decltype` takes the types from the libpcap header without referring to the symbols at link
    // time.
    decltype(&pcap_open_dead_with_tstamp_precision) openDead = nullptr;
    decltype(&pcap_dump_fopen) dumpFopen = nullptr;
    decltype(&pcap_dump) dump = nullptr;
    decltype(&pcap_dump_flush) dumpFlush = nullptr;
    decltype(&pcap_dump_file) dumpFile = nullptr;
    decltype(&pcap_dump_close) dumpClose = nullptr;
    decltype(&pcap_close) close = nullptr;
    decltype(&pcap_geterr) geterr = nullptr;
    std::string error; // why it could not be loaded; empty when it was

    // Loaded once, never unloaded.
    static const Pcap& Library() {
        // A failed load is kept as well: later captures get the same error without another
        // attempt.
        static const Pcap pcap = Load();
        return pcap;
    }

private:
    static Pcap Load() {
        Pcap pcap;
        // `RTLD_NOW` resolves the library's functions at once, so an unresolved one fails here and
        // not in the middle of a capture.
        void* library = dlopen(VDA_PCAP_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            pcap.error = dlerror();
            return pcap;
        }
        const auto find = [&](auto& function, const char* name) {
            function =
                reinterpret_cast<std::remove_reference_t<decltype(function)>>(dlsym(library, name));
            // Only the first missing name is kept. The constructor checks `error` before it calls
            // through any of these pointers.
            if (!function && pcap.error.empty())
                pcap.error = std::string(VDA_PCAP_LIBRARY) + " has no " + name;
        };
        find(pcap.openDead, "pcap_open_dead_with_tstamp_precision");
        find(pcap.dumpFopen, "pcap_dump_fopen");
        find(pcap.dump, "pcap_dump");
        find(pcap.dumpFlush, "pcap_dump_flush");
        find(pcap.dumpFile, "pcap_dump_file");
        find(pcap.dumpClose, "pcap_dump_close");
        find(pcap.close, "pcap_close");
        find(pcap.geterr, "pcap_geterr");
        return pcap;
    }
};

} // namespace

struct UsbCapture::File {
    const Pcap& pcap = Pcap::Library();
    pcap_t* format = nullptr;
    pcap_dumper_t* dumper = nullptr;
    // The stream writes through this buffer, so it must outlive the stream; the destructor closes
    // the stream before the members are freed.
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(WriteBufferBytes);
    std::vector<uint8_t> record;

    // Flushes and closes; false when anything failed to reach the file.
    bool Close() {
        bool good = true;
        if (dumper) {
            // `pcap_dump` returns nothing, so a record that failed to write shows only in the
            // stream's error flag, which has to be read before the dumper closes the stream.
            good = pcap.dumpFlush(dumper) == 0 && !std::ferror(pcap.dumpFile(dumper));
            pcap.dumpClose(dumper);
            dumper = nullptr;
        }
        if (format) {
            pcap.close(format);
            format = nullptr;
        }
        return good;
    }
    ~File() { Close(); }
};

UsbCapture::UsbCapture(std::filesystem::path path, uint64_t limitBytes)
    : path_(std::move(path)), limitBytes_(limitBytes), file_(std::make_unique<File>()) {
    // Always throws, so the code after each check can rely on it. `file_` already exists by then
    // and releases whatever was opened.
    auto fail = [this](const std::string& why) {
        throw std::runtime_error(path_.string() + ": cannot write the capture: " + why);
    };
    if (limitBytes_ < FileHeaderBytes)
        fail("the limit leaves no room for the file header");
    const Pcap& pcap = file_->pcap;
    if (!pcap.error.empty())
        fail("cannot load libpcap: " + pcap.error);
    file_->format = pcap.openDead(DLT_USB_LINUX_MMAPPED, SnapLength, PCAP_TSTAMP_PRECISION_MICRO);
    if (!file_->format)
        fail("no pcap writer");
    std::FILE* stream = std::fopen(path_.c_str(), "wb");
    if (!stream)
        fail(std::strerror(errno));
    // Has to come before the first output on the stream, and `dumpFopen` writes the file header.
    std::setvbuf(stream, file_->buffer.get(), _IOFBF, WriteBufferBytes);
    file_->dumper = pcap.dumpFopen(file_->format, stream);
    if (!file_->dumper) {
        const std::string why = pcap.geterr(file_->format);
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
    // Dropped before the throw, so a second `Close` returns quietly and `Record` ignores further
    // events.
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
    // With a limit of 1000 and 900 bytes written, a 100-byte record needs 1016 and is refused. The
    // flag then stops smaller ones too, so the file has no gaps before its end.
    if (bytes_ + RecordHeaderBytes + record.size() > limitBytes_) {
        limitReached_ = true;
        return;
    }
    pcap_pkthdr header{};
    header.ts.tv_sec = event.seconds;
    header.ts.tv_usec = event.microseconds;
    // `caplen` is what is stored, `len` the length before the cut to `SnapLength`.
    header.caplen = bpf_u_int32(record.size());
    header.len = bpf_u_int32(fullLength);
    file_->pcap.dump(reinterpret_cast<u_char*>(file_->dumper), &header, record.data());
    bytes_ += RecordHeaderBytes + record.size();
    // Completions are left out, so a URB recorded at both submission and completion counts once.
    if (event.type != usb::UsbmonEventType::Completion)
        ++urbs_;
}

} // namespace sim
