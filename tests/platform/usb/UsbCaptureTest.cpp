// The bus's capture file: each URB's submission and completion as usbmon
// records them, read back with libpcap and taken apart by the format's
// published layout.
#include "platform/usb/UsbBusFixture.h"

#include <sim/UsbCapture.h>

#include <pcap/pcap.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace usbtest {
namespace {

// usbmon reports status as negated Linux errno values: EINPROGRESS for a submission, ENOENT for a
// cancelled URB, EINVAL for a refused one and EPIPE for a stall.
constexpr int32_t InProgress = -115, NoEntry = -2, Invalid = -22, BrokenPipe = -32;

// In the file each descriptor takes 16 bytes; these three fields are the first 12, and Read skips
// the rest.
struct IsoDescriptor {
    int32_t status;
    uint32_t offset;
    uint32_t length;
};

// One record of the file, by the usbmon memory-mapped layout.
struct UsbmonRecord {
    // These three come from libpcap's header for the record; the fields after them are decoded
    // from the record's own bytes.
    timeval pcapTime{};
    uint32_t caplen = 0;
    uint32_t len = 0;
    uint64_t id = 0;
    char type = 0;
    uint8_t transferType = 0;
    uint8_t endpoint = 0;
    uint8_t device = 0;
    uint16_t bus = 0;
    char flagSetup = 0;
    char flagData = 0;
    int64_t seconds = 0;
    int32_t microseconds = 0;
    int32_t status = 0;
    uint32_t length = 0;
    uint32_t lenCap = 0;
    // The eight bytes have two uses: a control submission keeps its setup packet here, an
    // isochronous record its error count and packet count, which the accessors below extract.
    std::array<uint8_t, 8> setup{};
    int32_t interval = 0;
    int32_t startFrame = 0;
    uint32_t flags = 0;
    std::vector<IsoDescriptor> iso;
    std::vector<uint8_t> data;

    int64_t Microseconds() const { return seconds * 1'000'000 + microseconds; }
    int32_t IsoErrorCount() const { return Field<int32_t>(setup.data()); }
    int32_t IsoPacketCount() const { return Field<int32_t>(setup.data() + 4); }

    // Copying avoids a misaligned read, since the record's bytes carry no alignment guarantee for
    // T. Values are taken in the host's byte order.
    template <typename T> static T Field(const uint8_t* at) {
        T value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
};

struct CaptureFile {
    int linkType = 0;
    std::vector<UsbmonRecord> records;
};

// A record is a 64-byte header, then 16 bytes per isochronous descriptor, then the data up to
// caplen. An OUT transfer of eight 48-byte packets has 128 bytes of descriptors and 384 of data,
// so lenCap is 512 and caplen 576.
CaptureFile Read(const std::filesystem::path& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* file = pcap_open_offline(path.c_str(), error);
    if (!file)
        throw std::runtime_error(error);
    CaptureFile capture;
    capture.linkType = pcap_datalink(file);
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    // The loop ends at the end of the file and on a read error alike, so a damaged file shows up
    // as missing records; the tests therefore check the record count before indexing. libpcap may
    // reuse the bytes on the next call, which is why everything is copied out.
    while (pcap_next_ex(file, &header, &bytes) == 1) {
        EXPECT_GE(header->caplen, 64u);
        UsbmonRecord r;
        r.pcapTime = header->ts;
        r.caplen = header->caplen;
        r.len = header->len;
        r.id = UsbmonRecord::Field<uint64_t>(bytes);
        r.type = char(bytes[8]);
        r.transferType = bytes[9];
        r.endpoint = bytes[10];
        r.device = bytes[11];
        r.bus = UsbmonRecord::Field<uint16_t>(bytes + 12);
        r.flagSetup = char(bytes[14]);
        r.flagData = char(bytes[15]);
        r.seconds = UsbmonRecord::Field<int64_t>(bytes + 16);
        r.microseconds = UsbmonRecord::Field<int32_t>(bytes + 24);
        r.status = UsbmonRecord::Field<int32_t>(bytes + 28);
        r.length = UsbmonRecord::Field<uint32_t>(bytes + 32);
        r.lenCap = UsbmonRecord::Field<uint32_t>(bytes + 36);
        std::memcpy(r.setup.data(), bytes + 40, 8);
        r.interval = UsbmonRecord::Field<int32_t>(bytes + 48);
        r.startFrame = UsbmonRecord::Field<int32_t>(bytes + 52);
        r.flags = UsbmonRecord::Field<uint32_t>(bytes + 56);
        const uint32_t ndesc = UsbmonRecord::Field<uint32_t>(bytes + 60);
        EXPECT_EQ(header->caplen, 64 + r.lenCap);
        const u_char* at = bytes + 64;
        // After the loop, at points just past the descriptors, where the data begins. Without
        // descriptors it stays at byte 64.
        for (uint32_t i = 0; i < ndesc; ++i, at += 16)
            r.iso.push_back({UsbmonRecord::Field<int32_t>(at),
                             UsbmonRecord::Field<uint32_t>(at + 4),
                             UsbmonRecord::Field<uint32_t>(at + 8)});
        r.data.assign(at, bytes + header->caplen);
        capture.records.push_back(std::move(r));
    }
    pcap_close(file);
    return capture;
}

class UsbCaptureTest : public UsbBusTest {
protected:
    // The base class destroys the bus first, because the bus may still hold a pointer to the
    // capture if a test ended before Stop. Only then can the capture go, and its file after it.
    void TearDown() override {
        UsbBusTest::TearDown();
        capture.reset();
        std::filesystem::remove(path);
    }

    // Records from now on.
    void StartCapture(uint64_t limitBytes = 1 << 20) {
        capture.emplace(path, limitBytes);
        bus->Capture(&*capture);
    }
    // The bus lets go of the capture before the file is closed. The object itself stays alive, so
    // tests can still ask for Urbs and LimitReached.
    CaptureFile Stop() {
        bus->Capture(nullptr);
        capture->Close();
        return Read(path);
    }

    // Naming the file after the running test keeps tests of this fixture from overwriting each
    // other's captures.
    const std::filesystem::path path =
        std::filesystem::path(::testing::TempDir()) /
        (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".pcap");
    std::optional<sim::UsbCapture> capture;
};

// The id ties a completion to its submission. Equal times are accepted because the records only
// resolve microseconds.
void ExpectPair(const UsbmonRecord& submission, const UsbmonRecord& completion) {
    EXPECT_EQ(submission.type, 'S');
    EXPECT_EQ(completion.type, 'C');
    EXPECT_EQ(submission.id, completion.id);
    EXPECT_EQ(submission.status, InProgress);
    EXPECT_EQ(submission.endpoint, completion.endpoint);
    EXPECT_LE(submission.Microseconds(), completion.Microseconds());
}

TEST_F(UsbCaptureTest, ControlRequestsCarryTheirSetupAndTheirData) {
    StartCapture();
    uint8_t descriptor[18] = {};
    auto get = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, 18);
    ASSERT_EQ(Run(get.Urb()), STATUS_SUCCESS);
    // The bytes are 48000 in little-endian order, 0x0000BB80.
    uint8_t rate[4] = {0x80, 0xBB, 0x00, 0x00};
    auto set = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_OUT, 0x01, 0x0100,
                            0x0900, rate, 4);
    ASSERT_EQ(Run(set.Urb()), STATUS_SUCCESS);
    const CaptureFile file = Stop();

    EXPECT_EQ(file.linkType, DLT_USB_LINUX_MMAPPED);
    // Two URBs make four records. Run waits for each URB, so every submission is directly followed
    // by its completion and can be found by index.
    ASSERT_EQ(file.records.size(), 4u);
    EXPECT_EQ(capture->Urbs(), 2u);
    EXPECT_FALSE(capture->LimitReached());
    for (const UsbmonRecord& r : file.records) {
        EXPECT_EQ(r.transferType, 2); // control
        EXPECT_EQ(r.bus, 1);
        EXPECT_EQ(r.device, 1); // the first address the hub gives
        EXPECT_EQ(r.pcapTime.tv_sec, r.seconds);
        EXPECT_EQ(r.pcapTime.tv_usec, r.microseconds);
        EXPECT_EQ(r.caplen, r.len);
    }

    const UsbmonRecord& getS = file.records[0];
    const UsbmonRecord& getC = file.records[1];
    ExpectPair(getS, getC);
    EXPECT_EQ(getS.endpoint, 0x80);
    // A flag of 0 says the setup bytes are valid; '-' on the completion says there are none.
    EXPECT_EQ(getS.flagSetup, 0);
    // Multi-byte setup fields are little-endian: 0x00, 0x01 is wValue 0x0100, descriptor type 1
    // with index 0, and the last pair is the length, 18.
    EXPECT_EQ(getS.setup, (std::array<uint8_t, 8>{0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0x00}));
    EXPECT_EQ(getS.length, 18u);
    EXPECT_TRUE(getS.data.empty());
    // '<' marks an IN submission, which has no data yet; '>' below marks an OUT completion, whose
    // data was already recorded at submission.
    EXPECT_EQ(getS.flagData, '<');
    EXPECT_EQ(getC.status, 0);
    EXPECT_EQ(getC.flagSetup, '-');
    EXPECT_EQ(getC.length, 18u);
    EXPECT_EQ(getC.data, std::vector<uint8_t>(descriptor, descriptor + 18));
    // A control request takes one to two microframes on an idle pipe.
    EXPECT_GE(getC.Microseconds() - getS.Microseconds(), 125);
    EXPECT_LE(getC.Microseconds() - getS.Microseconds(), 250);

    const UsbmonRecord& setS = file.records[2];
    const UsbmonRecord& setC = file.records[3];
    ExpectPair(setS, setC);
    EXPECT_NE(setS.id, getS.id);
    EXPECT_EQ(setS.endpoint, 0x00);
    // 0x21 stands for a class request to an interface, host to device. Value 0x0100 and index
    // 0x0900 follow low byte first, then the length, 4.
    EXPECT_EQ(setS.setup, (std::array<uint8_t, 8>{0x21, 0x01, 0x00, 0x01, 0x00, 0x09, 4, 0x00}));
    EXPECT_EQ(setS.data, std::vector<uint8_t>(rate, rate + 4));
    EXPECT_EQ(setC.status, 0);
    EXPECT_EQ(setC.length, 4u);
    EXPECT_TRUE(setC.data.empty());
    EXPECT_EQ(setC.flagData, '>');
}

TEST_F(UsbCaptureTest, IsochronousTransfersCarryTheirPacketDescriptors) {
    // Done before the capture starts, so that its control requests don't add to the four records
    // expected below.
    ASSERT_EQ(SelectStreaming(), STATUS_SUCCESS);
    StartCapture();
    constexpr size_t Packets = 8;
    IsoTransfer out(Pipe(IsoOutEndpoint), false, std::vector<ULONG>(Packets, 48));
    // Varying bytes make a shifted or misplaced packet visible in the comparison with the recorded
    // data.
    for (size_t b = 0; b < out.buffer.size(); ++b)
        out.buffer[b] = uint8_t(b * 3);
    IsoTransfer in(Pipe(IsoInEndpoint), true, std::vector<ULONG>(Packets, 1024));
    ASSERT_EQ(Run(out.block.Urb()), STATUS_SUCCESS);
    ASSERT_EQ(Run(in.block.Urb()), STATUS_SUCCESS);
    const CaptureFile file = Stop();

    ASSERT_EQ(file.records.size(), 4u);
    for (const UsbmonRecord& r : file.records) {
        EXPECT_EQ(r.transferType, 0); // isochronous
        EXPECT_EQ(r.flagSetup, '-');
        EXPECT_EQ(r.interval, 1);
        EXPECT_EQ(r.IsoPacketCount(), int32_t(Packets));
        ASSERT_EQ(r.iso.size(), Packets);
    }

    const UsbmonRecord& outS = file.records[0];
    const UsbmonRecord& outC = file.records[1];
    ExpectPair(outS, outC);
    EXPECT_EQ(outS.endpoint, IsoOutEndpoint);
    EXPECT_EQ(outS.flags, 0x0002u); // ASAP
    EXPECT_EQ(outS.length, 8 * 48u);
    EXPECT_EQ(outS.data, out.buffer);
    // The submission record must already show the start frame the bus chose for this ASAP transfer
    // and wrote back to the URB.
    EXPECT_EQ(outS.startFrame, int32_t(out.Iso().StartFrame));
    EXPECT_EQ(outC.status, 0);
    EXPECT_EQ(outC.IsoErrorCount(), 0);
    EXPECT_TRUE(outC.data.empty());
    EXPECT_EQ(outC.length, 8 * 48u);
    for (size_t i = 0; i < Packets; ++i) {
        EXPECT_EQ(outS.iso[i].offset, 48 * i);
        EXPECT_EQ(outS.iso[i].length, 48u);
        EXPECT_EQ(outC.iso[i].length, 48u);
        EXPECT_EQ(outC.iso[i].status, 0);
    }

    const UsbmonRecord& inS = file.records[2];
    const UsbmonRecord& inC = file.records[3];
    ExpectPair(inS, inC);
    EXPECT_EQ(inS.endpoint, IsoInEndpoint);
    EXPECT_EQ(inS.flags, 0x0202u); // ASAP, IN
    EXPECT_TRUE(inS.data.empty());
    EXPECT_EQ(inS.length, 8 * 1024u);
    EXPECT_EQ(inC.status, 0);
    // The length counts only bytes received, 8 * 48 = 384, while the recorded data below also
    // spans the gaps between packets: 7 * 1024 + 48 = 7216.
    EXPECT_EQ(inC.length, 8 * device.isoInPacketBytes);
    EXPECT_EQ(inC.startFrame, int32_t(in.Iso().StartFrame));
    // The buffer as far as the last byte received, so each packet's data lies at its offset.
    ASSERT_EQ(inC.data.size(), 7 * 1024 + device.isoInPacketBytes);
    // A frame is 1 ms, or eight microframes. The device derives each byte from the microframe, so
    // byte 5 of packet i proves that the packet was read in microframe firstMicroframe + i and
    // stored at its own offset.
    const uint64_t firstMicroframe = uint64_t(in.Iso().StartFrame) * 8;
    for (size_t i = 0; i < Packets; ++i) {
        EXPECT_EQ(inS.iso[i].offset, 1024 * i);
        EXPECT_EQ(inS.iso[i].length, 1024u);
        EXPECT_EQ(inC.iso[i].offset, 1024 * i);
        EXPECT_EQ(inC.iso[i].length, device.isoInPacketBytes);
        EXPECT_EQ(inC.data[1024 * i + 5], FakeUsbFunction::IsoInByte(firstMicroframe + i, 5));
    }
}

TEST_F(UsbCaptureTest, BulkTransfersCarryTheirData) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    StartCapture();
    uint8_t note[4] = {0x09, 0x90, 0x3C, 0x64};
    auto out = BulkTransfer(Pipe(BulkOutEndpoint), 0, note, 4);
    ASSERT_EQ(Run(out.Urb()), STATUS_SUCCESS);
    uint8_t buffer[512] = {};
    // Queued before the read is submitted, so Run finds data waiting and doesn't time out.
    device.QueueBulkIn(BulkInEndpoint, {0x0B, 0xB0, 0x07, 0x7F});
    auto in = BulkTransfer(Pipe(BulkInEndpoint),
                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, 512);
    ASSERT_EQ(Run(in.Urb()), STATUS_SUCCESS);
    const CaptureFile file = Stop();

    ASSERT_EQ(file.records.size(), 4u);
    for (const UsbmonRecord& r : file.records)
        EXPECT_EQ(r.transferType, 3); // bulk
    ExpectPair(file.records[0], file.records[1]);
    EXPECT_EQ(file.records[0].endpoint, BulkOutEndpoint);
    EXPECT_EQ(file.records[0].data, std::vector<uint8_t>(note, note + 4));
    EXPECT_TRUE(file.records[1].data.empty());
    ExpectPair(file.records[2], file.records[3]);
    EXPECT_EQ(file.records[2].endpoint, BulkInEndpoint);
    // The submission shows the 512 bytes asked for, the completion the 4 that arrived.
    EXPECT_EQ(file.records[2].length, 512u);
    EXPECT_TRUE(file.records[2].data.empty());
    EXPECT_EQ(file.records[3].length, 4u);
    EXPECT_EQ(file.records[3].data, (std::vector<uint8_t>{0x0B, 0xB0, 0x07, 0x7F}));
}

TEST_F(UsbCaptureTest, RefusedStalledAndCancelledUrbsShowHowTheyEnded) {
    ASSERT_EQ(SelectConfiguration(), STATUS_SUCCESS);
    StartCapture();
    uint8_t buffer[64] = {};
    // Refused: a pipe handle the bus never gave.
    auto refused = BulkTransfer(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), 0, buffer, 4);
    EXPECT_EQ(Run(refused.Urb()), STATUS_INVALID_PARAMETER);
    // Stalled by the device.
    device.stallClass = true;
    auto stalled = ClassRequest(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x01,
                                0x0100, 0x0900, buffer, 4);
    EXPECT_NE(Run(stalled.Urb()), STATUS_SUCCESS);
    // Cancelled while it waits for data.
    auto waiting = BulkTransfer(Pipe(BulkInEndpoint),
                                USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, buffer, 64);
    Submission& pending = Submit(waiting.Urb());
    // A millisecond gives the bus eight microframes on the empty pipe, so the cancellation meets a
    // request that is really waiting.
    scheduler.RunFor(sim::kMillisecond);
    IoCancelIrp(pending.irp);
    RunUntilDone(pending);
    const CaptureFile file = Stop();

    // The refused URB leaves a single 'E' record and no completion, while the other two leave a
    // pair each: 1 + 2 + 2 = 5 records for 3 URBs.
    ASSERT_EQ(file.records.size(), 5u);
    EXPECT_EQ(capture->Urbs(), 3u);
    EXPECT_EQ(file.records[0].type, 'E');
    EXPECT_EQ(file.records[0].status, Invalid);
    ExpectPair(file.records[1], file.records[2]);
    EXPECT_EQ(file.records[2].status, BrokenPipe);
    EXPECT_TRUE(file.records[2].data.empty());
    ExpectPair(file.records[3], file.records[4]);
    EXPECT_EQ(file.records[4].status, NoEntry);
    EXPECT_TRUE(file.records[4].data.empty());
}

TEST_F(UsbCaptureTest, StopsAtItsLimitAndSaysSo) {
    // Room for the file header and one descriptor request's two records.
    constexpr uint64_t Limit = 24 + (16 + 64) + (16 + 64 + 18);
    StartCapture(Limit);
    uint8_t descriptor[18] = {};
    // All three requests must succeed; the limit stops the recording, not the bus traffic.
    for (int i = 0; i < 3; ++i) {
        auto get = DescriptorRequest(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, 18);
        ASSERT_EQ(Run(get.Urb()), STATUS_SUCCESS);
    }
    const CaptureFile file = Stop();

    EXPECT_TRUE(capture->LimitReached());
    EXPECT_EQ(capture->Urbs(), 1u);
    // The file ends on a whole record: nothing of the second or third request is written, not even
    // in part.
    EXPECT_EQ(std::filesystem::file_size(path), Limit);
    ASSERT_EQ(file.records.size(), 2u);
    ExpectPair(file.records[0], file.records[1]);
}

// Needs no bus or fixture. The folder doesn't exist, so the constructor has to throw, and its
// message must contain the path; reaching the line after it is a failure.
TEST(UsbCaptureFile, AnUnwritableFileIsRefusedWithItsName) {
    const std::string path = "/nonexistent-folder/bus.pcap";
    try {
        sim::UsbCapture capture(path, 1 << 20);
        ADD_FAILURE() << "opened " << path;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace usbtest
